// Subtask plans of tasks, the replacement of work after a failed robot
// execution, and the lists of work that may start now.
//
// A task whose plan came without subtasks gets them once, while it is still
// pending; a paused task whose robot subtask failed gets replacement
// subtasks appended after the existing ones while its unstarted subtasks are
// stopped. Runnable work is pending work whose every prerequisite completed;
// a prerequisite whose row does not exist does not block.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"

namespace talveron::store {

// A task together with all of its subtasks in plan order (position, then id).
struct TaskWithSubTasks {
  Task task;
  std::vector<SubTask> subtasks;
};

// Checks a list of subtask drafts and fills in empty identifiers
// ("subtask-" + UUID) in place. Every failure is the bare ErrInvalidState:
// an empty list, a blank goal, a kind other than "robot_skill" or
// "agent_step", a repeated identifier, a dependency on the item itself or on
// no item of the list, or dependencies that form a circle.
core::Status validateSubTaskDrafts(std::vector<SubTaskDraft>& items);

// Inside the caller's transaction: the identifier each item's row will
// carry, keyed by the item's identifier. An identifier already used by a
// stored subtask is replaced by a new "subtask-" identifier.
core::Result<std::map<std::string, std::string>> allocateSubTaskIDsTx(Conn& tx,
                                                                      const std::vector<SubTaskDraft>& items);

}  // namespace talveron::store
