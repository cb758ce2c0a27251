// The work a robot execution hands on: the decision its robot waits for
// (on its request, or again after the run that started it ended) and the
// recovery of its task after a failure. None is carried out yet: a robot
// waiting for its agent keeps waiting, and the task of a failed execution
// stays paused with "robot_execution_failed" until the user acts.
#include "internal/workflow/service.h"

namespace talveron::workflow {

void Service::launchRobotAgentDecision(const core::Context&, const store::Task&, const store::SubTask&,
                                       const store::RobotExecution&, const core::Json&) {}

void Service::resumeWaitingRobotDecision(const core::Context&, const store::Task&, const store::SubTask&,
                                         const store::RobotExecution&) {}

void Service::launchTaskRecovery(const core::Context&, const store::Task&, const store::SubTask&,
                                 const store::RobotExecution&) {}

}  // namespace talveron::workflow
