// The stop procedure shared by the user's stop, the robot reactions, the
// end of a task's execution and restart recovery: every unfinished task and
// subtask toward "stopped", active robot executions asked to stop, and a
// robot subtask counted as stopped only on safe evidence, proof that
// nothing physical happened, or completion. Every step is idempotent on
// records already moved, so the procedure may run again at any time.
#include <string>
#include <string_view>
#include <utility>

#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/execution_result.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

namespace {

// How often a move toward stop is tried against concurrent writers.
constexpr int kStopMoveTries = 3;

// Whether a task in status keeps its stopping workflow from stopping.
bool BlocksStopConvergence(std::string_view status) {
  return status == store::kWorkStatusRunning || status == store::kWorkStatusStopping ||
         status == store::kWorkStatusPaused;
}

// Where a move toward stop takes a task or subtask in status; empty when
// it stays.
std::string StopMoveTarget(std::string_view status) {
  if (status == store::kWorkStatusPending) return std::string(store::kWorkStatusStopped);
  if (status == store::kWorkStatusRunning || status == store::kWorkStatusPaused) {
    return std::string(store::kWorkStatusStopping);
  }
  return "";
}

// What the stop works on when a subtask references an execution the store
// does not have: an interrupted one, never a safe one.
store::RobotExecution MissingExecutionForStop(const std::string& execution_id) {
  store::RobotExecution execution;
  execution.id = execution_id;
  execution.status = "interrupted";
  execution.error =
      core::Json{{"code", "EXECUTION_RECORD_MISSING"}, {"message", "SubTask 引用的 Robot Execution 记录不存在"}};
  return execution;
}

// Moves record (a task or subtask) toward stop with read/transition,
// reading it again after each lost revision race.
template <typename Record, typename Read, typename Move>
core::Result<Record> RetryMoveTowardStop(Record record, Read read, Move move) {
  for (int attempt = 1;; ++attempt) {
    std::string target = StopMoveTarget(record.status);
    if (target.empty()) return record;
    auto moved = move(record, target);
    if (moved) return moved;
    if (!core::Is(moved.error(), store::ErrRevisionConflict)) return core::Fail(moved.error());
    if (attempt == kStopMoveTries) return core::Fail(store::ErrRevisionConflict);
    auto fresh = read(record.id);
    if (!fresh) return core::Fail(fresh.error());
    record = std::move(*fresh);
  }
}

// Links a robot subtask to the execution its robot agent's robot.run
// already created when the run has not linked it yet, so that the stop
// reaches that execution like any linked one. A subtask that has or needs
// no link, or whose execution does not exist, is returned as it is.
core::Result<store::SubTask> LinkStartedExecutionForStop(store::Workflows& workflows,
                                                         store::RobotExecutions& executions, store::SubTask subtask,
                                                         core::Time now) {
  auto needs_link = [](const store::SubTask& s) {
    return s.kind == store::kSubTaskKindRobotSkill && s.execution_ref.empty() &&
           (s.status == store::kWorkStatusRunning || s.status == store::kWorkStatusPaused);
  };
  if (!needs_link(subtask)) return subtask;
  auto found = executions.GetRobotExecutionBySubTask(subtask.id);
  if (!found) {
    if (core::Is(found.error(), store::ErrNotFound)) return subtask;
    return core::Fail(found.error());
  }
  for (int attempt = 1;; ++attempt) {
    auto linked = workflows.AttachSubTaskExecution(subtask.id, subtask.revision, found->id, now);
    if (linked) return linked;
    if (!core::Is(linked.error(), store::ErrRevisionConflict)) return core::Fail(linked.error());
    // Changed meanwhile; the run's end or the execution's first report
    // may have linked it already.
    auto fresh = workflows.GetSubTask(subtask.id);
    if (!fresh) return core::Fail(fresh.error());
    subtask = std::move(*fresh);
    if (!needs_link(subtask)) return subtask;
    if (attempt == kStopMoveTries) return core::Fail(store::ErrRevisionConflict);
  }
}

}  // namespace

