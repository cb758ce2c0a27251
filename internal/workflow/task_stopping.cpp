// The pending work of a workflow stopped after one of its tasks failed;
// running work goes on.
#include <string>

#include "internal/workflow/service.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kReasonWorkflowStopped = "workflow_stopped";

}  // namespace

// Works from the caller's view: each record pending there is moved with the revision it had there,
// so one changed meanwhile keeps its change.
void Service::stopPendingWork(const store::WorkflowView& view) {
  const std::string reason(kReasonWorkflowStopped);
  const std::string stopped(store::kWorkStatusStopped);
  for (const auto& subtask : view.subtasks) {
    if (subtask.status != store::kWorkStatusPending) continue;
    auto moved =
        workflows_.TransitionSubTask(subtask.id, subtask.revision, stopped, reason, core::Json(), clock_.Now());
    // Ends the whole pass: if the second of three pending subtasks fails, the first stays stopped,
    // while the third and the tasks are not touched. The caller gets no error.
    if (!moved) {
      deps_.logger.Warn("停止待执行 SubTask 失败", {{"subtask_id", subtask.id}, {"error", moved.error()}});
      return;
    }
  }
  // Reached only after each subtask pending in the view was stopped.
  for (const auto& task : view.tasks) {
    if (task.status != store::kWorkStatusPending) continue;
    auto moved = workflows_.TransitionTask(task.id, task.revision, stopped, reason, "", core::Json(), clock_.Now());
    if (!moved) {
      deps_.logger.Warn("停止待执行 Task 失败", {{"task_id", task.id}, {"error", moved.error()}});
      return;
    }
  }
}

}  // namespace talveron::workflow
