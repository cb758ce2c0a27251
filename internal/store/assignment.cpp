/*
 * Gives pending tasks an agent and optionally a robot, and changes the waiting reasons of pending
 * and paused work. Writers pass the revision they last saw; each UPDATE repeats it together with
 * the required status and raises it by one, so an UPDATE that matches no row is reported as
 * ErrRevisionConflict. Assigning and reassigning run the robot checks and the UPDATE in one
 * transaction, with the unique index on the robot as a further guard. Failures inside a
 * transaction return before Commit, so its changes are applied together or not at all.
 */
#include "internal/store/assignment.h"

#include <string>

#include "internal/store/admission.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// An assigning update that failed: the reservation index's failure, when a
// robot was given, becomes ErrRobotReserved; anything else stays as it is.
core::Error AssignUpdateError(const core::Error& err, const std::string& robot_id) {
  // The index failure is recognised by its message text, so kTaskRobotUniqueFailure has to stay in
  // step with what the database reports.
  if (!robot_id.empty() && err.Message().find(kTaskRobotUniqueFailure) != std::string::npos) {
    return ErrRobotReserved;
  }
  return err;
}

}  // namespace

// Runs three checks in turn and returns the first failure. It works on the caller's connection, so
// inside a transaction the checks and the later UPDATE belong together. The first two are given
// the task so that its own hold on the robot does not count; the physical check takes no task and
// makes no such exception.
core::Status TaskAssignments::TaskRobotReservations(Conn& s, const std::string& robot_id, const std::string& task_id) {
  if (auto st = RobotReservation(s, robot_id, task_id, ""); !st) return st;
  // An active execution of this very task does not hold the robot against it.
  if (auto st = RobotExecutionReservation(s, robot_id, task_id); !st) return st;
  return RobotPhysicalReservation(s, robot_id);
}

// Makes the first assignment of a pending task. The task is read up front to tell the failures
// apart, and the UPDATE tests the same conditions again because the row may change between that
// read and the transaction.
core::Result<Task> TaskAssignments::AssignTask(const std::string& id, int64_t expected_revision,
                                               const std::string& agent_id, const std::string& robot_id,
                                               core::Time now) {
  // Trimming comes first, so an agent of blanks only counts as missing, and " a1 " equals a stored
  // "a1" in the comparison below. A blank robot is allowed and means none.
  const std::string agent = core::Trimmed(agent_id);
  const std::string robot = core::Trimmed(robot_id);
  if (agent.empty()) return core::Fail(ErrInvalidState);

  auto task = Workflows(store_).GetTask(id);
  if (!task) return task;
  // Tested before the repeat check below, so a retry needs the current revision: if assigning at
  // revision 4 succeeded, the task is at 5, and repeating the call with 4 is a conflict, not a
  // quiet success.
  if (task->revision != expected_revision || task->status != kWorkStatusPending) {
    return core::Fail(ErrRevisionConflict);
  }
  if (!task->assigned_agent_id.empty()) {
    // Repeating the same assignment is no change.
    if (task->assigned_agent_id == agent && task->assigned_robot_id == robot) return task;
    // Replacing an existing assignment is left to ReassignPendingTask.
    return core::Fail(ErrInvalidState);
  }

  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());
    if (!robot.empty()) {
      if (auto st = TaskRobotReservations(*tx, robot, id); !st) return core::Fail(st.error());
    }
    // Raises both counters, assignment_revision for the assignment and revision for the row, and
    // clears the waiting reason. The empty assigned_agent_id in the condition keeps a concurrent
    // assignment from being overwritten.
    auto changed = tx->Exec(
        "UPDATE tasks SET assigned_agent_id = ?, assigned_robot_id = ?, "
        "assignment_revision = assignment_revision + 1, revision = revision + 1, waiting_reason = '', "
        "updated_at = ? WHERE id = ? AND revision = ? AND status = 'pending' AND assigned_agent_id = ''",
        {agent, robot, now, id, expected_revision});
    if (!changed) return core::Fail(AssignUpdateError(changed.error(), robot));
    if (*changed == 0) return core::Fail(ErrRevisionConflict);
    if (auto st = tx->Commit(); !st) return core::Fail(st.error());
  }
  // Runs after the commit, so an error from this read does not mean that the assignment failed.
  return Workflows(store_).GetTask(id);
}

