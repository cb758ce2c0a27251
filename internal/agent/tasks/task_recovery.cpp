// The recovery of a task whose robot skill failed: one run of the task's
// agent over the failed step, the remaining steps and the robot's catalog,
// answering whether the task goes on with new remaining steps or fails.
// The answer is not corrected by the agent; a broken one is an error.
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/tasks/await_end.h"
#include "internal/agent/tasks/planning_skills.h"
#include "internal/agent/tasks/recovery_answer.h"
#include "internal/agent/tasks/recovery_prompt.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_runs.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {

core::Result<workflow::TaskRecoveryDecision> TaskRuns::RecoverTask(const core::Context& ctx,
                                                                   const workflow::TaskRecoveryRequest& request) {
  return AwaitEnd<workflow::TaskRecoveryDecision>([&](auto done) { StartRecoverTask(ctx, request, std::move(done)); });
}

void TaskRuns::StartRecoverTask(const core::Context& ctx, const workflow::TaskRecoveryRequest& request,
                                workflow::TaskRecoveryDone done) {
  auto catalog = RobotCatalog(robot_pilots_, robot_skill_packages_).Build(request.workflow, request.task);
  if (!catalog) return done(core::Fail(catalog.error()));

  std::vector<store::SubTask> pending;
  for (auto& subtask : MustListSubTasks(workflows_, request.task.id)) {
    if (subtask.status == store::kWorkStatusPending) pending.push_back(std::move(subtask));
  }
  const std::string document = core::Marshal(TaskRecoveryContextDocument(request, *catalog, pending));

  auto skills =
      TaskPlanningSkills(runtime_, robot_skill_packages_, request.project.id, request.task.assigned_agent_id, *catalog);
  if (!skills) return done(core::Fail(skills.error()));

  TaskAgentRun run =
      TaskAgentRunOf(request.project, request.conversation, request.workflow, request.task, request.answer);
  run.prompt = BuildTaskRecoveryPrompt(document);
  run.planning_skills = std::move(*skills);
  run.run_kind = std::string(runtime::kRunKindTaskExecution);
  run.runtime_purpose = std::string(runtime::kModeTaskRecovery);
  driver_->StartTaskAgent(ctx, std::move(run), [done = std::move(done)](core::Result<std::string> text) {
    if (!text) return done(core::Fail(text.error()));
    done(ReadTaskRecoveryAnswer(*text));
  });
}

}  // namespace talveron::agent::tasks
