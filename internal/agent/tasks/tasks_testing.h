// Test support for the agent's task runs: a runtime service over a
// migrated store with the shipped role templates, a scripted model whose
// answers a test queues and whose inputs it reads, a recorder of the run
// events on the bus, and an approved workflow whose developer task is
// assigned to "developer-1".
//
//   TaskRunsFixture f;                        // everything set up
//   f.model->Answer(R"({"summary":"…"})");     // the next model call's answer
//   auto text = f.runs->Driver().RunTaskAgent(ctx, f.AgentRun("prompt"));
//   f.events.WaitFor("run.completed");        // the envelopes so far
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/builtin/store_areas_testing.h"
#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/store_areas_testing.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::tool {
class Registry;
}

namespace talveron::agent::tasks {

// A chat model that answers from a queue of turns. Each turn is a list of
// stream fragments (text pieces, reasoning, tool calls); the last fragment
// gets the finish reason ("tool_calls" when the turn calls a tool, else
// "stop") and a usage of 10/20/30 tokens. A call with an empty queue fails
// "scripted model has no answer left". Every call's input and the names of
// the tools it offered are kept.
class ScriptedModel final : public kernel::ChatModel {
 public:
  // One turn answering text in one fragment.
  void Answer(std::string text) EXCLUDES(mu_);
  // One turn answering the texts as consecutive fragments.
  void AnswerInFragments(std::vector<std::string> pieces) EXCLUDES(mu_);
  // One turn calling one tool (model-side name, e.g. "interaction_ask").
  void CallTool(std::string call_id, std::string name, std::string arguments) EXCLUDES(mu_);
  // One turn of the given fragments.
  void Queue(std::vector<kernel::Message> fragments) EXCLUDES(mu_);
  // One turn that fails with err.
  void Fail(core::Error err) EXCLUDES(mu_);

  // The message list of every call so far, in call order.
  std::vector<std::vector<kernel::Message>> Inputs() const EXCLUDES(mu_);
  // The model-side names of the tools offered on every call so far.
  std::vector<std::vector<std::string>> ToolNames() const EXCLUDES(mu_);
  int Calls() const EXCLUDES(mu_);
  size_t Left() const EXCLUDES(mu_);

  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override EXCLUDES(mu_);
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override EXCLUDES(mu_);
  std::string GetType() const override { return "Scripted"; }
  bool IsCallbacksEnabled() const override { return false; }

 private:
  struct Turn {
    std::vector<kernel::Message> fragments;
    std::optional<core::Error> err;
  };
  core::Result<std::vector<kernel::Message>> Take(const std::vector<kernel::Message>& messages,
                                                  const kernel::CallOptions& options) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  std::deque<Turn> turns_ GUARDED_BY(mu_);
  std::vector<std::vector<kernel::Message>> inputs_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> tool_names_ GUARDED_BY(mu_);
};

// The text of the latest user message of one model call ("" without one).
std::string LastUserText(const std::vector<kernel::Message>& input);
// True when a system message of one model call ends with text.
bool SystemMessageEndsWith(const std::vector<kernel::Message>& input, std::string_view text);

// Records every envelope published on the agent events topic, in order.
class EnvelopeRecorder {
 public:
  explicit EnvelopeRecorder(event::Bus& bus);
  ~EnvelopeRecorder();
  EnvelopeRecorder(const EnvelopeRecorder&) = delete;
  EnvelopeRecorder& operator=(const EnvelopeRecorder&) = delete;

  std::vector<event::Envelope> Envelopes() const EXCLUDES(mu_);
  std::vector<std::string> Types() const EXCLUDES(mu_);
  // Waits until count envelopes of type have been recorded (at most 20 s,
  // so a missing event fails the test instead of hanging); the envelopes
  // recorded so far. Events are delivered in publishing order, so
  // everything published before that envelope is among them.
  std::vector<event::Envelope> WaitFor(std::string_view type, size_t count = 1) EXCLUDES(mu_);
  // The recorded envelopes of one type.
  std::vector<event::Envelope> OfType(std::string_view type) const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  event::Bus& bus_;
  event::Receiver receiver_;
  mutable core::Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<event::Envelope> envelopes_ GUARDED_BY(mu_);
  std::jthread reader_;
};

// Everything a test of the task runs starts from. Construction aborts the
// test program with a message when a step fails.
//   user "u1", active project "Tasks", conversation "cs-1";
//   the default team assembled from the shipped role templates;
//   an approved workflow whose task "task-dev" (role "developer") is
//   assigned to "developer-1", context "task:task-dev".
// Tools: the built-in ones except "interaction.ask", a stand-in
// "interaction.ask" that stores a pending question of the calling run,
// stand-ins "robot.get" (answering robot_get_answer), "robot.run" and
// "robot.stop" (answering {"ok":true}); tests may register more in tools
// before the first run.
struct TaskRunsFixture {
  TaskRunsFixture();
  ~TaskRunsFixture();
  TaskRunsFixture(const TaskRunsFixture&) = delete;
  TaskRunsFixture& operator=(const TaskRunsFixture&) = delete;

  // A robot task (role "robot") appended to the workflow, assigned to
  // "robot:<robot_id>" and the robot, status "running", with one
  // "robot_skill" subtask "<task_id>-s1" in subtask_status; the task as
  // stored.
  store::Task AddRobotTask(const std::string& task_id = "task-robot", const std::string& robot_id = "r1",
                           const std::string& subtask_status = "running");
  // An online pilot record of the robot with one installed skill.
  void AddPilot(const std::string& robot_id = "r1", const std::string& skill = "pick");

  // The stored records, read again.
  store::Task Task(const std::string& id = "task-dev") const;
  store::RunSession Run(const std::string& run_id) const;
  // The runs of the task context, oldest first.
  std::vector<store::RunSession> Runs(const std::string& task_id = "task-dev") const;

  // The workflow's request to plan task (its id, role and goal as the draft).
  workflow::TaskPlanRequest PlanRequest(const store::Task& task) const;
  // The request of a planning run of task_id's assigned agent on prompt.
  TaskAgentRun AgentRun(const std::string& prompt, const std::string& task_id = "task-dev") const;
  // The execution of task_id with its first subtask (none when it has none)
  // and run (empty when not given).
  workflow::TaskExecution Execution(const std::string& task_id = "task-dev",
                                    std::optional<store::RunSession> run = std::nullopt) const;
  // A queued run of kind "task_execution" of the task, stored like the
  // workflow stores it before an execution.
  store::RunSession NewQueuedRun(const std::string& task_id = "task-dev");

  core::FakeClock clock{store::kT0};
  store::TestStore st = store::OpenTestStore(clock);
  builtin::TestStoreAreas builtin_areas{*st};
  TestStoreAreas areas{*st};
  runtime::TestStoreAreas runtime_areas{*st};
  store::TempDir profiles_dir;
  event::Bus bus{log::Logger::New(log::Level::kError), core::SystemClock()};
  EnvelopeRecorder events{bus};
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<tool::Registry> tools;
  // What the "robot.get" stand-in answers; set before the run that calls it.
  std::string robot_get_answer = R"({"ok":true})";
  std::unique_ptr<runtime::Service> service;

  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::Task task;  // "task-dev" as assigned

  std::unique_ptr<TaskRuns> runs;
};

}  // namespace talveron::agent::tasks
