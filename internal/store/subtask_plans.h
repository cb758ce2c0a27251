// Subtask plans of tasks, the replacement of work after a failed robot
// execution, and the lists of work that may start now.
//
// A task whose plan came without subtasks gets them once, while it is still
// pending; a paused task whose robot subtask failed gets replacement
// subtasks appended after the existing ones while its unstarted subtasks are
// stopped. Runnable work is pending work whose every prerequisite completed;
// a prerequisite whose row does not exist does not block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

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
core::Result<std::map<std::string, std::string>> allocateSubTaskIDsTx(Conn& tx, const std::vector<SubTaskDraft>& items);

// Subtask plans, failed-robot recovery and runnable work.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class SubTaskPlans {
 public:
  explicit SubTaskPlans(Store& store) : store_(store) {}

  // The first subtask plan of a pending task without subtasks, at positions
  // 0..n-1; raises the task's revision. ErrInvalidState for a bad list or a
  // task that has subtasks, ErrRevisionConflict for a task not pending at
  // the expected revision, ErrNoRows for an unknown task.
  core::Result<TaskWithSubTasks> SetTaskSubTasks(const std::string& task_id, int64_t expected_revision,
                                                 std::vector<SubTaskDraft> items, core::Time now);
  // After the paused robot subtask's execution failed: that subtask becomes
  // "failed", the task's pending subtasks "stopped", the replacements are
  // appended after the highest position and the task runs again. All or
  // nothing.
  core::Result<TaskWithSubTasks> ApplyFailedRobotRecovery(const std::string& task_id, int64_t expected_revision,
                                                          const std::string& failed_subtask_id,
                                                          std::vector<SubTaskDraft> replacements, core::Time now);
  // A paused agent step, or a robot skill paused by a server restart or
  // for a question of its run, without execution goes back to pending;
  // ErrInvalidState otherwise.
  core::Result<SubTask> ResumePausedAgentStep(const std::string& subtask_id, int64_t expected_revision, core::Time now);
  // Pending work whose every existing prerequisite is completed, by
  // position, then id.
  core::Result<std::vector<Task>> ListRunnableTasks(const std::string& workflow_id);
  core::Result<std::vector<SubTask>> ListRunnableSubTasks(const std::string& task_id);

 private:
  // GetTask and ListSubTasks of the task.
  core::Result<TaskWithSubTasks> ReadTaskWithSubTasks(const std::string& task_id);

  Store& store_;
};

}  // namespace talveron::store
