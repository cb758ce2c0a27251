// Task pauses for the questions of task runs, and the continuation of a
// task once its question is answered or cancelled.
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"
#include "internal/workflow/work_state.h"
#include "pkg/core/mutex.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kEventTaskRecoveryRunning = "task.recovery_running";
constexpr std::string_view kEventTaskInteractionFailed = "task.interaction_failed";
constexpr std::string_view kReasonRecoveryRunning = "recovery_running";

// How often a planning continuation looks for the run it started.
constexpr auto kPlanningContinuationPoll = std::chrono::milliseconds(10);

bool ActiveRun(const store::RunSession& run) {
  return run.status == store::kRunQueued || run.status == store::kRunRunning || run.status == store::kRunWaitingInput;
}

// Whether the task is where the active continuation run left it: running,
// or planning again for a planning run.
bool ContinuationGoing(const store::Task& task, const store::RunSession& run) {
  if (task.status == store::kWorkStatusRunning) return true;
  return run.kind == store::kRunKindTaskPlanning && task.status == store::kWorkStatusPending &&
         task.waiting_reason == store::kReasonPlanningSubtasks;
}

// Closed once by the planning job when it returns; the waiting routing
// also wakes when its caller's context ends.
struct CompletionSignal {
  core::Mutex mu;
  core::CondVar changed;
  bool done = false;
  bool ctx_done = false;

  void Close() {
    core::MutexLock lock(mu);
    done = true;
    changed.NotifyAll();
  }
  void ContextDone() {
    core::MutexLock lock(mu);
    ctx_done = true;
    changed.NotifyAll();
  }
};

}  // namespace

core::Result<store::Task> Service::PauseTaskForInteraction(const std::string& user_id, const std::string& project_id,
                                                           const std::string& workflow_id, const std::string& task_id,
                                                           int64_t expected_revision) {
  auto owned = RequireWorkflow(user_id, project_id, workflow_id);
  if (!owned) return core::Fail(owned.error());
  if (owned->view.workflow.status != store::kWorkStatusRunning) return core::Fail(store::ErrInvalidState);

  auto task = workflows_.GetTask(task_id);
  if (!task || task->workflow_id != workflow_id || task->revision != expected_revision) {
    return core::Fail(store::ErrRevisionConflict);
  }

  if (PausedWith(*task, kReasonRecoveryRunning)) {
    // A recovery run asks: the task stays paused, only what it waits for
    // changes, together with its robot subtask's.
    auto subtasks = workflows_.ListSubTasks(task->id);
    if (!subtasks) return core::Fail(subtasks.error());
    const store::SubTask* recovering = nullptr;
    for (const auto& subtask : *subtasks) {
      if (!PausedWith(subtask, kReasonRecoveryRunning) || subtask.kind != store::kSubTaskKindRobotSkill ||
          subtask.execution_ref.empty()) {
        continue;
      }
      if (recovering != nullptr) return core::Fail(store::ErrInvalidState);
      recovering = &subtask;
    }
    if (recovering == nullptr) return core::Fail(store::ErrInvalidState);
    auto changed = assignments_.UpdatePausedRobotWaitReason(task->id, task->revision, recovering->id,
                                                            recovering->revision, std::string(kReasonRecoveryRunning),
                                                            std::string(store::kReasonWaitingInput), clock_.Now());
    if (!changed) return core::Fail(changed.error());
    recoveries_.QuestionAsked(task->id, task->revision, recovering->id, changed->task.revision);
    events_.PublishCurrent(workflow_id, kEventTaskWaitingInput);
    return std::move(changed->task);
  }

  const bool planning =
      task->status == store::kWorkStatusPending && task->waiting_reason == store::kReasonPlanningSubtasks;
  if (task->status != store::kWorkStatusRunning && !planning) return core::Fail(store::ErrRevisionConflict);

  auto paused = workflows_.TransitionTask(task->id, task->revision, std::string(store::kWorkStatusPaused),
                                          std::string(store::kReasonWaitingInput), task->result_summary, task->evidence,
                                          clock_.Now());
  if (!paused) return core::Fail(paused.error());
  if (auto subtasks = workflows_.ListSubTasks(task->id)) {
    for (const auto& subtask : *subtasks) {
      if (subtask.status != store::kWorkStatusRunning) continue;
      // Best effort: a subtask that changed meanwhile keeps its change.
      (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusPaused),
                                         std::string(store::kReasonWaitingInput), subtask.result, clock_.Now());
    }
  }
  events_.PublishCurrent(workflow_id, kEventTaskWaitingInput);
  return std::move(*paused);
}

