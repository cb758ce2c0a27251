// The choice behind a task assignment: a worker of the task's role, or for
// a robot task the agent of one available robot that the workflow's scope,
// the task's requirements and its required capabilities allow.
#pragma once

#include <vector>

#include "internal/agent/runtime/roster.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotPilots;
class TaskAssignments;
}  // namespace talveron::store

namespace talveron::agent::tasks {

// The first worker (by id) of the task's trimmed role that is not stopped;
// for the role "robot" ChooseRobotAssignment. The workflow's
// ErrTaskWaitingResource when nothing qualifies.
core::Result<workflow::TaskAssignment> ChooseTaskAssignment(store::TaskAssignments& assignments,
                                                            store::RobotPilots& pilots,
                                                            const std::vector<runtime::AgentInfo>& roster,
                                                            const store::Workflow& workflow, const store::Task& task);

// The robot agent "robot:<id>" of a qualifying robot: the task's assigned
// robot when it qualifies, else the first in listing order. The store's
// listing and reservation errors are returned unchanged.
core::Result<workflow::TaskAssignment> ChooseRobotAssignment(store::TaskAssignments& assignments,
                                                             store::RobotPilots& pilots,
                                                             const store::Workflow& workflow, const store::Task& task);

}  // namespace talveron::agent::tasks
