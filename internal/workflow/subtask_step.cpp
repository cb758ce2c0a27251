/*
 * Carries out one subtask of a task per call: takes the first runnable one, marks it running,
 * publishes that and hands it to the executor. An agent step is completed here with the executor's
 * result. A robot skill is only linked to the execution its agent created and stays open, because
 * its end comes later from that execution. Store writes pass the revision last read, so a
 * concurrent change shows up as a conflict.
 */
#include "internal/workflow/subtask_step.h"

#include <string>
#include <utility>

#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/events.h"
#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kEventSubTaskStarted = "subtask.started";
constexpr std::string_view kEventSubTaskCompleted = "subtask.completed";

// The result is kept beside the error when the executor had already produced one.
SubTaskOutcome Failed(core::Error error, TaskResult result = {}) {
  return SubTaskOutcome{std::move(error), std::move(result), false};
}

// The stored result of an agent step: its evidence (null when empty) and
// its summary.
core::Json AgentStepResult(const TaskResult& result) {
  core::Json document = core::Json::object();
  document["evidence"] = store::IsEmptyRaw(result.evidence) ? core::Json() : result.evidence;
  document["summary"] = result.summary;
  return document;
}

}  // namespace

SubTaskOutcome SubTaskStep::Run(const core::Context& ctx, TaskExecution execution) {
  auto runnable = plans_.ListRunnableSubTasks(execution.task.id);
  if (!runnable) return Failed(runnable.error());
  // No runnable subtask is not a failure: the outcome is empty and the executor is not called.
  if (runnable->empty()) return {};

  const store::SubTask& next = runnable->front();
  // This write comes before the executor runs, so if another writer changed the subtask first, no
  // agent is started for it.
  auto running = workflows_.TransitionSubTask(next.id, next.revision, std::string(store::kWorkStatusRunning), "",
                                              core::Json(), clock_.Now());
  if (!running) return Failed(running.error());
  events_.PublishCurrent(execution.workflow.id, kEventSubTaskStarted);

  // The executor gets just this subtask, in the copy returned by the transition; its new revision
  // is the one used for linking later.
  execution.subtasks = {*running};
  if (running->kind == store::kSubTaskKindRobotSkill) return RunRobotSkill(ctx, execution);
  return RunAgentStep(ctx, execution);
}

core::Result<TaskResult> SubTaskStep::execute(const core::Context& ctx, const TaskExecution& execution) {
  if (executor_ == nullptr) return core::Fail(ErrExecutorUnavailable);
  return executor_->ExecuteTask(ctx, execution);
}

SubTaskOutcome SubTaskStep::RunRobotSkill(const core::Context& ctx, const TaskExecution& execution) {
  const store::SubTask& subtask = execution.subtasks.front();
  auto result = execute(ctx, execution);
  if (!result) return Failed(result.error());

  // A successful agent run does not prove that robot.run was called, so the execution is looked up
  // by subtask id, and finding none fails the step.
  auto started = executions_.GetRobotExecutionBySubTask(subtask.id);
  if (!started) {
    return Failed(core::Error::Wrap("Robot Agent 未调用 robot.run 建立 Execution", started.error()), *result);
  }

  auto linked = workflows_.AttachSubTaskExecution(subtask.id, subtask.revision, started->id, clock_.Now());
  if (!linked) {
    auto current = workflows_.GetSubTask(subtask.id);
    if (!current) return Failed(core::Error::Wrap("重新读取 Robot SubTask 关联", current.error()), *result);
    // The reaction to the execution's first event may have linked it
    // already; the same link is no conflict.
    const bool linked_meanwhile =
        core::Is(linked.error(), store::ErrRevisionConflict) && current->execution_ref == started->id;
    if (!linked_meanwhile) {
      return Failed(core::Error::Wrap("关联 Robot Execution " + started->id + "（当前关联 " + current->execution_ref +
                                          "，SubTask 状态 " + current->status + "）",
                                      linked.error()),
                    *result);
    }
  }
  // The last field is true only here: the subtask is still open, and no completion is stored or
  // published.
  return SubTaskOutcome{std::nullopt, std::move(*result), true};
}

SubTaskOutcome SubTaskStep::RunAgentStep(const core::Context& ctx, const TaskExecution& execution) {
  const store::SubTask& subtask = execution.subtasks.front();
  auto result = execute(ctx, execution);
  if (!result) return Failed(result.error());

  // Read again because the revision may have moved while the agent was working.
  auto current = workflows_.GetSubTask(subtask.id);
  if (!current) return Failed(current.error(), *result);
  auto completed =
      workflows_.TransitionSubTask(current->id, current->revision, std::string(store::kWorkStatusCompleted), "",
                                   AgentStepResult(*result), clock_.Now());
  if (!completed) return Failed(completed.error(), *result);
  events_.PublishCurrent(execution.workflow.id, kEventSubTaskCompleted);
  return SubTaskOutcome{std::nullopt, std::move(*result), false};
}

}  // namespace talveron::workflow
