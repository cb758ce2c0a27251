// The leader's summary of an ended workflow.
#include "internal/agent/tasks/task_runs.h"

namespace talveron::agent::tasks {

core::Status TaskRuns::ResumeWorkflowTerminal(const core::Context&, const store::WorkflowView&) { return {}; }

}  // namespace talveron::agent::tasks
