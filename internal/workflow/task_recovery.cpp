// Task recovery after a failed robot execution that did not act
// physically: a recovery run revises the task's pending subtasks or fails
// the task.
//
// The task and its failed robot subtask carry the same paused reason while
// the recovery goes on: "robot_execution_failed" until a recovery starts,
// "recovery_running" while a run holds the task, "waiting_input" while its
// agent waits for the user and "recovery_exhausted" once a run failed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/store/assignment.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/agent_run_hand_off.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"
#include "internal/workflow/work_state.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {
// Its own namespace: the files of this library share translation units.
namespace task_recovery {

constexpr std::string_view kReasonRunning = "recovery_running";
constexpr std::string_view kReasonExhausted = "recovery_exhausted";
constexpr std::string_view kReasonWaitingInput = "waiting_input";
constexpr std::string_view kReasonSiblingStopped = "task_failed";
constexpr std::string_view kReasonTaskFailed = "robot_recovery_failed";

constexpr std::string_view kDecisionRevisePending = "revise_pending";
constexpr std::string_view kDecisionFailTask = "fail_task";

constexpr std::string_view kEventRevised = "task.recovery_revised";
constexpr std::string_view kEventTaskFailed = "task.failed";

constexpr std::string_view kDefaultFailedSummary = "Robot Skill 恢复预算已耗尽";

}  // namespace task_recovery
}  // namespace

void Service::launchTaskRecovery(const core::Context& ctx, const store::Task& task, const store::SubTask& subtask,
                                 const store::RobotExecution& execution) {
  auto* executor = dynamic_cast<TaskRecoveryExecutor*>(deps_.executor);
  if (executor == nullptr) return;

  auto current_task = workflows_.GetTask(task.id);
  if (!current_task) return;
  auto current_subtask = workflows_.GetSubTask(subtask.id);
  if (!current_subtask) return;
  auto current_execution = robot_executions_.GetRobotExecution(execution.id);
  if (!current_execution) return;
  if (!PausedWith(*current_task, robot_stop::kReasonFailed) ||
      !PausedWith(*current_subtask, robot_stop::kReasonFailed) || current_subtask->task_id != current_task->id ||
      current_subtask->execution_ref != current_execution->id || current_execution->status != store::kExecutionFailed) {
    return;
  }

  if (!claims_.Reserve(current_task->id)) return;
  auto running = assignments_.UpdatePausedRobotWaitReason(
      current_task->id, current_task->revision, current_subtask->id, current_subtask->revision,
      std::string(robot_stop::kReasonFailed), std::string(task_recovery::kReasonRunning), clock_.Now());
  if (!running) {
    claims_.Release(current_task->id);
    return;
  }
  launchReservedTaskRecovery(ctx, std::nullopt, *executor, running->task, running->subtask, *current_execution);
}