core::Status Service::ResumeTaskAfterInteractionFailure(const std::string& user_id, const std::string& project_id,
                                                        const std::string& workflow_id, const std::string& task_id,
                                                        int64_t expected_revision) {
  if (auto owned = RequireWorkflow(user_id, project_id, workflow_id); !owned) return core::Fail(owned.error());

  auto task = workflows_.GetTask(task_id);
  if (!task || task->workflow_id != workflow_id || task->revision != expected_revision ||
      !PausedWith(*task, store::kReasonWaitingInput)) {
    return core::Fail(store::ErrRevisionConflict);
  }
  auto subtasks = workflows_.ListSubTasks(task->id);
  if (!subtasks) return core::Fail(subtasks.error());

  // A recovery's question that could not be asked: the recovery goes on.
  for (const auto& subtask : *subtasks) {
    if (!PausedWith(subtask, store::kReasonWaitingInput) || subtask.execution_ref.empty()) continue;
    auto execution = robot_executions_.GetRobotExecution(subtask.execution_ref);
    if (!execution || execution->status != store::kExecutionFailed) continue;
    auto changed = assignments_.UpdatePausedRobotWaitReason(task->id, task->revision, subtask.id, subtask.revision,
                                                            std::string(store::kReasonWaitingInput),
                                                            std::string(kReasonRecoveryRunning), clock_.Now());
    if (!changed) return core::Fail(changed.error());
    // The recovery that asked holds the task as the undo left it.
    recoveries_.QuestionUndone(task->id, task->revision, changed->task, changed->subtask);
    events_.PublishCurrent(workflow_id, kEventTaskRecoveryRunning);
    return core::Ok();
  }

  if (subtasks->empty()) {
    auto planning = assignments_.ResumePausedTaskPlanning(task->id, task->revision, clock_.Now());
    if (!planning) return core::Fail(planning.error());
  } else {
    auto running = workflows_.TransitionTask(task->id, task->revision, std::string(store::kWorkStatusRunning), "",
                                             task->result_summary, task->evidence, clock_.Now());
    if (!running) return core::Fail(running.error());
  }
  for (const auto& subtask : *subtasks) {
    if (!PausedWith(subtask, store::kReasonWaitingInput)) continue;
    // Best effort: a subtask that changed meanwhile keeps its change.
    (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusRunning), "",
                                       subtask.result, clock_.Now());
  }
  events_.PublishCurrent(workflow_id, kEventTaskInteractionFailed);
  return core::Ok();
}

core::Status Service::resumeTaskFromInteraction(const core::Context& ctx, const std::string& user_id,
                                                const store::Interaction& interaction) {
  // A continuation is started once per interaction.
  if (auto existing = runs_.GetRunSessionBySourceInteraction(interaction.id)) {
    auto task = workflows_.GetTask(interaction.task_id);
    if (task && ActiveRun(*existing) && ContinuationGoing(*task, *existing)) return core::Ok();
    return core::Fail(ErrContinuationInterrupted);
  } else if (!core::Is(existing.error(), store::ErrNotFound)) {
    return core::Fail(existing.error());
  }

  auto view = workflows_.GetWorkflowView(interaction.workflow_id);
  // The user's pause keeps the answer for the resume; other pauses refuse it.
  const bool user_paused = view && WorkflowPausedByUser(view->workflow);
  if (!view || (view->workflow.status != store::kWorkStatusRunning && !user_paused)) {
    return core::Fail(store::ErrInvalidState);
  }
  const store::Workflow& workflow = view->workflow;
  auto task = workflows_.GetTask(interaction.task_id);
  if (!task || task->workflow_id != workflow.id) return core::Fail(store::ErrNotFound);
  if (interaction.source_revision < 1 || task->revision < interaction.source_revision) {
    return core::Fail(store::ErrRevisionConflict);
  }
  if (!PausedWith(*task, store::kReasonWaitingInput)) return core::Fail(store::ErrInvalidState);
  if (user_paused) {
    return core::Fail(core::Error::Wrap("Workflow 已被用户暂停，答复将在恢复后继续", interaction::ErrAnswerKept));
  }

  auto subtasks = workflows_.ListSubTasks(task->id);
  if (!subtasks) return core::Fail(subtasks.error());

  if (!interaction.run_id.empty()) {
    auto asking = runs_.GetRunSession(interaction.run_id);
    if (!asking) return core::Fail(asking.error());
    if (asking->task_id != task->id || asking->workflow_id != workflow.id) return core::Fail(store::ErrInvalidState);
    if (asking->kind == store::kRunKindTaskPlanning) {
      return resumeTaskPlanningFromInteraction(ctx, user_id, interaction, workflow, *task);
    }
    if (asking->kind != store::kRunKindTaskExecution) return core::Fail(store::ErrInvalidState);
    // A question of a robot decision or of a recovery continues there.
    for (const auto& subtask : *subtasks) {
      if (!PausedWith(subtask, store::kReasonWaitingInput) || subtask.execution_ref.empty()) continue;
      auto execution = robot_executions_.GetRobotExecution(subtask.execution_ref);
      if (!execution) return core::Fail(execution.error());
      if (execution->status == store::kExecutionFailed) {
        return resumeTaskRecoveryFromInteraction(ctx, interaction, *task);
      }
      if (execution->status == store::kExecutionWaitingAgent) {
        return resumeRobotDecisionFromInteraction(ctx, interaction, *task);
      }
    }
  }

  // The execution goes on with a new run: the paused steps run again. The
  // task is reserved first, so that a busy task is left as it was.
  for (const auto& subtask : *subtasks) {
    if (subtask.status == store::kWorkStatusPaused && subtask.waiting_reason != store::kReasonWaitingInput) {
      return core::Fail(store::ErrInvalidState);
    }
  }
  if (!claims_.Reserve(task->id)) return core::Fail(ErrTaskBusy);
  for (const auto& subtask : *subtasks) {
    if (subtask.status != store::kWorkStatusPaused) continue;
    auto resumed = subtask_plans_.ResumePausedAgentStep(subtask.id, subtask.revision, clock_.Now());
    if (!resumed) {
      claims_.Release(task->id);
      return core::Fail(resumed.error());
    }
  }
  if (auto launched = launchReservedTask(ctx, user_id, workflow, *task, interaction); !launched) {
    claims_.Release(task->id);
    // A run that did start reports its own failure.
    if (runs_.GetRunSessionBySourceInteraction(interaction.id)) return core::Ok();
    return launched;
  }
  events_.PublishCurrent(workflow.id, kEventTaskStarted);
  return core::Ok();
}

