// The user's pause, resume and decision retry of a workflow.
//
// A pause only stops the start of new tasks: work under way goes on, and
// what it leaves for a running workflow is taken up again on resume.
// Answers to the questions of its tasks stay queued while the workflow is
// paused, decisions and recovery results that came back during the user's
// pause are kept and applied where their work still waits for them (else
// asked for again), and tasks a restart interrupted get a new run.
//
// A user's pause over a failed robot decision composes with its retry: the
// resume ends the user's pause and leaves the workflow paused by the failed
// decision, which the retry then takes up.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/robot_executions.h"
#include "internal/store/subtask_plans.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_rules.h"
#include "internal/workflow/service.h"
#include "internal/workflow/work_state.h"

namespace talveron::workflow {
// Named apart: the package is built as one unit.
namespace controls_detail {
namespace {

constexpr std::string_view kUserPausedReason = "user_paused";
constexpr std::string_view kResumeFailedReason = "resume_failed";
constexpr std::string_view kDecisionFailedReason = "robot_agent_decision_failed";
constexpr std::string_view kRecoveryRunningReason = "recovery_running";
// A task whose run could not start waits paused until it is resumed.
constexpr std::string_view kRunStartFailedReason = "run_start_failed";

constexpr std::string_view kPausedEvent = "workflow.paused";
constexpr std::string_view kResumedEvent = "workflow.resumed";
constexpr std::string_view kDecisionRetriedEvent = "workflow.robot_decision_retried";

// Tasks that a resume starts again with a new run: interrupted by a
// restart, or never started because their run could not.
bool RelaunchedOnResume(const store::Task& task) {
  return task.status == store::kWorkStatusPaused &&
         (task.waiting_reason == store::kReasonServerRestarted || task.waiting_reason == kRunStartFailedReason);
}

// A paused subtask a new run of its task may take up: an interrupted step
// with no robot execution behind it.
bool RestartableOnResume(const store::SubTask& subtask) {
  return PausedWith(subtask, store::kReasonServerRestarted) && subtask.execution_ref.empty();
}

// Whether a paused task keeps the workflow from running again. Tasks
// paused for what would have paused a running workflow too (a robot in an
// unknown state, a failed decision) need their own way out; tasks waiting
// for the user or for their recovery go on by themselves once the workflow
// runs.
bool BlocksUserResume(const store::WorkflowView& view, const store::Task& task) {
  if (task.status != store::kWorkStatusPaused) return false;
  if (task.waiting_reason == robot_stop::kReasonStateUnknown || task.waiting_reason == kDecisionFailedReason) {
    return true;
  }
  if (!RelaunchedOnResume(task)) return false;
  for (const auto& subtask : view.subtasks) {
    if (subtask.task_id == task.id && subtask.status == store::kWorkStatusPaused && !RestartableOnResume(subtask)) {
      return true;
    }
  }
  return false;
}

// A user's pause over tasks of which only failed robot decisions keep the
// workflow from running: its resume leaves the workflow paused by the
// failed decision, which the user retries next.
bool OnlyFailedDecisionsBlockUserResume(const store::WorkflowView& view) {
  if (view.workflow.status != store::kWorkStatusPaused || view.workflow.reason != kUserPausedReason) return false;
  bool failed_decision = false;
  for (const auto& task : view.tasks) {
    if (!BlocksUserResume(view, task)) continue;
    if (task.waiting_reason != kDecisionFailedReason) return false;
    failed_decision = true;
  }
  return failed_decision;
}

bool PredecessorsCompleted(const store::WorkflowView& view, const std::set<std::string>& completed,
                           const std::string& task_id) {
  for (const auto& dependency : view.dependencies) {
    if (dependency.task_id == task_id && !completed.contains(dependency.depends_on_task_id)) return false;
  }
  return true;
}

}  // namespace
}  // namespace controls_detail

using namespace controls_detail;  // NOLINT(google-build-using-namespace): this file's own helpers

core::Result<store::WorkflowView> Service::PauseWorkflow(const core::Context&, const std::string& user_id,
                                                         const std::string& project_id, const std::string& workflow_id,
                                                         int64_t expected_revision) {
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  auto moved =
      workflows_.TransitionWorkflowWithReason(workflow_id, expected_revision, std::string(store::kWorkStatusPaused),
                                              std::string(kUserPausedReason), clock_.Now());
  if (!moved) return core::Fail(moved.error());
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (view) events_.PublishView(kPausedEvent, *view);
  return view;
}

core::Result<store::WorkflowView> Service::ResumeWorkflow(const core::Context& ctx, const std::string& user_id,
                                                          const std::string& project_id, const std::string& workflow_id,
                                                          int64_t expected_revision) {
  if (deps_.executor == nullptr) return core::Fail(ErrExecutorUnavailable);
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  const store::Workflow& workflow = owned->view.workflow;
  if (workflow.revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
  if (OnlyFailedDecisionsBlockUserResume(owned->view)) {
    // The user's pause ends; the failed decision's pause stands, for its retry.
    auto moved =
        workflows_.RepauseWorkflow(workflow_id, expected_revision, std::string(kDecisionFailedReason), clock_.Now());
    if (!moved) return core::Fail(moved.error());
    auto view = workflows_.GetWorkflowView(workflow_id);
    if (view) events_.PublishView(kPausedEvent, *view);
    return view;
  }
  if (auto allowed = validateExplicitWorkflowResume(owned->view); !allowed) return core::Fail(allowed.error());
  if (auto bound = map_scopes_.ValidateWorkflowBinding(workflow); !bound) return core::Fail(bound.error());
  auto moved = workflows_.TransitionWorkflowWithReason(workflow_id, expected_revision,
                                                       std::string(store::kWorkStatusRunning), "", clock_.Now());
  if (!moved) return core::Fail(moved.error());

  if (auto resumed = resumePausedTasks(ctx, user_id, workflow_id); !resumed) {
    // What was resumed stays so; the workflow waits for a stop.
    if (auto current = workflows_.GetWorkflow(workflow_id); current && current->status == store::kWorkStatusRunning) {
      (void)workflows_.TransitionWorkflowWithReason(workflow_id, current->revision,
                                                    std::string(store::kWorkStatusPaused),
                                                    std::string(kResumeFailedReason), clock_.Now());
    }
    return core::Fail(resumed.error());
  }

  TakeUpPausedWork(ctx, workflow_id);

  // Tasks may have ended during the pause: the workflow settles, or its
  // runnable tasks start.
  finishOrSchedule(ctx, user_id, workflow_id);
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (view) events_.PublishView(kResumedEvent, *view);
  return view;
}

void Service::TakeUpPausedWork(const core::Context& ctx, const std::string& workflow_id) {
  const core::Context detached = core::Context::WithoutCancel(ctx);
  // Answers given while the workflow was paused waited in the queue of
  // unhandled answers; they continue their tasks now. One that still
  // cannot keeps its handling error and stays queued for the next start.
  auto queued = interactions_.ListUnhandledAnsweredInteractions();
  if (!queued) {
    deps_.logger.Warn("读取待处理的 Interaction 失败", {{"workflow_id", workflow_id}, {"error", queued.error()}});
  } else {
    for (const auto& interaction : *queued) {
      if (interaction.workflow_id != workflow_id) continue;
      if (auto routed = RouteInteractionAnswer(detached, interaction); !routed) {
        // Kept again: the workflow is paused by its user once more.
        if (core::Is(routed.error(), interaction::ErrAnswerKept)) continue;
        (void)interactions_.RecordInteractionHandlingError(interaction.id, routed.error().Message());
        deps_.logger.Warn("Interaction 的继续仍不可用",
                          {{"interaction_id", interaction.id}, {"error", routed.error()}});
        continue;
      }
      // Routed twice at the same time, the other routing marked it first.
      (void)interactions_.MarkInteractionHandled(interaction.id, clock_.Now(), "");
    }
  }

  // Decisions and recovery results that arrived during the pause were kept:
  // each goes where its work still waits for it, else it is dropped. The
  // work that got none (or lost its kept one) asks for it again, unless
  // another attempt holds its task (and so still carries it).
  auto current = workflows_.GetWorkflowView(workflow_id);
  if (!current) return;
  auto* decider = dynamic_cast<RobotAgentDecisionExecutor*>(deps_.executor);
  auto* recoverer = dynamic_cast<TaskRecoveryExecutor*>(deps_.executor);
  for (const auto& task : current->tasks) {
    const std::optional<KeptResults::Decision> kept_decision = kept_.TakeDecision(task.id);
    const std::optional<KeptResults::Recovery> kept_recovery = kept_.TakeRecovery(task.id);
    const bool can_decide =
        task.status == store::kWorkStatusRunning && decider != nullptr && deps_.robot_reply != nullptr;
    const bool can_recover = PausedWith(task, kRecoveryRunningReason) && recoverer != nullptr;
    if (!can_decide && !can_recover) continue;
    for (const auto& subtask : current->subtasks) {
      if (subtask.task_id != task.id || subtask.kind != store::kSubTaskKindRobotSkill ||
          subtask.execution_ref.empty()) {
        continue;
      }
      const bool waiting_decision = can_decide && subtask.status == store::kWorkStatusRunning;
      const bool waiting_recovery = can_recover && PausedWith(subtask, kRecoveryRunningReason);
      if (!waiting_decision && !waiting_recovery) continue;
      auto execution = robot_executions_.GetRobotExecution(subtask.execution_ref);
      if (!execution) continue;
      if (waiting_decision && execution->status == store::kExecutionWaitingAgent) {
        if (!claims_.Reserve(task.id)) continue;
        if (kept_decision && SendKeptRobotDecision(task.id, *kept_decision)) {
          claims_.Release(task.id);
          break;
        }
        auto request = latestRobotAgentRequest(execution->id);
        if (!request || !request->has_value()) {
          claims_.Release(task.id);
          continue;
        }
        launchReservedRobotAgentDecisionWithAnswer(detached, **request, std::nullopt, *decider, task, subtask,
                                                   *execution);
        break;
      }
      if (waiting_recovery && execution->status == store::kExecutionFailed) {
        if (!claims_.Reserve(task.id)) continue;
        if (kept_recovery) {
          if (const std::optional<bool> revised = ApplyKeptTaskRecovery(*kept_recovery)) {
            claims_.Release(task.id);
            if (*revised) (void)continueOrFinishTask(core::Context::Background(), task.id);
            break;
          }
        }
        launchReservedTaskRecovery(detached, std::nullopt, *recoverer, task, subtask, *execution);
        break;
      }
    }
  }
}

core::Result<store::WorkflowView> Service::RetryRobotAgentDecision(const core::Context& ctx, const std::string& user_id,
                                                                   const std::string& project_id,
                                                                   const std::string& workflow_id,
                                                                   int64_t expected_revision) {
  auto* decider = dynamic_cast<RobotAgentDecisionExecutor*>(deps_.executor);
  if (decider == nullptr || deps_.robot_reply == nullptr) return core::Fail(ErrExecutorUnavailable);
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  if (owned->view.workflow.revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
  auto target = robotDecisionRetryTarget(owned->view);
  if (!target) return core::Fail(target.error());

  const std::string paused(store::kWorkStatusPaused);
  const std::string running(store::kWorkStatusRunning);
  const std::string failed(kDecisionFailedReason);
  auto moved = workflows_.TransitionWorkflowWithReason(workflow_id, expected_revision, running, "", clock_.Now());
  if (!moved) return core::Fail(moved.error());
  // Each way back is best effort: a record changed meanwhile keeps its change.
  auto pause_workflow = [&] {
    (void)workflows_.TransitionWorkflowWithReason(workflow_id, moved->revision, paused, failed, clock_.Now());
  };
  const store::Task& task = target->task;
  const store::SubTask& subtask = target->subtask;
  auto task_running =
      workflows_.TransitionTask(task.id, task.revision, running, "", task.result_summary, task.evidence, clock_.Now());
  if (!task_running) {
    pause_workflow();
    return core::Fail(task_running.error());
  }
  auto pause_task = [&] {
    (void)workflows_.TransitionTask(task.id, task_running->revision, paused, failed, task_running->result_summary,
                                    task_running->evidence, clock_.Now());
  };
  auto subtask_running =
      workflows_.TransitionSubTask(subtask.id, subtask.revision, running, "", subtask.result, clock_.Now());
  if (!subtask_running) {
    pause_task();
    pause_workflow();
    return core::Fail(subtask_running.error());
  }
  if (!claims_.Reserve(task.id)) {
    (void)workflows_.TransitionSubTask(subtask.id, subtask_running->revision, paused, failed, subtask_running->result,
                                       clock_.Now());
    pause_task();
    pause_workflow();
    return core::Fail(ErrTaskBusy);
  }
  launchReservedRobotAgentDecisionWithAnswer(core::Context::WithoutCancel(ctx), target->request, std::nullopt, *decider,
                                             *task_running, *subtask_running, target->execution);
  // A user's pause may have ended in this retry: what it left is taken up.
  TakeUpPausedWork(ctx, workflow_id);
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (view) events_.PublishView(kDecisionRetriedEvent, *view);
  return view;
}

core::Status Service::resumePausedTasks(const core::Context& ctx, const std::string& user_id,
                                        const std::string& workflow_id) {
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (!view) return core::Fail(view.error());
  std::set<std::string> completed;
  for (const auto& task : view->tasks) {
    if (task.status == store::kWorkStatusCompleted) completed.insert(task.id);
  }
  for (const auto& task : view->tasks) {
    // Other paused tasks wait for their own continuation.
    if (!RelaunchedOnResume(task) || !PredecessorsCompleted(*view, completed, task.id)) continue;
    if (!claims_.Reserve(task.id)) continue;
    for (const auto& subtask : view->subtasks) {
      if (subtask.task_id != task.id || subtask.status != store::kWorkStatusPaused) continue;
      if (!RestartableOnResume(subtask)) {
        claims_.Release(task.id);
        return core::Fail(store::ErrInvalidState);
      }
      if (auto pending = subtask_plans_.ResumePausedAgentStep(subtask.id, subtask.revision, clock_.Now()); !pending) {
        claims_.Release(task.id);
        return core::Fail(pending.error());
      }
    }
    // The run outlives the request that resumed it.
    if (auto launched =
            launchReservedTask(core::Context::WithoutCancel(ctx), user_id, view->workflow, task, std::nullopt);
        !launched) {
      claims_.Release(task.id);
      return core::Fail(launched.error());
    }
  }
  return core::Ok();
}

core::Result<Service::DecisionRetryTarget> Service::robotDecisionRetryTarget(const store::WorkflowView& view) {
  const store::Workflow& workflow = view.workflow;
  if (workflow.status != store::kWorkStatusPaused || workflow.reason != kDecisionFailedReason) {
    return core::Fail(store::ErrInvalidState);
  }
  const store::Task* task = nullptr;
  for (const auto& candidate : view.tasks) {
    if (!PausedWith(candidate, kDecisionFailedReason)) continue;
    if (task != nullptr) return core::Fail(store::ErrInvalidState);
    task = &candidate;
  }
  if (task == nullptr) return core::Fail(store::ErrInvalidState);
  const store::SubTask* subtask = nullptr;
  for (const auto& candidate : view.subtasks) {
    if (candidate.task_id != task->id || !PausedWith(candidate, kDecisionFailedReason) ||
        candidate.kind != store::kSubTaskKindRobotSkill || candidate.execution_ref.empty()) {
      continue;
    }
    if (subtask != nullptr) return core::Fail(store::ErrInvalidState);
    subtask = &candidate;
  }
  if (subtask == nullptr) return core::Fail(store::ErrInvalidState);

  auto execution = robot_executions_.GetRobotExecution(subtask->execution_ref);
  if (!execution) return core::Fail(execution.error());
  if (execution->status != store::kExecutionWaitingAgent || execution->task_id != task->id ||
      execution->subtask_id != subtask->id || execution->id != subtask->execution_ref) {
    return core::Fail(store::ErrInvalidState);
  }
  auto request = latestRobotAgentRequest(execution->id);
  if (!request) return core::Fail(request.error());
  if (!request->has_value()) return core::Fail(store::ErrInvalidState);
  return DecisionRetryTarget{std::move(**request), *task, *subtask, std::move(*execution)};
}

core::Status Service::validateExplicitWorkflowResume(const store::WorkflowView& view) {
  const store::Workflow& workflow = view.workflow;
  if (workflow.status != store::kWorkStatusPaused) return core::Fail(store::ErrInvalidState);
  if (workflow.reason != kUserPausedReason && workflow.reason != store::kReasonServerRestarted) {
    return core::Fail(store::ErrInvalidState);
  }
  for (const auto& task : view.tasks) {
    if (BlocksUserResume(view, task)) return core::Fail(store::ErrInvalidState);
  }
  return core::Ok();
}

}  // namespace talveron::workflow
