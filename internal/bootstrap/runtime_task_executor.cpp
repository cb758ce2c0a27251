/*
 * Answers a request to run a workflow task with a failure instead of running it; the error names
 * the task and wraps one shared cause.
 */
#include "internal/bootstrap/runtime_task_executor.h"

namespace talveron::bootstrap {

const core::Error ErrTaskRunsUnavailable = core::Error::New("此 Server 尚不能运行 Workflow Task");

// The context goes unused because nothing here waits or can be cancelled.
core::Result<workflow::TaskResult> RuntimeTaskExecutor::ExecuteTask(const core::Context& /*ctx*/,
                                                                    const workflow::TaskExecution& execution) {
  return core::Fail(core::Error::Wrap("执行 Task " + execution.task.id + " 失败", ErrTaskRunsUnavailable));
}

}  // namespace talveron::bootstrap
