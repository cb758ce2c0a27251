// Task recovery after a failed robot execution that did not act
// physically: a recovery run revises the task's pending subtasks or fails
// the task.
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

void Service::launchTaskRecovery(const core::Context&, const store::Task&, const store::SubTask&,
                                 const store::RobotExecution&) {}

void Service::launchReservedTaskRecovery(const core::Context&, const std::optional<store::Interaction>&,
                                         TaskRecoveryExecutor&, const store::Task& task, const store::SubTask&,
                                         const store::RobotExecution&) {
  claims_.Release(task.id);
}

core::Status Service::resumeTaskRecoveryFromInteraction(const core::Context&, const store::Interaction&,
                                                        const store::Task&) {
  return core::Fail(ErrExecutorUnavailable);
}

bool Service::failedRecoveryStillCurrent(const store::Task&, const store::SubTask&, const store::RobotExecution&) {
  return false;
}

void Service::failPausedTask(const std::string&, const std::string&, const std::string&) {}

}  // namespace talveron::workflow
