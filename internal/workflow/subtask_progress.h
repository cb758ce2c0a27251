// How far the subtasks of a task have come: whether each one counts as done
// for its task, whether any is still active, and the list of a task's
// subtasks for code that goes on without them when they cannot be read.
#pragma once

#include <string>
#include <vector>

#include "internal/store/workflows.h"

namespace talveron::workflow {

// The task's subtasks in position order; empty when they cannot be read.
std::vector<store::SubTask> MustSubTasks(store::Workflows& workflows, const std::string& task_id);

// "completed", "failed" as "replaced_after_failure", or "stopped" as
// "revised_after_failure": the subtask no longer holds its task back.
bool SubTaskSatisfiedForCompletion(const store::SubTask& subtask);

// Whether one of them is "pending", "running", "stopping" or "paused".
bool HasActiveSubTask(const std::vector<store::SubTask>& subtasks);

// Whether every one of them is "completed", "stopped" or "failed" (also
// when there is none).
bool AllSubTasksEnded(const std::vector<store::SubTask>& subtasks);

}  // namespace talveron::workflow
