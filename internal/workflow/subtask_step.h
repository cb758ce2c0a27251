// One subtask of a running task carried out in a task-execution run: the
// first runnable subtask is started and handed to the task executor. An
// agent step is completed with the executor's result; a robot skill is
// linked to the robot execution that its agent started and stays running
// until that execution settles it.
#pragma once

#include <optional>

#include "internal/workflow/collaborators.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotExecutions;
class SubTaskPlans;
class Workflows;
}  // namespace talveron::store

namespace talveron::workflow {

class WorkflowEvents;

struct SubTaskOutcome {
  std::optional<core::Error> error;  // the execution error, if any
  TaskResult result;                 // the executor's result
  bool robot_execution_started = false;
};

class SubTaskStep {
 public:
  // executor may be null: a started subtask then fails with
  // ErrExecutorUnavailable. Everything given must outlive the step.
  SubTaskStep(store::Workflows& workflows, store::SubTaskPlans& plans, store::RobotExecutions& executions,
              TaskExecutor* executor, const WorkflowEvents& events, const core::Clock& clock)
      : workflows_(workflows),
        plans_(plans),
        executions_(executions),
        executor_(executor),
        events_(events),
        clock_(clock) {}

  // Carries out the task's first runnable subtask; execution holds all but
  // the subtask, which is set here. Without a runnable subtask nothing is
  // done and the outcome is empty.
  SubTaskOutcome Run(const core::Context& ctx, TaskExecution execution);

 private:
  core::Result<TaskResult> execute(const core::Context& ctx, const TaskExecution& execution);
  SubTaskOutcome RunRobotSkill(const core::Context& ctx, const TaskExecution& execution);
  SubTaskOutcome RunAgentStep(const core::Context& ctx, const TaskExecution& execution);

  store::Workflows& workflows_;
  store::SubTaskPlans& plans_;
  store::RobotExecutions& executions_;
  TaskExecutor* executor_;
  const WorkflowEvents& events_;
  const core::Clock& clock_;
};

}  // namespace talveron::workflow
