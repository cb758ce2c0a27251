// What one run of a task does, what follows every run, and how tasks and
// workflows fail or complete.
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

void Service::executeTask(const core::Context&, const std::string&, const std::optional<store::Interaction>&,
                          const store::Workflow&, const store::Task& task, const store::RunSession&) {
  claims_.Release(task.id);
}

core::Status Service::continueOrFinishTask(const core::Context&, const std::string&) { return {}; }

void Service::failTask(const std::string&, const core::Error&) {}

void Service::finishOrSchedule(const core::Context&, const std::string&, const std::string&) {}

void Service::resumeWorkflowTerminal(const core::Context&, const std::string&) {}

void Service::stopPendingWork(const store::WorkflowView&) {}

}  // namespace talveron::workflow
