// Execution runs: one subtask of a task carried out by its assigned agent.
// The run is prepared and registered by the run driver, then started on
// the agent's runner directly and its events read here.
//
// A robot subtask is done once the robot agent has started a robot
// execution for it (the workflow follows the execution from then on); an
// agent step is done when the agent's final answer is the task outcome
// {"kind":"result","summary":…,"evidence":…}.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/runner/runner.h"
#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/tool_policies.h"
#include "internal/agent/tasks/await_end.h"
#include "internal/agent/tasks/execution_guidance.h"
#include "internal/agent/tasks/execution_prompt.h"
#include "internal/agent/tasks/purpose_stream.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_context.h"
#include "internal/agent/tasks/task_outcome.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/robot_executions.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {
namespace {

constexpr std::string_view kTaskExecutionRunKind = "task_execution";

core::Error MaxTurnsError(const std::optional<runtime::PurposeToolFailure>& last_failure) {
  core::Error missing = runtime::MissingRobotExecutionError(last_failure);
  return core::Error::WrapText("Robot Agent达到Agent Profile max_turns；" + missing.Message(), missing);
}

}  // namespace

// The run after its preparation: each exchange with the agent is started
// and its events are taken as the agent's producer hands them on; what
// follows an exchange runs where its last event was handed on. done gets
// the result once the registration is released.
struct TaskRuns::ExecutionRun : std::enable_shared_from_this<ExecutionRun> {
  ExecutionRun(TaskRuns& runs, workflow::TaskRunDone done) : runs(runs), done(std::move(done)) {}

  TaskRuns& runs;
  workflow::TaskRunDone done;
  std::function<void()> release;  // the registration's, once registered
  std::shared_ptr<const runtime::SessionRuntime> agent;
  std::string agent_id;
  std::string subtask_id;
  bool robot_subtask = false;
  workflow::TaskExecution current;  // the execution in this run's record
  store::RunSession run;
  core::Context run_ctx;
  std::vector<kernel::Message> messages;
  int max_turns = 0;
  int exchanges = 0;
  bool corrected = false;
  std::optional<runtime::PurposeToolFailure> last_failure;

  // Prepares and registers the run and starts its first exchange.
  void Start(const core::Context& ctx, const workflow::TaskExecution& execution);
  // One exchange with the agent on messages; Exchanged follows its outcome.
  void Exchange();
  // After an exchange's outcome: another exchange or the run's end.
  void Exchanged(core::Result<PurposeStreamResult> outcome);
  // Releases the registration and reports the result.
  void End(core::Result<workflow::TaskResult> result);
};

void TaskRuns::ExecutionRun::Start(const core::Context& ctx, const workflow::TaskExecution& execution) {
  agent_id = execution.task.assigned_agent_id;
  auto built = runs.runtime_.BuildPurposeRuntime(ctx, execution.conversation.id, agent_id,
                                                 std::string(kTaskExecutionRunKind), {});
  if (!built) return End(core::Fail(built.error()));
  agent = *built;

  auto prepared = runs.driver_->PreparePurposeRun(execution.run, *agent);
  if (!prepared) return End(core::Fail(prepared.error()));
  run = std::move(*prepared);
  auto registration = runs.driver_->RegisterPurposeRun(ctx, run, agent);
  if (!registration) return End(core::Fail(registration.error()));
  release = std::move(registration->release);

  // The messages stored from here on belong to this run.
  current = execution;
  current.run = run;

  robot_subtask = execution.subtasks.size() == 1 && execution.subtasks.front().kind == store::kSubTaskKindRobotSkill;
  if (robot_subtask) subtask_id = execution.subtasks.front().id;

  // A robot agent sees only the project memory and the task's summary: its
  // run starts from the structured state, not from earlier exchanges.
  if (robot_subtask) {
    auto prelude = runs.context_->LoadTaskContextPrelude(current);
    if (!prelude) return End(core::Fail(prelude.error()));
    messages = std::move(prelude->messages);
  } else {
    auto history = runs.context_->LoadTaskContext(current);
    if (!history) return End(core::Fail(history.error()));
    messages = std::move(*history);
  }

  runtime::Service& runtime = runs.runtime_;
  ExecutionGuidance guidance(runtime.Project(), {.skills = [&runtime] { return runtime.SkillStore(); },
                                                 .profiles = [&runtime] { return runtime.ProfileLoader(); }});
  TaskExecutionPrompt prompts(
      runs.workflows_, runs.robot_pilots_, runs.robot_skill_packages_,
      [&guidance](const std::string& project_id, const std::string& role) { return guidance.For(project_id, role); });
  auto prompt = prompts.Build(current);
  if (!prompt) return End(core::Fail(prompt.error()));
  kernel::Message prompt_message = kernel::UserMessage(std::move(*prompt));
  auto stored = runs.context_->AppendTaskMessage(agent_id, prompt_message, current);
  if (!stored) return End(core::Fail(stored.error()));
  messages.push_back(std::move(prompt_message));

  auto persisted = runs.context_->WithTaskSummaryPersistence(registration->ctx, *stored, current);
  if (!persisted) return End(core::Fail(persisted.error()));
  run_ctx = *persisted;

  max_turns = agent->profile != nullptr ? agent->profile->limits.max_turns : 0;
  Exchange();
}

