/*
 * Wires the task runs together from the runtime and the store areas handed in, and holds back
 * their destruction until the summary runs have ended. The context and the run driver built here
 * are shared by the operations implemented elsewhere.
 */
#include "internal/agent/tasks/task_runs.h"

#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_context.h"
#include "pkg/core/task_group.h"

namespace talveron::agent::tasks {

// The members are initialised from deps_, not from the parameter, which has been moved from by
// then. The context must exist before the driver that refers to it, so keep their declaration
// order in the class. The pointers dereferenced here must not be null.
TaskRuns::TaskRuns(TaskRunsDeps deps)
    : deps_(std::move(deps)),
      runtime_(*deps_.runtime),
      workflows_(*deps_.store.workflows),
      runs_(*deps_.store.runs),
      conversations_(*deps_.store.conversations),
      projects_(*deps_.store.projects),
      interactions_(*deps_.store.interactions),
      assignments_(*deps_.store.assignments),
      robot_pilots_(*deps_.store.robot_pilots),
      robot_skill_packages_(*deps_.store.robot_skill_packages),
      robot_executions_(*deps_.store.robot_executions),
      clock_(runtime_.Clock()),
      context_(std::make_unique<TaskContext>(*deps_.store.contexts, clock_)),
      driver_(std::make_unique<RunDriver>(runtime_,
                                          RunDriver::StoreAreas{.runs = &runs_,
                                                                .conversations = &conversations_,
                                                                .projects = &projects_,
                                                                .interactions = &interactions_,
                                                                .session_settings = deps_.store.session_settings,
                                                                .workflows = &workflows_},
                                          *context_, clock_, deps_.logger)),
      summaries_(std::make_unique<core::TaskGroup>()) {}

// The wait comes before any member is destroyed, so a summary run still under way keeps its driver
// and context.
TaskRuns::~TaskRuns() { summaries_->Wait(); }

}  // namespace talveron::agent::tasks
