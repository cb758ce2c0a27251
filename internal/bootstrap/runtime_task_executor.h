// The workflow service's task executor in the server, over the agent
// runtime.
//
// The agent runtime does not run workflow tasks yet: a scheduling pass
// reserves each runnable task and gives it back without launching it, so
// ExecuteTask is never reached in this server. Should it be, it answers
// ErrTaskRunsUnavailable instead of running anything. Having an executor
// lets plans be approved into workflows whose tasks stay pending.
#pragma once

#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"

namespace talveron::agent::runtime {
class Service;
}

namespace talveron::bootstrap {

// "此 Server 尚不能运行 Workflow Task".
extern const core::Error ErrTaskRunsUnavailable;

class RuntimeTaskExecutor final : public workflow::TaskExecutor {
 public:
  // runtime must outlive the executor.
  explicit RuntimeTaskExecutor(agent::runtime::Service& runtime) : runtime_(runtime) {}

  // Always ErrTaskRunsUnavailable, wrapped with the task's id.
  core::Result<workflow::TaskResult> ExecuteTask(const core::Context& ctx,
                                                 const workflow::TaskExecution& execution) override;

 private:
  agent::runtime::Service& runtime_;
};

}  // namespace talveron::bootstrap