void Service::ContinueEarlyAnswer(const core::Context& ctx, const std::string& user_id, const std::string& task_id) {
  auto closed = interactions_.ListUnhandledAnsweredInteractions();
  if (!closed) return;
  for (const auto& interaction : *closed) {
    if (interaction.task_id != task_id) continue;
    // An answer with a continuation run was routed already (the run that
    // let go of the task may be that very continuation); its own routing
    // records how it went.
    if (auto continued = runs_.GetRunSessionBySourceInteraction(interaction.id);
        continued || !core::Is(continued.error(), store::ErrNotFound)) {
      continue;
    }
    // Recording the outcome is best effort: an unhandled question is
    // routed again at the next start.
    if (auto resumed = resumeTaskFromInteraction(ctx, user_id, interaction); !resumed) {
      // Kept for the workflow's resume: neither handled nor failed.
      if (core::Is(resumed.error(), interaction::ErrAnswerKept)) continue;
      (void)interactions_.RecordInteractionHandlingError(interaction.id, resumed.error().Message());
    } else {
      (void)interactions_.MarkInteractionHandled(interaction.id, clock_.Now(), "");
    }
  }
}

core::Status Service::resumeTaskPlanningFromInteraction(const core::Context& ctx, const std::string& user_id,
                                                        const store::Interaction& interaction,
                                                        const store::Workflow& workflow, const store::Task& task) {
  // Reserved first, so that a busy task stays paused for a later routing.
  if (!claims_.Reserve(task.id)) return core::Fail(ErrTaskBusy);
  auto planning = assignments_.ResumePausedTaskPlanning(task.id, task.revision, clock_.Now());
  if (!planning) {
    claims_.Release(task.id);
    return core::Fail(planning.error());
  }

  // The planning outlives the routing that starts it.
  auto completion = std::make_shared<CompletionSignal>();
  auto plan = [this, job_ctx = core::Context::WithoutCancel(ctx), user_id, workflow, planned = std::move(*planning),
               interaction, completion] {
    prepareAndLaunchTask(job_ctx, user_id, workflow, planned, interaction, [completion] { completion->Close(); });
  };
  // A job of the runner (an early answer found by a task's own job) plans
  // here: on a runner whose threads may all be busy, a job it queued might
  // wait for this one's return.
  if (runner_->InJob()) {
    plan();
  } else {
    runner_->Go(std::move(plan));
  }

  std::shared_ptr<void> on_done = ctx.OnDone([completion] { completion->ContextDone(); });
  for (;;) {
    bool done = false;
    {
      core::MutexLock lock(completion->mu);
      completion->changed.WaitFor(lock, kPlanningContinuationPoll,
                                  [&]() REQUIRES(completion->mu) { return completion->done || completion->ctx_done; });
      done = completion->done;
    }
    auto started = runs_.GetRunSessionBySourceInteraction(interaction.id);
    if (started) return core::Ok();
    if (!core::Is(started.error(), store::ErrNotFound)) return core::Fail(started.error());
    if (done) {
      auto current = workflows_.GetTask(task.id);
      if (!current) return core::Fail(current.error());
      return core::Fail(core::Error::WrapText("Task Planning continuation 未启动（状态=" + current->status + "，原因=" +
                                                  current->waiting_reason + "）: " + store::ErrInvalidState.Message(),
                                              store::ErrInvalidState));
    }
    if (auto err = ctx.Err()) return core::Fail(*err);
  }
}

}  // namespace talveron::workflow
