// How the workflow follows the robot executions that carry its robot
// subtasks. A subtask completes only by a completed execution and stops
// only on safe evidence or proof that nothing physical happened; any other
// ending pauses its task with a reason that says what must happen next.
#include <string>
#include <string_view>

#include "internal/store/errors.h"
#include "internal/store/workflows.h"
#include "internal/workflow/execution_result.h"
#include "internal/workflow/physical_evidence.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

namespace {

// Whether the change is one the workflow reacts to.
bool IsRobotReactionEventType(std::string_view type) {
  // The dot is part of each prefix, so "executions" alone would not match. Passing this filter
  // does not promise a reaction: "agent.resolved" passes and then at most attaches the execution
  // to its subtask.
  return type.starts_with("execution.") || type.starts_with("robot.execution.") || type == "skill.started" ||
         type == "skill.stop.finalized" || type == "agent.requested" || type == "agent.resolved";
}

}  // namespace

// The status in the execution passed in decides the outcome; the event type only filters, labels a
// stored result and singles out the agent request. Task and subtask are read fresh, the execution
// is attached when the subtask has none, and then one branch settles the subtask.
core::Status Service::OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                              const std::string& event_type, const core::Json& payload) {
  // With any of the three ids empty there is no subtask to settle, so a direct run ends here with
  // success and without a store read.
  if (execution.workflow_id.empty() || execution.task_id.empty() || execution.subtask_id.empty()) return core::Ok();
  if (!IsRobotReactionEventType(event_type)) return core::Ok();

  auto task = workflows_.GetTask(execution.task_id);
  if (!task) return core::Fail(task.error());
  auto subtask = workflows_.GetSubTask(execution.subtask_id);
  if (!subtask) return core::Fail(subtask.error());
  // The two records were looked up by separate ids, so both links are checked: the task must lie
  // in the execution's workflow and the subtask in that task.
  if (task->workflow_id != execution.workflow_id || subtask->task_id != task->id) {
    return core::Fail(core::Error::Wrap("Robot Execution 与 Workflow Task 归属不一致", store::ErrInvalidState));
  }

  // The task's execution attempt attaches the same execution when the
  // robot agent's run ends; whichever comes first wins. A paused subtask
  // learns of it too, so that a stop or an operator's confirmation reaches
  // the execution.
  if (subtask->execution_ref.empty() &&
      (subtask->status == store::kWorkStatusRunning || subtask->status == store::kWorkStatusPaused)) {
    auto attached = workflows_.AttachSubTaskExecution(subtask->id, subtask->revision, execution.id, clock_.Now());
    if (attached) {
      // The returned record replaces the old one so that the transitions below present the
      // revision the attach left.
      subtask = std::move(attached);
    } else if (core::Is(attached.error(), store::ErrRevisionConflict)) {
      // A lost race is no error yet. The fresh read shows who won: the same execution id goes on,
      // another fails at the check below. It also brings the revision that later transitions need.
      subtask = workflows_.GetSubTask(execution.subtask_id);
      if (!subtask) return core::Fail(subtask.error());
    } else {
      return core::Fail(attached.error());
    }
  }
  // An empty reference passes, so a subtask that is already stopping is settled even when nothing
  // was attached to it.
  if (!subtask->execution_ref.empty() && subtask->execution_ref != execution.id) {
    return core::Fail(core::Error::Wrap("SubTask 已关联另一个 Robot Execution", store::ErrInvalidState));
  }

  // Taken after the attach step, so that a stop found by the reread there counts.
  const bool stopping = subtask->status == store::kWorkStatusStopping;
  const bool safe = ExecutionIsSafe(execution);
  // A pause stores the type and payload of the event as its result, while a finished stop stores
  // the execution's own result.
  auto pause = [&](std::string_view reason) {
    return pauseRobotSubTask(std::string(reason), RobotExecutionResult(event_type, payload, execution), *task,
                             *subtask);
  };
  auto finish_stop = [&](std::string_view reason) {
    return finishStoppingRobotSubTask(ctx, std::string(reason), *task, *subtask, execution);
  };
  const std::string& status = execution.status;

  if (status == "completed") {
    // A robot that finished before the stop reached it leaves nothing moving, so no safety
    // evidence is asked for; the subtask still ends as "stopped", not "completed".
    if (stopping) return finish_stop(robot_stop::kReasonCompletedDuringStop);
    // The completion is stored first: if that write fails, no event goes out and the task does not
    // move on.
    if (auto completed = completeRobotSubTask(*subtask, execution); !completed) return completed;
    events_.PublishCurrent(task->workflow_id, "subtask.completed");
    // What follows in the task must not be cut short when the reporter of this event cancels its
    // context.
    return continueOrFinishTask(core::Context::WithoutCancel(ctx), task->id);
  }
  if (status == "failed") {
    if (stopping) {
      // Evidence on the execution itself settles the stop before the log is read: with
      // {"safe":true} the subtask stops even if a physical start was logged.
      if (safe) return finish_stop(robot_stop::kReasonFailedBeforeAction);
      auto may_have_acted = robotExecutionMayHavePhysicalAction(execution.id);
      // A failed lookup proves nothing either way, so the error is returned and the subtask stays
      // "stopping".
      if (!may_have_acted) return core::Fail(may_have_acted.error());
      return *may_have_acted ? pause(robot_stop::kReasonStateUnknown)
                             : finish_stop(robot_stop::kReasonFailedBeforeAction);
    }
    // Outside a stop the log alone decides and the safety evidence is not consulted. A logged
    // "physical_started":true leads to "execution_state_unknown", a false one to
    // "robot_execution_failed".
    auto started = robotExecutionStartedPhysicalAction(execution.id);
    if (!started) return core::Fail(started.error());
    if (*started) return pause(robot_stop::kReasonStateUnknown);
    // The pause comes first, so that no recovery is launched for a task whose pause could not be
    // stored.
    if (auto paused = pause(robot_stop::kReasonFailed); !paused) return paused;
    // Task and subtask were read before the pause, so they still carry the status and revision of
    // that time.
    launchTaskRecovery(core::Context::WithoutCancel(ctx), *task, *subtask, execution);
    return core::Ok();
  }
  if (status == "stopped" || status == "cancelled") {
    // The log is not asked for these endings: even an empty one does not replace safety evidence.
    if (stopping) return safe ? finish_stop(robot_stop::kReasonStopped) : pause(robot_stop::kReasonStateUnknown);
    // A safe stop that nobody asked the workflow for ends the whole workflow; without evidence the
    // subtask and its task pause.
    return safe ? finishConfirmedRobotStop(ctx, *task, *subtask, execution) : pause(robot_stop::kReasonStopped);
  }
  // Safety evidence is not consulted here, so an interruption pauses even a subtask that was
  // stopping.
  if (status == "interrupted") return pause(robot_stop::kReasonStateUnknown);
  // Both conditions are needed: other reports can arrive while the execution still waits, and they
  // must not ask the agent again.
  if (status == "waiting_agent" && event_type == "agent.requested") {
    launchRobotAgentDecision(core::Context::WithoutCancel(ctx), *task, *subtask, execution, payload);
  }
  return core::Ok();
}

