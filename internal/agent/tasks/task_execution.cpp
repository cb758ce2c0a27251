// Execution runs: one subtask of a task carried out by its assigned agent.
// The run is prepared and registered by the run driver, then started on
// the agent's runner directly and its events read here.
//
// A robot subtask is done once the robot agent has started a robot
// execution for it (the workflow follows the execution from then on); an
// agent step is done when the agent's final answer is the task outcome
// {"kind":"result","summary":…,"evidence":…}.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/runner/runner.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/tool_policies.h"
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

// Runs the release of a registration when the operation returns.
class ExecutionRelease {
 public:
  explicit ExecutionRelease(std::function<void()> release) : release_(std::move(release)) {}
  ~ExecutionRelease() {
    if (release_) release_();
  }
  ExecutionRelease(const ExecutionRelease&) = delete;
  ExecutionRelease& operator=(const ExecutionRelease&) = delete;

 private:
  std::function<void()> release_;
};

core::Error MaxTurnsError(const std::optional<runtime::PurposeToolFailure>& last_failure) {
  core::Error missing = runtime::MissingRobotExecutionError(last_failure);
  return core::Error::WrapText("Robot Agent达到Agent Profile max_turns；" + missing.Message(), missing);
}

}  // namespace

core::Result<workflow::TaskResult> TaskRuns::ExecuteTask(const core::Context& ctx,
                                                         const workflow::TaskExecution& execution) {
  const std::string& agent_id = execution.task.assigned_agent_id;
  auto built =
      runtime_.BuildPurposeRuntime(ctx, execution.conversation.id, agent_id, std::string(kTaskExecutionRunKind), {});
  if (!built) return core::Fail(built.error());
  const std::shared_ptr<const runtime::SessionRuntime> agent = *built;

  auto prepared = driver_->PreparePurposeRun(execution.run, *agent);
  if (!prepared) return core::Fail(prepared.error());
  store::RunSession run = std::move(*prepared);
  auto registration = driver_->RegisterPurposeRun(ctx, run, agent);
  if (!registration) return core::Fail(registration.error());
  ExecutionRelease release(std::move(registration->release));

  // The messages stored from here on belong to this run.
  workflow::TaskExecution current = execution;
  current.run = run;

  const bool robot_subtask =
      execution.subtasks.size() == 1 && execution.subtasks.front().kind == store::kSubTaskKindRobotSkill;

  // A robot agent sees only the project memory and the task's summary: its
  // run starts from the structured state, not from earlier exchanges.
  std::vector<kernel::Message> messages;
  if (robot_subtask) {
    auto prelude = context_->LoadTaskContextPrelude(current);
    if (!prelude) return core::Fail(prelude.error());
    messages = std::move(prelude->messages);
  } else {
    auto history = context_->LoadTaskContext(current);
    if (!history) return core::Fail(history.error());
    messages = std::move(*history);
  }

  ExecutionGuidance guidance(runtime_.Project(), {.skills = [this] { return runtime_.SkillStore(); },
                                                  .profiles = [this] { return runtime_.ProfileLoader(); }});
  TaskExecutionPrompt prompts(
      workflows_, robot_pilots_, robot_skill_packages_,
      [&guidance](const std::string& project_id, const std::string& role) { return guidance.For(project_id, role); });
  auto prompt = prompts.Build(current);
  if (!prompt) return core::Fail(prompt.error());
  kernel::Message prompt_message = kernel::UserMessage(std::move(*prompt));
  auto stored = context_->AppendTaskMessage(agent_id, prompt_message, current);
  if (!stored) return core::Fail(stored.error());
  messages.push_back(std::move(prompt_message));

  auto run_ctx = context_->WithTaskSummaryPersistence(registration->ctx, *stored, current);
  if (!run_ctx) return core::Fail(run_ctx.error());

  const int max_turns = agent->profile != nullptr ? agent->profile->limits.max_turns : 0;
  int exchanges = 0;
  bool corrected = false;
  std::optional<runtime::PurposeToolFailure> last_failure;
  std::string final_text;
  for (;;) {
    // The agent runs on the runner; its events are read to the end here,
    // published as the run's progress on the way.
    if (!agent->runner) return core::Fail(std::string(kPurposeStreamMissing));
    auto stream = agent->runner->RunMessages(*run_ctx, messages, runner::RunOptions{run.id, run.trace_id});
    if (!stream) return core::Fail(stream.error());
    auto outcome =
        ConsumePurposeStream(*run_ctx, runtime_.Publisher(), runtime_.Approvals(), *agent, run, std::move(*stream));
    if (!outcome) return core::Fail(outcome.error());
    final_text = std::move(outcome->text);

    // The agent asked the user: the task waits for the answer, which
    // continues in a new run. The workflow ends this one once it has seen
    // the task paused, also when the user was quicker than this run's end.
    auto pending = interactions_.GetPendingInteractionByRunID(run.id);
    if (pending) return core::Fail(workflow::ErrTaskWaitingInput);
    if (!core::Is(pending.error(), store::ErrNotFound)) return core::Fail(pending.error());
    auto answered = RunQuestionClosed(interactions_, run.id);
    if (!answered) return core::Fail(answered.error());
    if (*answered) return core::Fail(workflow::ErrTaskWaitingInput);

    if (!robot_subtask) break;
    auto started = robot_executions_.GetRobotExecutionBySubTask(execution.subtasks.front().id);
    if (started) break;
    if (!core::Is(started.error(), store::ErrNotFound)) return core::Fail(started.error());

    if (outcome->tool_failure) last_failure = outcome->tool_failure;
    if (corrected) return core::Fail(runtime::MissingRobotExecutionError(last_failure));
    ++exchanges;
    if (exchanges >= max_turns) return core::Fail(MaxTurnsError(last_failure));
    // The correction exchange stays in this run's messages only.
    messages.push_back(kernel::AssistantMessage(final_text));
    messages.push_back(kernel::UserMessage(std::string(RobotExecutionCorrection())));
    corrected = true;
  }

  if (auto saved = context_->AppendTaskMessage(agent_id, kernel::AssistantMessage(final_text), current); !saved) {
    return core::Fail(core::Error::Wrap("保存 Task Agent 执行说明", saved.error()));
  }
  // The workflow follows the robot execution from here on.
  if (robot_subtask) return workflow::TaskResult{};
  return ReadTaskOutcome(final_text);
}

}  // namespace talveron::agent::tasks
