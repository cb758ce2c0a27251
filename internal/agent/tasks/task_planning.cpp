// Planning runs: a task broken down into subtasks by its assigned agent.
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

core::Result<std::vector<store::SubTaskDraft>> TaskRuns::PlanTask(const core::Context& ctx,
                                                                  const workflow::TaskPlanRequest& request) {
  auto result = PlanTaskWithResult(ctx, request);
  if (!result) return std::unexpected(result.error());
  return std::move(result->subtasks);
}

core::Result<workflow::TaskPlanResult> TaskRuns::PlanTaskWithResult(const core::Context&,
                                                                    const workflow::TaskPlanRequest&) {
  return std::unexpected(workflow::ErrPlannerUnavailable);
}

}  // namespace talveron::agent::tasks