// Completes from "running" only. A paused subtask is first moved back to "running" with its reason
// cleared, and the second transition uses the revision that the first one returned.
core::Status Service::completeRobotSubTask(const store::SubTask& subtask, const store::RobotExecution& execution) {
  store::SubTask current = subtask;
  if (current.status == store::kWorkStatusPaused) {
    auto resumed = workflows_.TransitionSubTask(current.id, current.revision, std::string(store::kWorkStatusRunning),
                                                "", core::Json(), clock_.Now());
    if (!resumed) return core::Fail(resumed.error());
    current = std::move(*resumed);
  }
  // A repeated report lands here: a subtask already completed keeps its result, and the success
  // lets the caller publish and continue the task.
  if (current.status != store::kWorkStatusRunning) return core::Ok();
  auto completed = workflows_.TransitionSubTask(
      current.id, current.revision, std::string(store::kWorkStatusCompleted), "",
      RobotExecutionResult("execution.terminal", execution.result, execution), clock_.Now());
  if (!completed) return core::Fail(completed.error());
  return core::Ok();
}

// Settles subtask, task and workflow in that order, each only from a status that can pause. A
// record already paused keeps its earlier reason and result.
core::Status Service::pauseRobotSubTask(const std::string& reason, const core::Json& result, const store::Task& task,
                                        const store::SubTask& subtask) {
  const std::string paused(store::kWorkStatusPaused);
  if (robot_stop::StatusIn(subtask.status, {store::kWorkStatusRunning, store::kWorkStatusStopping})) {
    auto moved = workflows_.TransitionSubTask(subtask.id, subtask.revision, paused, reason, result, clock_.Now());
    if (!moved) return core::Fail(moved.error());
  }
  if (robot_stop::StatusIn(task.status, {store::kWorkStatusRunning, store::kWorkStatusStopping})) {
    auto moved = workflows_.TransitionTask(task.id, task.revision, paused, reason, "", result, clock_.Now());
    if (!moved) return core::Fail(moved.error());
  }
  // A running workflow stays running: its other tasks go on. A stopping
  // one waits for an operator; failing to say so is no reason to undo the
  // pause above.
  if (auto workflow = workflows_.GetWorkflow(task.workflow_id);
      workflow && workflow->status == store::kWorkStatusStopping) {
    (void)workflows_.TransitionWorkflowWithReason(workflow->id, workflow->revision, paused, reason, clock_.Now());
  }
  // Sent even when both records were paused before, so a later report is announced too.
  events_.PublishCurrent(task.workflow_id, "task.paused");
  events_.AppendMilestone(task.workflow_id, task.id, subtask.id, "task_paused", paused);
  return core::Ok();
}

