#include "internal/agent/tasks/task_context.h"

#include "internal/store/errors.h"

namespace talveron::agent::tasks {

core::Result<std::string> TaskContext::AppendTaskMessage(const std::string&, const kernel::Message&,
                                                         const workflow::TaskExecution&) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<TaskContextPrelude> TaskContext::LoadTaskContextPrelude(const workflow::TaskExecution&) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<std::vector<kernel::Message>> TaskContext::LoadTaskContext(const workflow::TaskExecution&) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<core::Context> TaskContext::WithTaskSummaryPersistence(const core::Context&, const std::string&,
                                                                    const workflow::TaskExecution&) {
  return std::unexpected(store::ErrInvalidState);
}

}  // namespace talveron::agent::tasks