void Service::launchReservedTaskRecovery(const core::Context& ctx, const std::optional<store::Interaction>& answer,
                                         TaskRecoveryExecutor& executor, const store::Task& task,
                                         const store::SubTask& subtask, const store::RobotExecution& execution) {
  // The recovery outlives whatever asked for it; only the reservation's
  // release (a stop) cancels it.
  auto [recovery_ctx, cancel] = core::Context::WithCancel(core::Context::WithoutCancel(ctx));
  if (!claims_.BindCancel(task.id, std::move(cancel))) {
    claims_.Release(task.id);
    return;
  }

  recoveries_.Hold(task, subtask);
  runner_->Go([this, recovery_ctx, answer, executor = &executor, task, subtask, execution] {
    // What follows the recovery: the task let go, and whatever the
    // decision asks for.
    auto finish = [this, task](bool revised, const std::optional<std::string>& asked_by,
                               std::optional<KeptResults::Recovery> kept) {
      recoveries_.Drop(task.id);
      claims_.Release(task.id);
      // The user may have answered before the recovery let go of the task.
      if (asked_by) ContinueEarlyAnswer(core::Context::Background(), *asked_by, task.id);
      // The replacements start on a run of their own; an error leaves the
      // workflow as it is until its next event.
      if (revised) (void)continueOrFinishTask(core::Context::Background(), task.id);
      if (kept) KeepTaskRecovery(task.id, std::move(*kept));
    };

    auto workflow = workflows_.GetWorkflow(task.workflow_id);
    if (!workflow || execution.status != store::kExecutionFailed) return finish(false, std::nullopt, std::nullopt);
    auto project = projects_.GetProject(workflow->project_id);
    if (!project) return finish(false, std::nullopt, std::nullopt);
    auto conversation = conversations_.GetChatSession(workflow->conversation_id);
    if (!conversation) return finish(false, std::nullopt, std::nullopt);

    TaskRecoveryRequest request{.user_id = project->owner_id,
                                .project = std::move(*project),
                                .conversation = std::move(*conversation),
                                .workflow = std::move(*workflow),
                                .task = task,
                                .subtask = subtask,
                                .execution = execution,
                                .answer = answer};
    auto decided = [this, recovery_ctx, task, subtask, execution, user_id = request.user_id,
                    finish](core::Result<TaskRecoveryDecision> decision) {
      std::optional<KeptResults::Recovery> kept;
      // Set when the recovery agent asked the user: the project's owner.
      std::optional<std::string> asked_by;
      // Whether the task was revised and runs on with its replacements.
      auto recovered = [&]() -> bool {
        if (!decision) {
          const core::Error& err = decision.error();
          // A stop cancels the run; a question to the user moved the
          // reasons to "waiting_input" already.
          if (recovery_ctx.Done() || core::Is(err, core::ErrCanceled) || core::Is(err, ErrTaskWaitingInput)) {
            if (!recovery_ctx.Done() && core::Is(err, ErrTaskWaitingInput)) asked_by = user_id;
            return false;
          }
          deps_.logger.Warn("task recovery failed", {{"task_id", task.id}, {"error", err}});
          auto current_task = workflows_.GetTask(task.id);
          auto current_subtask = workflows_.GetSubTask(subtask.id);
          if (current_task && current_subtask && PausedWith(*current_task, task_recovery::kReasonRunning) &&
              PausedWith(*current_subtask, task_recovery::kReasonRunning)) {
            // Whatever changed the records meanwhile decides their reasons.
            (void)assignments_.UpdatePausedRobotWaitReason(
                current_task->id, current_task->revision, current_subtask->id, current_subtask->revision,
                std::string(task_recovery::kReasonRunning), std::string(task_recovery::kReasonExhausted), clock_.Now());
          }
          events_.AppendMilestone(task.workflow_id, task.id, subtask.id, "task_recovery_failed",
                                  std::string(store::kWorkStatusPaused));
          return false;
        }

        if (recovery_ctx.Done()) return false;
        // The records as the run holds them now: a question of its own that
        // could not be asked moved the task without taking it from the run.
        const HeldRecoveries::Held held = recoveries_.Current(task.id).value_or(HeldRecoveries::Held{task, subtask});
        auto waiting = FailedRecoveryWaitingIn(held.task, held.subtask, execution);
        // The user's pause keeps the decision for the resume.
        if (waiting && WorkflowPausedByUser(*waiting)) {
          kept = KeptResults::Recovery{held.task, held.subtask, execution, std::move(*decision)};
          return false;
        }
        if (!waiting || waiting->status != store::kWorkStatusRunning) return false;
        return ApplyTaskRecoveryDecision(held.task, held.subtask, std::move(*decision));
      };
      const bool revised = recovered();
      finish(revised, asked_by, std::move(kept));
    };

    // A recovery run the executor starts holds no thread: what follows it
    // is a job of the runner (agent_run_hand_off.h).
    if (auto* starter = dynamic_cast<TaskRecoveryStarter*>(executor)) {
      AgentRunHandOff<TaskRecoveryDecision>::Start(
          *runner_,
          [starter, &recovery_ctx, &request](TaskRecoveryDone done) {
            starter->StartRecoverTask(recovery_ctx, request, std::move(done));
          },
          std::move(decided));
      return;
    }
    decided(executor->RecoverTask(recovery_ctx, request));
  });
}