core::Status Service::stopWorkflowTasks(const core::Context& ctx, const std::string& project_id,
                                        const std::string& workflow_id) {
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (!view) return core::Fail(view.error());
  for (const auto& task : view->tasks) {
    if (store::IsOpenWorkStatus(task.status)) CancelTaskAttempt(task.id);
    auto moved = moveTaskTowardStop(task);
    if (!moved) return core::Fail(moved.error());
    if (auto subtasks = stopTaskSubTasks(ctx, project_id, *moved); !subtasks) return subtasks;

    auto current = workflows_.GetTask(task.id);
    if (!current) return core::Fail(current.error());
    if (current->status != store::kWorkStatusStopping) continue;
    auto subtasks = workflows_.ListSubTasks(current->id);
    if (!subtasks) return core::Fail(subtasks.error());
    if (!robot_stop::AllSubTasksEnded(*subtasks)) continue;
    auto stopped =
        workflows_.TransitionTask(current->id, current->revision, std::string(store::kWorkStatusStopped),
                                  std::string(robot_stop::kReasonUserStopped), "", core::Json(), clock_.Now());
    // Someone else moved it meanwhile: the next pass looks again.
    if (!stopped && !core::Is(stopped.error(), store::ErrRevisionConflict)) return core::Fail(stopped.error());
  }
  return core::Ok();
}

core::Result<store::Task> Service::moveTaskTowardStop(const store::Task& task) {
  return RetryMoveTowardStop(
      task, [&](const std::string& id) { return workflows_.GetTask(id); },
      [&](const store::Task& current, const std::string& target) {
        return workflows_.TransitionTask(current.id, current.revision, target,
                                         std::string(robot_stop::kReasonUserStopped), "", core::Json(), clock_.Now());
      });
}

core::Result<store::SubTask> Service::moveSubTaskTowardStop(const store::SubTask& subtask) {
  return RetryMoveTowardStop(
      subtask, [&](const std::string& id) { return workflows_.GetSubTask(id); },
      [&](const store::SubTask& current, const std::string& target) {
        return workflows_.TransitionSubTask(current.id, current.revision, target,
                                            std::string(robot_stop::kReasonTaskStopped), core::Json(), clock_.Now());
      });
}

core::Status Service::stopTaskSubTasks(const core::Context& ctx, const std::string& project_id,
                                       const store::Task& task) {
  auto subtasks = workflows_.ListSubTasks(task.id);
  if (!subtasks) return core::Fail(subtasks.error());
  for (const auto& listed : *subtasks) {
    auto found = LinkStartedExecutionForStop(workflows_, robot_executions_, listed, clock_.Now());
    if (!found) return core::Fail(found.error());
    auto subtask = moveSubTaskTowardStop(*found);
    if (!subtask) return core::Fail(subtask.error());
    if (subtask->status != store::kWorkStatusStopping) continue;

    if (subtask->execution_ref.empty()) {
      auto stopped =
          workflows_.TransitionSubTask(subtask->id, subtask->revision, std::string(store::kWorkStatusStopped),
                                       std::string(robot_stop::kReasonTaskStopped), core::Json(), clock_.Now());
      if (!stopped && !core::Is(stopped.error(), store::ErrRevisionConflict)) return core::Fail(stopped.error());
      continue;
    }

    const std::string& ref = subtask->execution_ref;
    auto execution = robot_executions_.GetRobotExecution(ref);
    if (!execution) {
      if (core::Is(execution.error(), store::ErrNotFound)) {
        return pauseStoppingRobotSubTaskUnknown(task.id, *subtask, MissingExecutionForStop(ref));
      }
      return core::Fail(execution.error());
    }
    auto settled = settleTerminalExecutionForStop(task.id, *subtask, *execution);
    if (!settled) return core::Fail(settled.error());
    if (*settled) continue;

    if (deps_.robot_stop == nullptr) return core::Fail(ErrExecutorUnavailable);
    auto stop = deps_.robot_stop->Stop(ctx, project_id, ref, std::string(robot_stop::kReasonWorkflowStopped));
    // Asked to stop: its end arrives as an execution change.
    if (!stop.error) continue;

    // The stop was refused or could not be delivered. The robot service
    // may have settled the execution meanwhile (and told us so): look again.
    execution = robot_executions_.GetRobotExecution(ref);
    if (!execution) {
      if (core::Is(execution.error(), store::ErrNotFound)) {
        return pauseStoppingRobotSubTaskUnknown(task.id, *subtask, MissingExecutionForStop(ref));
      }
      return core::Fail(execution.error());
    }
    auto fresh = workflows_.GetSubTask(subtask->id);
    if (!fresh) return core::Fail(fresh.error());
    settled = settleTerminalExecutionForStop(task.id, *fresh, *execution);
    if (!settled) return core::Fail(settled.error());
    if (*settled) continue;
    if (execution->status == "interrupted") return pauseStoppingRobotSubTaskUnknown(task.id, *fresh, *execution);
    return core::Fail(*stop.error);
  }
  return core::Ok();
}

