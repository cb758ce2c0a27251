// Task pauses for the questions of task runs, and the continuation of a
// task once its question is answered or cancelled.
#include "internal/store/errors.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

core::Result<store::Task> Service::PauseTaskForInteraction(const std::string&, const std::string&,
                                                           const std::string&, const std::string&, int64_t) {
  return core::Fail(store::ErrInvalidState);
}

core::Status Service::ResumeTaskAfterInteractionFailure(const std::string&, const std::string&, const std::string&,
                                                        const std::string&, int64_t) {
  return core::Fail(store::ErrInvalidState);
}

core::Status Service::resumeTaskFromInteraction(const core::Context&, const std::string&,
                                                const store::Interaction&) {
  return core::Fail(store::ErrInvalidState);
}

core::Status Service::resumeTaskPlanningFromInteraction(const core::Context&, const std::string&,
                                                        const store::Interaction&, const store::Workflow&,
                                                        const store::Task&) {
  return core::Fail(store::ErrInvalidState);
}

}  // namespace talveron::workflow