bool Service::ApplyTaskRecoveryDecision(const store::Task& task, const store::SubTask& subtask,
                                        TaskRecoveryDecision decision) {
  if (decision.decision == task_recovery::kDecisionFailTask) {
    failPausedTask(task.id, subtask.id, decision.summary);
    return false;
  }
  if (decision.decision == task_recovery::kDecisionRevisePending) {
    auto revised = subtask_plans_.ApplyFailedRobotRecovery(task.id, task.revision, subtask.id,
                                                           std::move(decision.replacements), clock_.Now());
    if (!revised) return false;
    events_.PublishCurrent(task.workflow_id, task_recovery::kEventRevised);
    events_.AppendMilestone(task.workflow_id, task.id, subtask.id, "task_recovery_revised", revised->task.status);
    return true;
  }
  // An answer the workflow cannot act on leaves the task where it is.
  events_.AppendMilestone(task.workflow_id, task.id, subtask.id, "task_recovery_waiting",
                          std::string(store::kWorkStatusPaused));
  return false;
}

void Service::KeepTaskRecovery(const std::string& task_id, KeptResults::Recovery kept) {
  const std::string workflow_id = kept.task.workflow_id;
  kept_.KeepRecovery(task_id, std::move(kept));
  // A resume that ran meanwhile found nothing kept: the decision applies now.
  auto workflow = workflows_.GetWorkflow(workflow_id);
  if (!workflow || workflow->status != store::kWorkStatusRunning) return;
  auto mine = kept_.TakeRecovery(task_id);
  // Taken by the resume, or the task is held by newer work.
  if (!mine || !claims_.Reserve(task_id)) return;
  const std::optional<bool> revised = ApplyKeptTaskRecovery(*mine);
  claims_.Release(task_id);
  if (revised.value_or(false)) (void)continueOrFinishTask(core::Context::Background(), task_id);
}

std::optional<bool> Service::ApplyKeptTaskRecovery(const KeptResults::Recovery& kept) {
  if (!failedRecoveryStillCurrent(kept.task, kept.subtask, kept.execution)) return std::nullopt;
  // Held back over a pause, the decision also needs its subtask unchanged.
  auto subtask = workflows_.GetSubTask(kept.subtask.id);
  if (!subtask || subtask->revision != kept.subtask.revision) return std::nullopt;
  return ApplyTaskRecoveryDecision(kept.task, kept.subtask, kept.decision);
}

core::Status Service::resumeTaskRecoveryFromInteraction(const core::Context& ctx, const store::Interaction& answer,
                                                        const store::Task& task) {
  auto* executor = dynamic_cast<TaskRecoveryExecutor*>(deps_.executor);
  if (executor == nullptr) return core::Fail(ErrExecutorUnavailable);

  auto subtasks = workflows_.ListSubTasks(task.id);
  if (!subtasks) return core::Fail(subtasks.error());
  const store::SubTask* waiting = nullptr;
  store::RobotExecution execution;
  int candidates = 0;
  for (const auto& subtask : *subtasks) {
    if (!PausedWith(subtask, task_recovery::kReasonWaitingInput) || subtask.kind != store::kSubTaskKindRobotSkill ||
        subtask.execution_ref.empty()) {
      continue;
    }
    auto found = robot_executions_.GetRobotExecution(subtask.execution_ref);
    if (!found || found->status != store::kExecutionFailed) continue;
    ++candidates;
    waiting = &subtask;
    execution = std::move(*found);
  }
  if (candidates != 1) {
    return core::Fail(core::Error::Wrap(
        candidates == 0 ? "Task 没有等待恢复答复的失败 Robot Skill" : "Task 有多个等待恢复答复的失败 Robot Skill",
        store::ErrInvalidState));
  }

  if (!claims_.Reserve(task.id)) return core::Fail(ErrTaskBusy);
  auto running = assignments_.UpdatePausedRobotWaitReason(task.id, task.revision, waiting->id, waiting->revision,
                                                          std::string(task_recovery::kReasonWaitingInput),
                                                          std::string(task_recovery::kReasonRunning), clock_.Now());
  if (!running) {
    claims_.Release(task.id);
    return core::Fail(running.error());
  }
  launchReservedTaskRecovery(ctx, answer, *executor, running->task, running->subtask, execution);
  return core::Ok();
}

