// Execution runs: one subtask of a task carried out by its assigned agent.
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

core::Result<workflow::TaskResult> TaskRuns::ExecuteTask(const core::Context&, const workflow::TaskExecution&) {
  return std::unexpected(workflow::ErrExecutorUnavailable);
}

}  // namespace talveron::agent::tasks
