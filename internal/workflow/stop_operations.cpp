// The user's stop of a workflow and an operator's confirmation that its
// robots are physically safe.
#include <string>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::workflow {

namespace {

// A robot subtask of the view whose execution an operator may confirm.
struct ConfirmationTarget {
  store::Task task;
  store::SubTask subtask;
};

std::vector<ConfirmationTarget> ConfirmationTargets(const store::WorkflowView& view) {
  std::vector<ConfirmationTarget> targets;
  for (const auto& subtask : view.subtasks) {
    if (subtask.kind != store::kSubTaskKindRobotSkill || subtask.execution_ref.empty() ||
        store::IsTerminalWorkStatus(subtask.status)) {
      continue;
    }
    for (const auto& task : view.tasks) {
      if (task.id == subtask.task_id) {
        targets.push_back({task, subtask});
        break;
      }
    }
  }
  return targets;
}

// The record the robot service checks a stored execution against, and
// uses itself when it has none.
store::RobotExecution ConfirmationRecord(const std::string& project_id, const std::string& workflow_id,
                                         const ConfirmationTarget& target) {
  store::RobotExecution record;
  record.id = target.subtask.execution_ref;
  record.project_id = project_id;
  record.workflow_id = workflow_id;
  record.task_id = target.task.id;
  record.subtask_id = target.subtask.id;
  record.robot_id = target.task.assigned_robot_id;
  record.skill_name = "unknown";
  record.skill_version = "unknown";
  record.status = "interrupted";
  record.input = core::Json::object();
  return record;
}

}  // namespace

core::Result<store::WorkflowView> Service::StopWorkflow(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision) {
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  const store::Workflow& workflow = owned->view.workflow;
  if (workflow.status == store::kWorkStatusStopped) return std::move(owned->view);
  if (workflow.status != store::kWorkStatusRunning && workflow.status != store::kWorkStatusPaused &&
      workflow.status != store::kWorkStatusStopping) {
    return core::Fail(store::ErrInvalidState);
  }
  // A workflow already stopping runs the procedure again, whatever
  // revision the client saw.
  if (workflow.status != store::kWorkStatusStopping) {
    if (workflow.revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
    auto moved =
        workflows_.TransitionWorkflowWithReason(workflow.id, workflow.revision, std::string(store::kWorkStatusStopping),
                                                std::string(robot_stop::kReasonUserStopped), clock_.Now());
    if (!moved) return core::Fail(moved.error());
  }
  // Results kept for a resume have nothing left to go to.
  kept_.DiscardWorkflow(workflow_id);
  if (auto stopped = stopWorkflowTasks(ctx, project_id, workflow_id); !stopped) return core::Fail(stopped.error());
  // Tasks still settling converge the workflow when they do.
  (void)convergeStoppedWorkflow(ctx, workflow_id);
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (view) events_.PublishView("workflow.stopping", *view);
  return view;
}

core::Result<store::WorkflowView> Service::ConfirmWorkflowStop(const core::Context& ctx, const std::string& user_id,
                                                               const std::string& project_id,
                                                               const std::string& workflow_id,
                                                               int64_t expected_revision, bool physical_state_confirmed,
                                                               const std::string& reason) {
  // Trimmed as the route trims it: a reason of blanks alone, ideographic
  // spaces included, says nothing.
  const std::string trimmed(core::TrimUnicodeSpace(reason));
  if (!physical_state_confirmed || trimmed.empty()) return core::Fail(store::ErrInvalidState);
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  const store::Workflow& workflow = owned->view.workflow;
  if (workflow.status == store::kWorkStatusStopped && workflow.reason == robot_stop::kReasonOperatorConfirmed) {
    return std::move(owned->view);
  }
  if (workflow.revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
  const bool paused_unknown =
      workflow.status == store::kWorkStatusPaused && workflow.reason == robot_stop::kReasonStateUnknown;
  if (workflow.status != store::kWorkStatusStopping && !paused_unknown) return core::Fail(store::ErrInvalidState);
  if (deps_.robot_stop == nullptr) return core::Fail(ErrExecutorUnavailable);

  auto targets = ConfirmationTargets(owned->view);
  const std::string stopping(store::kWorkStatusStopping);
  const std::string confirmed(robot_stop::kReasonOperatorConfirmed);
  if (paused_unknown) {
    auto moved =
        workflows_.TransitionWorkflowWithReason(workflow.id, workflow.revision, stopping, confirmed, clock_.Now());
    if (!moved) return core::Fail(moved.error());
  }
  // Each confirmation comes back as an execution change before the call
  // returns and settles its subtask there.
  for (const auto& target : targets) {
    auto result = deps_.robot_stop->ConfirmOperatorStop(ctx, ConfirmationRecord(project_id, workflow_id, target),
                                                        user_id, trimmed);
    if (result.error) return core::Fail(*result.error);
  }

  auto current = workflows_.GetWorkflow(workflow_id);
  if (!current) return core::Fail(current.error());
  if (current->status == store::kWorkStatusPaused) {
    // A reaction paused it again: the operator's word still stands.
    auto moved =
        workflows_.TransitionWorkflowWithReason(current->id, current->revision, stopping, confirmed, clock_.Now());
    if (!moved) return core::Fail(moved.error());
    current = std::move(moved);
  }
  if (current->status == store::kWorkStatusStopping) {
    if (auto stopped = stopWorkflowTasks(ctx, project_id, workflow_id); !stopped) return core::Fail(stopped.error());
    if (auto converged = convergeStoppedWorkflow(ctx, workflow_id); !converged) {
      return core::Fail(converged.error());
    }
  }
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (view) events_.PublishView("workflow.stop_confirmed_by_operator", *view);
  return view;
}

}  // namespace talveron::workflow