bool Service::failedRecoveryStillCurrent(const store::Task& task, const store::SubTask& subtask,
                                         const store::RobotExecution& execution) {
  auto workflow = FailedRecoveryWaitingIn(task, subtask, execution);
  return workflow && workflow->status == store::kWorkStatusRunning;
}

std::optional<store::Workflow> Service::FailedRecoveryWaitingIn(const store::Task& task, const store::SubTask& subtask,
                                                                const store::RobotExecution& execution) {
  // The user's pause and resume change only the workflow's record: a task
  // or subtask whose revision moved was changed by other work.
  auto current_task = workflows_.GetTask(task.id);
  if (!current_task) return std::nullopt;
  auto current_subtask = workflows_.GetSubTask(subtask.id);
  if (!current_subtask) return std::nullopt;
  auto current_execution = robot_executions_.GetRobotExecution(execution.id);
  if (!current_execution) return std::nullopt;
  auto workflow = workflows_.GetWorkflow(current_task->workflow_id);
  if (!workflow) return std::nullopt;
  if (!PausedWith(*current_task, task_recovery::kReasonRunning) || current_task->revision != task.revision ||
      !PausedWith(*current_subtask, task_recovery::kReasonRunning) ||
      current_subtask->execution_ref != current_execution->id || current_execution->status != store::kExecutionFailed) {
    return std::nullopt;
  }
  return std::move(*workflow);
}

void Service::failPausedTask(const std::string& task_id, const std::string& failed_subtask_id,
                             const std::string& summary) {
  auto task = workflows_.GetTask(task_id);
  if (!task || task->status != store::kWorkStatusPaused) return;

  // The subtasks follow as far as they can: one changed meanwhile keeps
  // its change.
  if (auto failed = workflows_.GetSubTask(failed_subtask_id); failed && failed->status == store::kWorkStatusPaused) {
    (void)workflows_.TransitionSubTask(failed->id, failed->revision, std::string(store::kWorkStatusFailed),
                                       std::string(task_recovery::kReasonExhausted), failed->result, clock_.Now());
  }
  if (auto subtasks = workflows_.ListSubTasks(task_id); subtasks) {
    for (const auto& subtask : *subtasks) {
      if (subtask.status != store::kWorkStatusPending) continue;
      (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusStopped),
                                         std::string(task_recovery::kReasonSiblingStopped), core::Json(), clock_.Now());
    }
  }

  auto current = workflows_.GetTask(task_id);
  if (!current || current->status != store::kWorkStatusPaused) return;
  const std::string result_summary =
      core::TrimSpace(summary).empty() ? std::string(task_recovery::kDefaultFailedSummary) : summary;
  auto failed_task = workflows_.TransitionTask(current->id, current->revision, std::string(store::kWorkStatusFailed),
                                               std::string(task_recovery::kReasonTaskFailed), result_summary,
                                               core::Json(), clock_.Now());
  if (!failed_task) return;
  events_.PublishCurrent(current->workflow_id, task_recovery::kEventTaskFailed);
  events_.AppendMilestone(current->workflow_id, current->id, failed_subtask_id, "task_failed",
                          std::string(store::kWorkStatusFailed));
  claims_.ReleaseResources(current->id);

  auto workflow = workflows_.GetWorkflow(current->workflow_id);
  if (!workflow) return;
  auto project = projects_.GetProject(workflow->project_id);
  if (!project) return;
  finishOrSchedule(core::Context::Background(), project->owner_id, workflow->id);
}

}  // namespace talveron::workflow