core::Result<bool> Service::settleTerminalExecutionForStop(const std::string& task_id, const store::SubTask& subtask,
                                                           const store::RobotExecution& execution) {
  // Only a stopping subtask is settled here; another status was settled
  // by someone else (a reaction to the same execution).
  if (subtask.status != store::kWorkStatusStopping) return false;
  auto stop_with = [&](std::string_view reason, std::string_view event,
                       const core::Json& payload) -> core::Result<bool> {
    auto stopped = workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusStopped),
                                                std::string(reason), RobotExecutionResult(event, payload, execution),
                                                clock_.Now());
    if (!stopped) return core::Fail(stopped.error());
    return true;
  };
  auto unknown = [&]() -> core::Result<bool> {
    if (auto paused = pauseStoppingRobotSubTaskUnknown(task_id, subtask, execution); !paused) {
      return core::Fail(paused.error());
    }
    return true;
  };
  const bool safe = ExecutionIsSafe(execution);
  const std::string& status = execution.status;
  if (status == "failed") {
    if (!safe) {
      auto may_have_acted = robotExecutionMayHavePhysicalAction(execution.id);
      if (!may_have_acted) return core::Fail(may_have_acted.error());
      if (*may_have_acted) return unknown();
    }
    return stop_with(robot_stop::kReasonFailedBeforeAction, "execution.terminal", execution.error);
  }
  if (status == "stopped" || status == "cancelled") {
    return safe ? stop_with(robot_stop::kReasonStopped, "execution.stop_confirmed", execution.result) : unknown();
  }
  if (status == "completed")
    return stop_with(robot_stop::kReasonCompletedDuringStop, "execution.terminal", execution.result);
  return false;
}

core::Status Service::pauseStoppingRobotSubTaskUnknown(const std::string& task_id, const store::SubTask& subtask,
                                                       const store::RobotExecution& execution) {
  auto task = workflows_.GetTask(task_id);
  if (!task) return core::Fail(task.error());
  auto current = workflows_.GetSubTask(subtask.id);
  if (!current) return core::Fail(current.error());
  return pauseRobotSubTask(std::string(robot_stop::kReasonStateUnknown),
                           RobotExecutionResult("execution.state_unknown", execution.error, execution), *task,
                           *current);
}

core::Status Service::convergeStoppedWorkflow(const core::Context&, const std::string& workflow_id) {
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (!view) return core::Fail(view.error());
  const store::Workflow& workflow = view->workflow;
  if (workflow.status != store::kWorkStatusStopping) return core::Ok();
  for (const auto& task : view->tasks) {
    if (BlocksStopConvergence(task.status)) return core::Ok();
    claims_.ReleaseResources(task.id);
  }
  auto stopped = workflows_.TransitionWorkflowWithReason(
      workflow.id, workflow.revision, std::string(store::kWorkStatusStopped), workflow.reason, clock_.Now());
  if (!stopped) return core::Fail(stopped.error());
  events_.PublishCurrent(workflow.id, "workflow.stopped");
  return core::Ok();
}

}  // namespace talveron::workflow
