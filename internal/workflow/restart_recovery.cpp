// Start-up: the workflows a previous server process left unfinished are
// brought back to a state that says what is known about their work.
//
// Nothing of the old process survives: no run, no robot agent, no
// reservation. Running work is paused, "execution_state_unknown" where a
// robot execution may still be acting, "server_restarted" otherwise;
// stops under way are finished; a running workflow that lost nothing is
// scheduled again.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/workflows.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kRecoveredEvent = "workflow.recovered";

}  // namespace

core::Status Service::RecoverInterruptedWorkflows(core::Time now) {
  auto unfinished = workflows_.ListUnfinishedWorkflows();
  if (!unfinished) return core::Fail(unfinished.error());
  const std::string paused(store::kWorkStatusPaused);
  const std::string restarted(store::kReasonServerRestarted);
  const std::string unknown(robot_stop::kReasonStateUnknown);

  for (const auto& listed : *unfinished) {
    auto view = workflows_.GetWorkflowView(listed.id);
    if (!view) return core::Fail(view.error());
    const store::Workflow& workflow = view->workflow;
    std::optional<core::Error> failure;

    if (workflow.status == store::kWorkStatusStopping) {
      const core::Context background = core::Context::Background();
      if (auto stopped = stopWorkflowTasks(background, workflow.project_id, workflow.id); !stopped) {
        failure = stopped.error();
      } else if (auto converged = convergeStoppedWorkflow(background, workflow.id); !converged) {
        failure = converged.error();
      }
    } else if (workflow.status == store::kWorkStatusRunning || workflow.status == store::kWorkStatusPaused) {
      bool interrupted = false;
      std::set<std::string> unknown_tasks;
      for (store::SubTask subtask : view->subtasks) {
        if (subtask.status != store::kWorkStatusRunning) continue;
        interrupted = true;
        const bool robot = subtask.kind == store::kSubTaskKindRobotSkill;
        if (robot && subtask.execution_ref.empty()) {
          // The execution may have been stored before its subtask learned of it.
          if (auto found = robot_executions_.GetRobotExecutionBySubTask(subtask.id)) {
            if (auto linked = workflows_.AttachSubTaskExecution(subtask.id, subtask.revision, found->id, now)) {
              subtask = std::move(*linked);
            }
          }
        }
        const bool state_unknown = robot && !subtask.execution_ref.empty();
        if (state_unknown) unknown_tasks.insert(subtask.task_id);
        // A subtask changed meanwhile keeps its change.
        (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, paused, state_unknown ? unknown : restarted,
                                           subtask.result, now);
      }
      for (const auto& task : view->tasks) {
        if (task.status != store::kWorkStatusRunning) continue;
        interrupted = true;
        (void)workflows_.TransitionTask(task.id, task.revision, paused,
                                        unknown_tasks.contains(task.id) ? unknown : restarted, task.result_summary,
                                        task.evidence, now);
      }

      auto after = workflows_.GetWorkflowView(workflow.id);
      if (!after) return core::Fail(after.error());
      // Tasks waiting for the user's answer go on when it comes.
      bool paused_otherwise = false;
      bool any_unknown = false;
      for (const auto& task : after->tasks) {
        if (task.status != store::kWorkStatusPaused || task.waiting_reason == store::kReasonWaitingInput) continue;
        paused_otherwise = true;
        if (task.waiting_reason == robot_stop::kReasonStateUnknown) any_unknown = true;
      }

      // A workflow that was already paused keeps its own reason.
      if (workflow.status == store::kWorkStatusRunning) {
        if (interrupted || paused_otherwise || after->tasks.empty()) {
          int64_t revision = workflow.revision;
          if (auto current = workflows_.GetWorkflow(workflow.id)) revision = current->revision;
          if (auto moved = workflows_.TransitionWorkflowWithReason(workflow.id, revision, paused,
                                                                   any_unknown ? unknown : restarted, now);
              !moved) {
            failure = moved.error();
          }
        } else {
          auto project = projects_.GetProject(workflow.project_id);
          if (!project) return core::Fail(project.error());
          Schedule(core::Context::Background(), project->owner_id, workflow.id);
        }
      }
    }

    if (failure) return core::Fail(core::Error::Wrap("恢复 Workflow " + workflow.id + " 失败", *failure));
    events_.PublishCurrent(workflow.id, kRecoveredEvent);
  }
  return core::Ok();
}

}  // namespace talveron::workflow
