// Task assignment and robot waits: the agent and robot that carry out a
// pending task, and the reasons a task waits.
//
// A robot is held by at most one open task at a time; the partial unique
// index on tasks.assigned_robot_id is the final guard behind the holder
// checks of the admission (admission.h). Every change here is guarded by the
// revision the caller read.
#pragma once

#include <string_view>

#include "internal/store/workflows.h"

namespace talveron::store {

// The text of the unique reservation index's failure, mapped to
// ErrRobotReserved when an assignment hits it.
inline constexpr std::string_view kTaskRobotUniqueFailure = "UNIQUE constraint failed: tasks.assigned_robot_id";

// A paused task and its paused robot subtask after their shared waiting
// reason changed.
struct PausedRobotWait {
  Task task;
  SubTask subtask;
};

}  // namespace talveron::store
