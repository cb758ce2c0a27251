// Choosing the agent (and robot) of a workflow task.
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

core::Result<workflow::TaskAssignment> TaskRuns::ResolveTaskAssignment(const core::Context&,
                                                                       const workflow::TaskAssignmentRequest&) {
  return std::unexpected(workflow::ErrTaskWaitingResource);
}

}  // namespace talveron::agent::tasks
