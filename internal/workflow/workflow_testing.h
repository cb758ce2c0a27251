// Test support for the workflow service: a publisher that records the
// envelopes, a task runner that runs its jobs only when told, an executor
// that is never meant to run, and the records a service test starts from.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/continuation.h"
#include "internal/store/maps.h"
#include "internal/store/project_access.h"
#include "internal/store/robot_executions.h"
#include "internal/store/store.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/collaborators.h"
#include "internal/workflow/events.h"
#include "internal/workflow/service.h"
#include "internal/workflow/task_runner.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class RecordingPublisher final : public EventPublisher {
 public:
  void Publish(event::Envelope envelope) override EXCLUDES(mu_);
  std::vector<event::Envelope> Envelopes() const EXCLUDES(mu_);
  // The event types, in publishing order.
  std::vector<std::string> Types() const EXCLUDES(mu_);
  // "kind/status" of each milestone message announced, in order.
  std::vector<std::string> Milestones() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

  // The next envelope of the type holds its publisher until LetGo; it is
  // recorded once let go. Other envelopes pass meanwhile.
  void HoldNext(std::string type) EXCLUDES(mu_);
  // Waits (at most 20 s) until that envelope is held.
  bool AwaitHeld() EXCLUDES(mu_);
  void LetGo() EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  core::CondVar changed_;
  std::vector<event::Envelope> envelopes_ GUARDED_BY(mu_);
  std::string hold_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  bool let_go_ GUARDED_BY(mu_) = false;
};

// Answers each execution with its reply (by default a summary of the
// subtask's goal and evidence naming it) and keeps what it was given.
class ScriptedExecutor final : public TaskExecutor {
 public:
  using Reply = std::function<core::Result<TaskResult>(const core::Context&, const TaskExecution&)>;

  core::Result<TaskResult> ExecuteTask(const core::Context& ctx, const TaskExecution& execution) override {
    seen.push_back(execution);
    if (reply) return reply(ctx, execution);
    const std::string& id = execution.subtasks.at(0).id;
    return TaskResult{"完成 " + id, core::RawJSON(R"({"step":")" + id + R"("})")};
  }

  Reply reply;
  std::vector<TaskExecution> seen;
};

// Records what it is asked to resume; every workflow summary fails
// ("总结失败", which the service ignores).
class RecordingResumer final : public ConversationInteractionResumer {
 public:
  core::Status ResumeConversationInteraction(const core::Context&, const store::Interaction& interaction) override {
    resumed.push_back(interaction.id);
    return core::Ok();
  }
  core::Status ResumeWorkflowTerminal(const core::Context&, const store::WorkflowView& view) override {
    summaries.push_back(view.workflow.id);
    return core::Fail("总结失败");
  }
  std::vector<std::string> resumed;    // conversation interactions
  std::vector<std::string> summaries;  // workflows
};

// Keeps the jobs until RunAll.
class ManualTaskRunner final : public TaskRunner {
 public:
  void Go(std::function<void()> job) override EXCLUDES(mu_);
  size_t Pending() const EXCLUDES(mu_);
  // Runs the waiting jobs (and those they add) on the caller's thread.
  void RunAll() EXCLUDES(mu_);
  // Runs the oldest waiting job only; false when none waits.
  bool RunNext() EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
};

// Counts its calls and fails every execution.
class CountingExecutor final : public TaskExecutor {
 public:
  core::Result<TaskResult> ExecuteTask(const core::Context& ctx, const TaskExecution& execution) override;
  int calls = 0;
};

// One object of each area the service uses, over store (which must
// outlive them):
//
//   TestStoreAreas areas_{*ts_};
//   deps.store = areas_.Areas();
struct TestStoreAreas {
  explicit TestStoreAreas(store::Store& store)
      : workflows(store),
        proposals(store),
        projects(store),
        project_access(store),
        conversations(store),
        interactions(store),
        runs(store),
        assignments(store),
        continuations(store),
        subtask_plans(store),
        robot_executions(store),
        maps(store) {}
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  StoreAreas Areas() {
    return {&workflows, &proposals,   &projects,      &project_access, &conversations,    &interactions,
            &runs,      &assignments, &continuations, &subtask_plans,  &robot_executions, &maps};
  }

  store::Workflows workflows;
  store::PlanProposals proposals;
  store::Projects projects;
  store::ProjectAccess project_access;
  store::Conversations conversations;
  store::Interactions interactions;
  store::Runs runs;
  store::TaskAssignments assignments;
  store::TaskContinuations continuations;
  store::SubTaskPlans subtask_plans;
  store::RobotExecutions robot_executions;
  store::SemanticMaps maps;
};

// User "u1"'s project, made the one active project, with its maps.
core::Result<store::Project> NewActiveProject(store::Store& store, const std::string& name);
// A conversation of the user in the project.
core::Status NewConversation(store::Store& store, const std::string& id, const std::string& user_id,
                             const std::string& project_id);
// Adds an active entity to the current generation of the project's map.
core::Status PutMapEntity(store::Store& store, const std::string& project_id, const std::string& slot,
                          const std::string& entity_id);
// Opens the next generation of the project's map; returns its number.
core::Result<int64_t> NextMapGeneration(store::Store& store, const std::string& project_id, const std::string& slot);

}  // namespace talveron::workflow