// Replaces the agent and robot of a pending task, or sets them when there were none; a blank robot
// removes the current one. Unlike AssignTask it reads the task inside the transaction and does not
// treat an identical assignment as no change: both revisions still go up.
core::Result<Task> TaskAssignments::ReassignPendingTask(const std::string& id, int64_t expected_revision,
                                                        const std::string& agent_id, const std::string& robot_id,
                                                        core::Time now) {
  const std::string agent = core::Trimmed(agent_id);
  const std::string robot = core::Trimmed(robot_id);
  if (agent.empty()) return core::Fail(ErrInvalidState);

  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    std::string status;
    int64_t revision = 0;
    auto found = tx->QueryRow("SELECT status, revision FROM tasks WHERE id = ?", {id}, [&](const Row& r) {
      status = r.Text(0);
      revision = r.Int(1);
      return core::Ok();
    });
    // Two levels of result: the outer one fails when the query fails, the inner one is false when
    // there is no such task.
    if (!found) return core::Fail(found.error());
    if (!*found) return core::Fail(ErrNotFound);
    if (status != kWorkStatusPending || revision != expected_revision) return core::Fail(ErrRevisionConflict);

    // Once the task has produced a robot execution its assignment is fixed.
    int64_t executions = 0;
    // The task's identifier lies inside the JSON body of the execution. The state of the execution
    // is not looked at, so a finished one fixes the assignment as well.
    auto counted = tx->QueryRow("SELECT COUNT(*) FROM robot_executions WHERE json_extract(body, '$.task_id') = ?", {id},
                                [&](const Row& r) {
                                  executions = r.Int(0);
                                  return core::Ok();
                                });
    if (!counted) return core::Fail(counted.error());
    if (executions > 0) return core::Fail(ErrInvalidState);

    if (!robot.empty()) {
      if (auto st = TaskRobotReservations(*tx, robot, id); !st) return core::Fail(st.error());
    }
    auto changed = tx->Exec(
        "UPDATE tasks SET assigned_agent_id = ?, assigned_robot_id = ?, "
        "assignment_revision = assignment_revision + 1, revision = revision + 1, waiting_reason = '', "
        "updated_at = ? WHERE id = ? AND revision = ? AND status = 'pending'",
        {agent, robot, now, id, expected_revision});
    if (!changed) return core::Fail(AssignUpdateError(changed.error(), robot));
    if (*changed == 0) return core::Fail(ErrRevisionConflict);
    if (auto st = tx->Commit(); !st) return core::Fail(st.error());
  }
  return Workflows(store_).GetTask(id);
}

// Asks only the first of the three checks in TaskRobotReservations, so false does not promise that
// an assignment will be accepted: an execution or the physical check may still refuse it. A blank
// robot is never reserved.
core::Result<bool> TaskAssignments::IsRobotTaskReserved(const std::string& robot_id,
                                                        const std::string& leave_out_task_id) {
  const std::string robot = core::Trimmed(robot_id);
  if (robot.empty()) return false;
  const std::string task = core::Trimmed(leave_out_task_id);
  auto s = store_.db().Acquire();
  auto st = RobotReservation(s, robot, task, "");
  if (st) return false;
  // Being reserved is an answer here, not a failure; other errors are passed on so that a failed
  // query is not taken for a free robot.
  if (st.error().Is(ErrRobotReserved)) return true;
  return core::Fail(st.error());
}

// Works by a single guarded UPDATE without reading first, so a missing task, a task that is not
// pending and an outdated revision all end in ErrRevisionConflict. A blank reason clears the
// field, and setting the same reason again still raises the revision.
core::Result<Task> TaskAssignments::SetPendingTaskReason(const std::string& id, int64_t expected_revision,
                                                         const std::string& reason, core::Time now) {
  auto s = store_.db().Acquire();
  auto changed = s.Exec(
      "UPDATE tasks SET waiting_reason = ?, revision = revision + 1, updated_at = ? "
      "WHERE id = ? AND revision = ? AND status = 'pending'",
      {core::Trimmed(reason), now, id, expected_revision});
  if (!changed) return core::Fail(changed.error());
  if (*changed == 0) return core::Fail(ErrRevisionConflict);
  return GetTaskTx(s, id);
}

