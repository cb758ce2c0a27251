/*
 * Judges subtasks purely by their stored status and, for failed or stopped ones, by the waiting
 * reason that goes with it.
 */
#include "internal/workflow/subtask_progress.h"

#include <algorithm>

namespace talveron::workflow {

std::vector<store::SubTask> MustSubTasks(store::Workflows& workflows, const std::string& task_id) {
  auto subtasks = workflows.ListSubTasks(task_id);
  // A failed read looks just like a task without subtasks, and AllSubTasksEnded is true for an
  // empty list.
  if (!subtasks) return {};
  return std::move(*subtasks);
}

bool SubTaskSatisfiedForCompletion(const store::SubTask& subtask) {
  if (subtask.status == store::kWorkStatusCompleted) return true;
  if (subtask.status == store::kWorkStatusFailed) {
    // Reason and status must match: "failed" with "revised_after_failure" still holds the task
    // back.
    return subtask.waiting_reason == store::kReasonReplacedAfterFailure;
  }
  if (subtask.status == store::kWorkStatusStopped) {
    return subtask.waiting_reason == store::kReasonRevisedAfterFailure;
  }
  return false;
}

bool HasActiveSubTask(const std::vector<store::SubTask>& subtasks) {
  return std::ranges::any_of(subtasks,
                             [](const store::SubTask& subtask) { return store::IsOpenWorkStatus(subtask.status); });
}

bool AllSubTasksEnded(const std::vector<store::SubTask>& subtasks) {
  return std::ranges::all_of(subtasks,
                             [](const store::SubTask& subtask) { return store::IsTerminalWorkStatus(subtask.status); });
}

}  // namespace talveron::workflow