// Expects a subtask that is "stopping". The task follows once its last subtask has ended, then the
// workflow is given the chance to end.
core::Status Service::finishStoppingRobotSubTask(const core::Context& ctx, const std::string& reason,
                                                 const store::Task& task, const store::SubTask& subtask,
                                                 const store::RobotExecution& execution) {
  core::Json result = RobotExecutionResult("execution.stop_confirmed", execution.result, execution);
  const std::string stopped(store::kWorkStatusStopped);
  auto moved = workflows_.TransitionSubTask(subtask.id, subtask.revision, stopped, reason, result, clock_.Now());
  if (!moved) return core::Fail(moved.error());

  // Read again because the caller's copy may be out of date, and the transition below needs the
  // current revision.
  auto current = workflows_.GetTask(task.id);
  if (!current) return core::Fail(current.error());
  if (current->status == store::kWorkStatusStopping) {
    auto subtasks = workflows_.ListSubTasks(current->id);
    if (!subtasks) return core::Fail(subtasks.error());
    // The list is read after the transition above, so this subtask counts as ended. With a second
    // one still "stopping", the task waits for that one's settlement.
    if (robot_stop::AllSubTasksEnded(*subtasks)) {
      auto ended = workflows_.TransitionTask(current->id, current->revision, stopped, reason, "", result, clock_.Now());
      if (!ended) return core::Fail(ended.error());
    }
  }
  events_.PublishCurrent(task.workflow_id, "subtask.stopped");
  // The workflow ends with its last settled task; until then a later
  // settlement converges it again.
  (void)convergeStoppedWorkflow(ctx, task.workflow_id);
  return core::Ok();
}

// Moves workflow, task and subtask to "stopping" before any of them ends, because "paused" cannot
// become "stopped" directly. Records already stopping are left as they are.
core::Status Service::finishConfirmedRobotStop(const core::Context& ctx, const store::Task& task,
                                               const store::SubTask& subtask, const store::RobotExecution& execution) {
  const std::string reason(ExecutionConfirmedByOperator(execution) ? robot_stop::kReasonOperatorConfirmed
                                                                   : robot_stop::kReasonStopped);
  const std::string stopping(store::kWorkStatusStopping);

  auto workflow = workflows_.GetWorkflow(task.workflow_id);
  if (!workflow) return core::Fail(workflow.error());
  if (robot_stop::StatusIn(workflow->status, {store::kWorkStatusRunning, store::kWorkStatusPaused})) {
    auto moved =
        workflows_.TransitionWorkflowWithReason(workflow->id, workflow->revision, stopping, reason, clock_.Now());
    if (!moved) return core::Fail(moved.error());
  }
  auto current_task = workflows_.GetTask(task.id);
  if (!current_task) return core::Fail(current_task.error());
  if (robot_stop::StatusIn(current_task->status, {store::kWorkStatusRunning, store::kWorkStatusPaused})) {
    // The result replaces the record, since the steps below work on the new status and revision.
    current_task = workflows_.TransitionTask(current_task->id, current_task->revision, stopping, reason, "",
                                             core::Json(), clock_.Now());
    if (!current_task) return core::Fail(current_task.error());
  }
  auto current_subtask = workflows_.GetSubTask(subtask.id);
  if (!current_subtask) return core::Fail(current_subtask.error());
  if (robot_stop::StatusIn(current_subtask->status, {store::kWorkStatusRunning, store::kWorkStatusPaused})) {
    current_subtask = workflows_.TransitionSubTask(current_subtask->id, current_subtask->revision, stopping, reason,
                                                   core::Json(), clock_.Now());
    if (!current_subtask) return core::Fail(current_subtask.error());
  }
  // The workflow usually cannot end inside this call while other tasks are open, which is why it
  // is converged again at the end.
  if (auto finished = finishStoppingRobotSubTask(ctx, reason, *current_task, *current_subtask, execution); !finished) {
    return finished;
  }
  // Only the ids of the workflow record are used from here on; its revision dates from before the
  // move to "stopping".
  if (auto others = stopWorkflowTasks(ctx, workflow->project_id, workflow->id); !others) return others;
  return convergeStoppedWorkflow(ctx, workflow->id);
}

core::Result<bool> Service::robotExecutionStartedPhysicalAction(const std::string& execution_id) {
  return PhysicalActionEvidence(robot_executions_).StartedPhysicalAction(execution_id);
}

// Asked only for a subtask that is already stopping, where a yes turns the stop into a pause.
core::Result<bool> Service::robotExecutionMayHavePhysicalAction(const std::string& execution_id) {
  return PhysicalActionEvidence(robot_executions_).MayHavePhysicalAction(execution_id);
}

}  // namespace talveron::workflow
