// The scheduling pass and the reaction to robots becoming available.
#include <utility>

#include "internal/store/assignment.h"
#include "internal/store/projects.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/service.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

// All three conditions must hold, so a project still in running mode is refused once it is
// archived or inactive.
bool Schedulable(const store::Project& project) {
  return project.is_active && !project.archived_at.has_value() && project.mode == store::kProjectModeRunning;
}

}  // namespace

// Gives up silently at the first check or read that fails. Tasks are prepared by jobs on the
// runner, so returning from here does not mean that any task has started.
void Service::Schedule(const core::Context& ctx, const std::string& user_id, const std::string& workflow_id) {
  if (deps_.executor == nullptr) return;
  // The workflow record alone: the pass runs after every task's end, and
  // the whole view of a large workflow is costly to read.
  auto current = workflows_.GetWorkflow(workflow_id);
  if (!current) return;
  const store::Workflow& workflow = *current;
  // A workflow confirmed at revision 3 but now at revision 4 starts nothing until both numbers
  // match again.
  if (workflow.status != store::kWorkStatusRunning || workflow.confirmed_revision != workflow.revision) return;
  auto project = projects_.GetProject(workflow.project_id);
  if (!project || !Schedulable(*project)) return;
  auto runnable = subtask_plans_.ListRunnableTasks(workflow_id);
  if (!runnable) return;

  for (const auto& task : *runnable) {
    // Checked before each task, so a binding that goes stale midway stops the remaining tasks;
    // those already handed to the runner are not recalled.
    if (!map_scopes_.ValidateWorkflowBinding(workflow)) {
      PauseForStaleMap(workflow, task);
      return;
    }
    // A refused reservation skips only this task; the others still get their turn.
    if (!claims_.Reserve(task.id)) continue;
    // The job may run after this pass has returned, so it holds its own copies of workflow and
    // task, and a context that the caller's cancellation does not reach.
    runner_->Go([this, ctx = core::Context::WithoutCancel(ctx), user_id, workflow, task] {
      prepareAndLaunchTask(ctx, user_id, workflow, task, std::nullopt);
    });
  }
}

void Service::PauseForStaleMap(const store::Workflow& workflow, const store::Task& task) {
  const std::string reason(kReasonMapGenerationChanged);
  // Each step is best effort: a record changed meanwhile keeps its change.
  (void)assignments_.SetPendingTaskReason(task.id, task.revision, reason, clock_.Now());
  // Read afresh because the pass holds an older copy: the current revision is used, and a workflow
  // that has left running in the meantime is not moved to paused.
  if (auto current = workflows_.GetWorkflow(workflow.id); current && current->status == store::kWorkStatusRunning) {
    (void)workflows_.TransitionWorkflowWithReason(current->id, current->revision, std::string(store::kWorkStatusPaused),
                                                  reason, clock_.Now());
  }
  events_.PublishCurrent(workflow.id, kEventWorkflowMapReferenceStale);
}

void Service::OnRobotAvailabilityChanged(const core::Context& ctx, const std::string& robot_id) {
  if (core::TrimSpace(robot_id).empty()) return;
  if (claims_.ShuttingDown()) return;
  auto workflows = workflows_.ListUnfinishedWorkflows();
  if (!workflows) return;
  for (const auto& workflow : *workflows) {
    if (workflow.status != store::kWorkStatusRunning) continue;
    auto view = workflows_.GetWorkflowView(workflow.id);
    if (!view) continue;
    bool waiting = false;
    for (const auto& task : view->tasks) {
      // One matching task is enough, since the pass looks at all runnable tasks of the workflow.
      // The robot's id plays no part in the match.
      if (task.status == store::kWorkStatusPending && task.required_role == "robot" &&
          task.waiting_reason == kReasonWaitingResource) {
        waiting = true;
        break;
      }
    }
    if (!waiting) continue;
    auto project = projects_.GetProject(workflow.project_id);
    if (!project) continue;
    // No user asked for this pass, so it runs under the project owner's id.
    Schedule(core::Context::WithoutCancel(ctx), project->owner_id, workflow.id);
  }
}

}  // namespace talveron::workflow
