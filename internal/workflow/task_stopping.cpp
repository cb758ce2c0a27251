// The parts of stopping that task execution and completion rely on: pending
// work cancelled after a task failed, the subtasks of a stopped task, and
// the end of a stopping workflow.
#include <string>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/workflow/service.h"
#include "internal/workflow/stop_moves.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kEventWorkflowStopped = "workflow.stopped";
constexpr std::string_view kReasonWorkflowStopped = "workflow_stopped";

bool KeepsWorkflowFromStopping(const store::Task& task) {
  return task.status == store::kWorkStatusRunning || task.status == store::kWorkStatusStopping ||
         task.status == store::kWorkStatusPaused;
}

core::Status StopSubTasksWithoutExecution(store::Store& store, const core::Clock& clock, const store::Task& task) {
  auto subtasks = store::Workflows(store).ListSubTasks(task.id);
  if (!subtasks) return core::Fail(subtasks.error());
  for (const auto& subtask : *subtasks) {
    // A subtask carried by a robot execution is stopped only on evidence
    // that the robot is safe, which its execution has to give; it is left
    // as it is here.
    if (!subtask.execution_ref.empty()) continue;
    auto moved = MoveSubTaskTowardStop(store, clock, subtask);
    if (!moved) return core::Fail(moved.error());
    if (moved->status != store::kWorkStatusStopping) continue;
    auto stopped =
        store::Workflows(store).TransitionSubTask(moved->id, moved->revision, std::string(store::kWorkStatusStopped),
                                                  std::string(kReasonTaskStopped), core::Json(), clock.Now());
    // A conflict means someone else settled it meanwhile.
    if (!stopped && !core::Is(stopped.error(), store::ErrRevisionConflict)) return core::Fail(stopped.error());
  }
  return core::Ok();
}

}  // namespace

void Service::stopPendingWork(const store::WorkflowView& view) {
  const std::string reason(kReasonWorkflowStopped);
  const std::string stopped(store::kWorkStatusStopped);
  for (const auto& subtask : view.subtasks) {
    if (subtask.status != store::kWorkStatusPending) continue;
    auto moved = store::Workflows(store_).TransitionSubTask(subtask.id, subtask.revision, stopped, reason, core::Json(),
                                                            clock_.Now());
    if (!moved) {
      deps_.logger.Warn("停止待执行 SubTask 失败", {{"subtask_id", subtask.id}, {"error", moved.error()}});
      return;
    }
  }
  for (const auto& task : view.tasks) {
    if (task.status != store::kWorkStatusPending) continue;
    auto moved = store::Workflows(store_).TransitionTask(task.id, task.revision, stopped, reason, "", core::Json(),
                                                         clock_.Now());
    if (!moved) {
      deps_.logger.Warn("停止待执行 Task 失败", {{"task_id", task.id}, {"error", moved.error()}});
      return;
    }
  }
}

void Service::stopTaskSubTasks(const core::Context& /*ctx*/, const std::string& /*project_id*/,
                               const store::Task& task) {
  if (auto stopped = StopSubTasksWithoutExecution(store_, clock_, task); !stopped) {
    deps_.logger.Warn("停止 Task 的 SubTask 失败", {{"task_id", task.id}, {"error", stopped.error()}});
  }
}

void Service::convergeStoppedWorkflow(const core::Context& /*ctx*/, const std::string& workflow_id) {
  auto view = store::Workflows(store_).GetWorkflowView(workflow_id);
  if (!view || view->workflow.status != store::kWorkStatusStopping) return;
  for (const auto& task : view->tasks) {
    if (KeepsWorkflowFromStopping(task)) return;
    claims_.ReleaseResources(task.id);
  }
  const store::Workflow& workflow = view->workflow;
  auto stopped = store::Workflows(store_).TransitionWorkflowWithReason(
      workflow.id, workflow.revision, std::string(store::kWorkStatusStopped), workflow.reason, clock_.Now());
  if (!stopped) {
    deps_.logger.Warn("Workflow 停止收敛失败", {{"workflow_id", workflow.id}, {"error", stopped.error()}});
    return;
  }
  events_.PublishCurrent(workflow.id, kEventWorkflowStopped);
}

}  // namespace talveron::workflow
