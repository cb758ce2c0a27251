// The decision a robot skill asks of its agent at a safe checkpoint.
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {

core::Result<core::Json> TaskRuns::ResolveRobotAgentRequest(const core::Context&,
                                                            const workflow::RobotAgentDecisionRequest&) {
  return core::Fail(workflow::ErrExecutorUnavailable);
}

}  // namespace talveron::agent::tasks
