// Robot agent decisions: a robot skill that stopped at a checkpoint gets
// its decision from a short run of the task's agent and the answer goes
// back to the robot.
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

void Service::launchRobotAgentDecision(const core::Context&, const store::Task&, const store::SubTask&,
                                       const store::RobotExecution&, const core::Json&) {}

void Service::resumeWaitingRobotDecision(const core::Context&, const store::Task&, const store::SubTask&,
                                         const store::RobotExecution&) {}

void Service::launchReservedRobotAgentDecisionWithAnswer(const core::Context&, const core::Json&,
                                                         const std::optional<store::Interaction>&,
                                                         RobotAgentDecisionExecutor&, const store::Task& task,
                                                         const store::SubTask&, const store::RobotExecution&) {
  claims_.Release(task.id);
}

core::Status Service::resumeRobotDecisionFromInteraction(const core::Context&, const store::Interaction&,
                                                         const store::Task&) {
  return core::Fail(ErrExecutorUnavailable);
}

core::Result<std::optional<core::Json>> Service::latestRobotAgentRequest(const std::string&) {
  return std::optional<core::Json>();
}

bool Service::robotDecisionStillCurrent(const std::string&, const std::string&, const std::string&) { return false; }

void Service::recordRobotDecisionAttempt(const std::string&, int, const core::Error*) {}

void Service::pauseRobotDecisionFailure(const std::string&, const std::string&, const core::Json&, const core::Error&,
                                        int, const store::RobotExecution&) {}

}  // namespace talveron::workflow
