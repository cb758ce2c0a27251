// The recovery of a task whose robot skill failed before acting physically.
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

core::Result<workflow::TaskRecoveryDecision> TaskRuns::RecoverTask(const core::Context&,
                                                                   const workflow::TaskRecoveryRequest&) {
  return core::Fail(workflow::ErrExecutorUnavailable);
}

}  // namespace talveron::agent::tasks
