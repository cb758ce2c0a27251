// Task assignment and robot waits: the agent and robot that carry out a
// pending task, and the reasons a task waits.
//
// A robot is held by at most one open task at a time; the partial unique
// index on tasks.assigned_robot_id is the final guard behind the holder
// checks of the admission (admission.h). Every change here is guarded by the
// revision the caller read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// The text of the unique reservation index's failure, mapped to
// ErrRobotReserved when an assignment hits it.
inline constexpr std::string_view kTaskRobotUniqueFailure = "UNIQUE constraint failed: tasks.assigned_robot_id";

// A paused task and its paused robot subtask after their shared waiting
// reason changed.
struct PausedRobotWait {
  Task task;
  SubTask subtask;
};

// Task assignment and robot waits.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class TaskAssignments {
 public:
  explicit TaskAssignments(Store& store) : store_(store) {}

  // Assigns the agent (required) and the robot (may be empty) of a pending,
  // unassigned task. Repeating the stored assignment returns the task
  // unchanged; another assignment of an assigned task is ErrInvalidState.
  // A held robot fails with the holder's ErrRobotReserved error.
  core::Result<Task> AssignTask(const std::string& id, int64_t expected_revision, const std::string& agent_id,
                                const std::string& robot_id, core::Time now);
  // Replaces the assignment of a pending task (an empty robot removes the
  // robot) until the task's first robot execution exists (ErrInvalidState).
  core::Result<Task> ReassignPendingTask(const std::string& id, int64_t expected_revision, const std::string& agent_id,
                                         const std::string& robot_id, core::Time now);
  // Whether another open task or an active run holds the robot; false for
  // an empty robot.
  core::Result<bool> IsRobotTaskReserved(const std::string& robot_id, const std::string& leave_out_task_id);
  // The (trimmed) waiting reason of a pending task; empty clears it.
  core::Result<Task> SetPendingTaskReason(const std::string& id, int64_t expected_revision, const std::string& reason,
                                          core::Time now);
  // A task paused for user input ("waiting_input") and still without
  // subtasks goes back to "pending" / "planning_subtasks".
  core::Result<Task> ResumePausedTaskPlanning(const std::string& id, int64_t expected_revision, core::Time now);
  // Moves the shared waiting reason of a paused task and its paused robot
  // subtask (which has an execution) from one reason to another.
  core::Result<PausedRobotWait> UpdatePausedRobotWaitReason(const std::string& task_id, int64_t expected_task_revision,
                                                            const std::string& subtask_id,
                                                            int64_t expected_subtask_revision,
                                                            const std::string& from_reason,
                                                            const std::string& to_reason, core::Time now);

 private:
  // The three holder checks for assigning the robot to the task.
  core::Status TaskRobotReservations(Conn& s, const std::string& robot_id, const std::string& task_id);

  Store& store_;
};

}  // namespace talveron::store
