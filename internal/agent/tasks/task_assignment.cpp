// Choosing the agent (and robot) of a workflow task.
#include "internal/agent/runtime/service.h"
#include "internal/agent/tasks/assignment_choice.h"
#include "internal/agent/tasks/task_runs.h"

namespace talveron::agent::tasks {

// The context is not used. The team roster is listed anew at each call, so a choice is made from
// the roster as it stands then, along with the stored assignments and robot pilots.
core::Result<workflow::TaskAssignment> TaskRuns::ResolveTaskAssignment(const core::Context&,
                                                                       const workflow::TaskAssignmentRequest& request) {
  return ChooseTaskAssignment(assignments_, robot_pilots_, runtime_.TeamRoster().List(), request.workflow,
                              request.task);
}

}  // namespace talveron::agent::tasks