void TaskRuns::ExecutionRun::Exchange() {
  // The agent runs on the runner; its events are read to the end, published
  // as the run's progress on the way.
  if (!agent->runner) return End(core::Fail(std::string(kPurposeStreamMissing)));
  auto stream = agent->runner->RunMessages(run_ctx, messages, runner::RunOptions{run.id, run.trace_id});
  if (!stream) return End(core::Fail(stream.error()));
  std::shared_ptr<ExecutionRun> self = shared_from_this();
  DrainPurposeStream(run_ctx, runs.runtime_.Publisher(), runs.runtime_.Approvals(), *agent, run, std::move(*stream),
                     [self](core::Result<PurposeStreamResult> outcome) { self->Exchanged(std::move(outcome)); });
}

void TaskRuns::ExecutionRun::Exchanged(core::Result<PurposeStreamResult> outcome) {
  if (!outcome) return End(core::Fail(std::move(outcome).error()));
  std::string final_text = std::move(outcome->text);

  // The agent asked the user: the task waits for the answer, which
  // continues in a new run. The workflow ends this one once it has seen
  // the task paused, also when the user was quicker than this run's end.
  auto pending = runs.interactions_.GetPendingInteractionByRunID(run.id);
  if (pending) return End(core::Fail(workflow::ErrTaskWaitingInput));
  if (!core::Is(pending.error(), store::ErrNotFound)) return End(core::Fail(pending.error()));
  auto answered = RunQuestionClosed(runs.interactions_, run.id);
  if (!answered) return End(core::Fail(answered.error()));
  if (*answered) return End(core::Fail(workflow::ErrTaskWaitingInput));

  if (robot_subtask) {
    auto started = runs.robot_executions_.GetRobotExecutionBySubTask(subtask_id);
    if (!started) {
      if (!core::Is(started.error(), store::ErrNotFound)) return End(core::Fail(started.error()));
      if (outcome->tool_failure) last_failure = outcome->tool_failure;
      if (corrected) return End(core::Fail(runtime::MissingRobotExecutionError(last_failure)));
      ++exchanges;
      if (exchanges >= max_turns) return End(core::Fail(MaxTurnsError(last_failure)));
      // The correction exchange stays in this run's messages only.
      messages.push_back(kernel::AssistantMessage(final_text));
      messages.push_back(kernel::UserMessage(std::string(RobotExecutionCorrection())));
      corrected = true;
      return Exchange();
    }
  }

  if (auto saved = runs.context_->AppendTaskMessage(agent_id, kernel::AssistantMessage(final_text), current); !saved) {
    return End(core::Fail(core::Error::Wrap("保存 Task Agent 执行说明", saved.error())));
  }
  // The workflow follows the robot execution from here on.
  if (robot_subtask) return End(workflow::TaskResult{});
  End(ReadTaskOutcome(final_text));
}

void TaskRuns::ExecutionRun::End(core::Result<workflow::TaskResult> result) {
  if (release) std::exchange(release, nullptr)();
  std::exchange(done, nullptr)(std::move(result));
}

void TaskRuns::StartTask(const core::Context& ctx, const workflow::TaskExecution& execution,
                         workflow::TaskRunDone done) {
  std::make_shared<ExecutionRun>(*this, std::move(done))->Start(ctx, execution);
}

core::Result<workflow::TaskResult> TaskRuns::ExecuteTask(const core::Context& ctx,
                                                         const workflow::TaskExecution& execution) {
  return AwaitEnd<workflow::TaskResult>([&](auto done) { StartTask(ctx, execution, std::move(done)); });
}

}  // namespace talveron::agent::tasks
