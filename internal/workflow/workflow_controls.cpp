// The user's pause, resume and decision retry of a workflow.
#include "internal/store/errors.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

core::Result<store::WorkflowView> Service::PauseWorkflow(const core::Context&, const std::string&,
                                                         const std::string&, const std::string&, int64_t) {
  return core::Fail(store::ErrInvalidState);
}

core::Result<store::WorkflowView> Service::ResumeWorkflow(const core::Context&, const std::string&,
                                                          const std::string&, const std::string&, int64_t) {
  return core::Fail(store::ErrInvalidState);
}

core::Result<store::WorkflowView> Service::RetryRobotAgentDecision(const core::Context&, const std::string&,
                                                                   const std::string&, const std::string&, int64_t) {
  return core::Fail(store::ErrInvalidState);
}

core::Status Service::resumePausedTasks(const core::Context&, const std::string&, const std::string&) {
  return core::Fail(store::ErrInvalidState);
}

core::Result<Service::DecisionRetryTarget> Service::robotDecisionRetryTarget(const store::WorkflowView&) {
  return core::Fail(store::ErrInvalidState);
}

core::Status Service::validateExplicitWorkflowResume(const store::WorkflowView&) {
  return core::Fail(store::ErrInvalidState);
}

}  // namespace talveron::workflow
