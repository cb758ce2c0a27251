// Preparing a reserved task (its agent and robot, its subtasks, its
// resource keys) and launching its runs.
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

void Service::prepareAndLaunchTask(const core::Context&, const std::string&, const store::Workflow&,
                                   const store::Task& task, const std::optional<store::Interaction>&) {
  // Not prepared yet: the reservation is given back and the task stays
  // pending for a later pass.
  claims_.Release(task.id);
}

core::Result<store::Task> Service::prepareRunnableTask(const core::Context&, const std::string&,
                                                       const store::Workflow&, const store::Task&,
                                                       const std::optional<store::Interaction>&) {
  return std::unexpected(ErrTaskWaitingResource);
}

core::Status Service::launchReservedTask(const core::Context&, const std::string&, const store::Workflow&,
                                         const store::Task&, const std::optional<store::Interaction>&, bool) {
  return std::unexpected(ErrExecutorUnavailable);
}

core::Status Service::launchRunningTask(const core::Context&, const std::string&, const store::Workflow&,
                                        const store::Task&) {
  return std::unexpected(ErrExecutorUnavailable);
}

bool Service::claimTaskResources(const store::Workflow& workflow, const store::Task& task) {
  return claims_.ClaimResources(TaskResourceKeys(workflow, task), task.id);
}

}  // namespace talveron::workflow