// Sends a task that is paused for input back to pending so that its subtasks can be planned.
core::Result<Task> TaskAssignments::ResumePausedTaskPlanning(const std::string& id, int64_t expected_revision,
                                                             core::Time now) {
  auto s = store_.db().Acquire();
  int64_t subtasks = 0;
  auto counted = s.QueryRow("SELECT COUNT(*) FROM subtasks WHERE task_id = ?", {id}, [&](const Row& r) {
    subtasks = r.Int(0);
    return core::Ok();
  });
  if (!counted) return core::Fail(counted.error());
  // A task with a plan of subtasks goes on with that plan, not back to planning.
  if (subtasks > 0) return core::Fail(ErrInvalidState);
  auto changed = s.Exec(
      "UPDATE tasks SET status = 'pending', waiting_reason = 'planning_subtasks', revision = revision + 1, "
      "updated_at = ? WHERE id = ? AND revision = ? AND status = 'paused' AND waiting_reason = 'waiting_input'",
      {now, id, expected_revision});
  if (!changed) return core::Fail(changed.error());
  // Also the result for an unknown task, which has no subtasks and so passes the count above, and
  // for a task paused for some other reason.
  if (*changed == 0) return core::Fail(ErrRevisionConflict);
  return GetTaskTx(s, id);
}

// Moves a paused task and its paused subtask from one waiting reason to another in one
// transaction, so the two never disagree about why they wait. Both must carry from_reason, and the
// subtask must have an execution reference. The reasons are trimmed, the identifiers are not.
core::Result<PausedRobotWait> TaskAssignments::UpdatePausedRobotWaitReason(
    const std::string& task_id, int64_t expected_task_revision, const std::string& subtask_id,
    int64_t expected_subtask_revision, const std::string& from_reason, const std::string& to_reason, core::Time now) {
  const std::string from = core::Trimmed(from_reason);
  const std::string to = core::Trimmed(to_reason);
  if (task_id.empty() || subtask_id.empty() || from.empty() || to.empty()) return core::Fail(ErrInvalidState);

  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    std::string task_status, task_reason;
    auto task_found = tx->QueryRow("SELECT status, waiting_reason FROM tasks WHERE id = ? AND revision = ?",
                                   {task_id, expected_task_revision}, [&](const Row& r) {
                                     task_status = r.Text(0);
                                     task_reason = r.Text(1);
                                     return core::Ok();
                                   });
    if (!task_found) return core::Fail(task_found.error());
    if (!*task_found) return core::Fail(ErrRevisionConflict);

    std::string sub_status, sub_reason, execution_ref;
    // The task is part of the condition, so a subtask of another task is treated like one with an
    // outdated revision.
    auto sub_found = tx->QueryRow(
        "SELECT status, waiting_reason, execution_ref FROM subtasks WHERE id = ? AND task_id = ? AND revision = ?",
        {subtask_id, task_id, expected_subtask_revision}, [&](const Row& r) {
          sub_status = r.Text(0);
          sub_reason = r.Text(1);
          execution_ref = r.Text(2);
          return core::Ok();
        });
    if (!sub_found) return core::Fail(sub_found.error());
    if (!*sub_found) return core::Fail(ErrRevisionConflict);

    // Both revisions matched by now, so the caller saw the current rows and reading them again
    // would not help; hence ErrInvalidState and not a conflict.
    if (task_status != kWorkStatusPaused || sub_status != kWorkStatusPaused || task_reason != from ||
        sub_reason != from || execution_ref.empty()) {
      return core::Fail(ErrInvalidState);
    }

    // Each row counts its own revision: a task at 7 and a subtask at 3 become 8 and 4, and the
    // caller needs both new numbers for its next change.
    auto task_changed = tx->Exec(
        "UPDATE tasks SET waiting_reason = ?, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = 'paused' AND waiting_reason = ?",
        {to, now, task_id, expected_task_revision, from});
    if (!task_changed) return core::Fail(task_changed.error());
    if (*task_changed != 1) return core::Fail(ErrRevisionConflict);

    auto sub_changed = tx->Exec(
        "UPDATE subtasks SET waiting_reason = ?, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = 'paused' AND waiting_reason = ?",
        {to, now, subtask_id, expected_subtask_revision, from});
    if (!sub_changed) return core::Fail(sub_changed.error());
    // Returning here skips Commit, so the task's new reason is not kept without the subtask's.
    if (*sub_changed != 1) return core::Fail(ErrRevisionConflict);

    if (auto st = tx->Commit(); !st) return core::Fail(st.error());
  }

  // The change is already committed, so an error from either read leaves the new reasons in place.
  auto task = Workflows(store_).GetTask(task_id);
  if (!task) return core::Fail(task.error());
  auto subtask = Workflows(store_).GetSubTask(subtask_id);
  if (!subtask) return core::Fail(subtask.error());
  return PausedRobotWait{std::move(*task), std::move(*subtask)};
}

}  // namespace talveron::store
