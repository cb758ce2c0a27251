// What one run of a task does, what follows every run, and how tasks and
// workflows fail or complete.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/collaborators.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/events.h"
#include "internal/workflow/service.h"
#include "internal/workflow/subtask_progress.h"
#include "internal/workflow/task_runner.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

// What carrying out one subtask came to.
struct SubTaskOutcome {
  std::optional<core::Error> error;  // the execution error, if any
  TaskResult result;                 // the executor's result
  bool robot_execution_started = false;
};

// How a run ends: it starts as a failure until the run decides otherwise.
struct TaskRunEnding {
  std::string status{store::kRunFailed};
  std::string error = "Task Runtime 未正常结束";
};

namespace {

constexpr std::string_view kEventTaskCompleted = "task.completed";
constexpr std::string_view kEventTaskFailed = "task.failed";
constexpr std::string_view kEventWorkflowCompleted = "workflow.completed";
constexpr std::string_view kEventWorkflowFailed = "workflow.failed";
constexpr std::string_view kEventRunCompleted = "run.completed";

constexpr std::string_view kReasonUserStopped = "user_stopped";
constexpr std::string_view kReasonTaskFailed = "task_failed";
constexpr std::string_view kAllSubTasksDone = "所有 SubTask 已按真实结果完成";

constexpr std::string_view kEventSubTaskStarted = "subtask.started";
constexpr std::string_view kEventSubTaskCompleted = "subtask.completed";

SubTaskOutcome Failed(core::Error error, TaskResult result = {}) {
  return SubTaskOutcome{std::move(error), std::move(result), false};
}

// The stored result of an agent step: its evidence (null when empty) and
// its summary.
core::Json AgentStepResult(const TaskResult& result) {
  core::Json document = core::Json::object();
  document["evidence"] = store::IsEmptyRaw(result.evidence) ? core::Json() : result.evidence;
  document["summary"] = result.summary;
  return document;
}

// One subtask of a running task carried out in a task-execution run: the
// first runnable subtask is started and handed to the task executor. An
// agent step is completed with the executor's result; a robot skill is
// linked to the robot execution that its agent started and stays running
// until that execution settles it.
//
// An executor that starts runs (TaskRunStarter) is not waited for: what
// follows its run is a new job of the runner, promised before the run
// starts. Another executor's run is carried out on the calling thread.
class SubTaskStep {
 public:
  using Settle = std::function<void(SubTaskOutcome)>;

  // executor may be null: a started subtask then fails with
  // ErrExecutorUnavailable. Everything given must outlive the step's run.
  SubTaskStep(store::Workflows& workflows, store::SubTaskPlans& plans, store::RobotExecutions& executions,
              TaskExecutor* executor, TaskRunner& runner, const WorkflowEvents& events, const core::Clock& clock)
      : workflows_(workflows),
        plans_(plans),
        executions_(executions),
        executor_(executor),
        runner_(runner),
        events_(events),
        clock_(clock) {}

  // Carries out the task's first runnable subtask; execution holds all but
  // the subtask, which is set here. Without a runnable subtask nothing is
  // done and the outcome is empty. settle gets the outcome: on the calling
  // thread, or in a job of the runner after a started run.
  void Run(const core::Context& ctx, TaskExecution execution, Settle settle) const;

 private:
  // What follows the executor's result for the subtask.
  SubTaskOutcome Finish(const store::SubTask& subtask, const std::string& workflow_id,
                        core::Result<TaskResult> result) const;
  SubTaskOutcome FinishRobotSkill(const store::SubTask& subtask, core::Result<TaskResult>&& result) const;
  SubTaskOutcome FinishAgentStep(const store::SubTask& subtask, const std::string& workflow_id,
                                 core::Result<TaskResult>&& result) const;

  store::Workflows& workflows_;
  store::SubTaskPlans& plans_;
  store::RobotExecutions& executions_;
  TaskExecutor* executor_;
  TaskRunner& runner_;
  const WorkflowEvents& events_;
  const core::Clock& clock_;
};

void SubTaskStep::Run(const core::Context& ctx, TaskExecution execution, Settle settle) const {
  auto runnable = plans_.ListRunnableSubTasks(execution.task.id);
  if (!runnable) return settle(Failed(runnable.error()));
  if (runnable->empty()) return settle({});

  const store::SubTask& next = runnable->front();
  auto running = workflows_.TransitionSubTask(next.id, next.revision, std::string(store::kWorkStatusRunning), "",
                                              core::Json(), clock_.Now());
  if (!running) return settle(Failed(running.error()));
  events_.PublishCurrent(execution.workflow.id, kEventSubTaskStarted);

  execution.subtasks = {*running};
  if (executor_ == nullptr) return settle(Finish(*running, execution.workflow.id, core::Fail(ErrExecutorUnavailable)));
  auto* starter = dynamic_cast<TaskRunStarter*>(executor_);
  if (starter == nullptr) {
    return settle(Finish(*running, execution.workflow.id, executor_->ExecuteTask(ctx, execution)));
  }
  TaskRunner::Promised later = runner_.Later();
  starter->StartTask(
      ctx, execution,
      [step = *this, subtask = *running, workflow_id = execution.workflow.id, later = std::move(later),
       settle = std::move(settle)](core::Result<TaskResult> result) mutable {
        later([step, subtask = std::move(subtask), workflow_id = std::move(workflow_id), settle = std::move(settle),
               result = std::move(result)]() mutable { settle(step.Finish(subtask, workflow_id, std::move(result))); });
      });
}

SubTaskOutcome SubTaskStep::Finish(const store::SubTask& subtask, const std::string& workflow_id,
                                   core::Result<TaskResult> result) const {
  if (subtask.kind == store::kSubTaskKindRobotSkill) return FinishRobotSkill(subtask, std::move(result));
  return FinishAgentStep(subtask, workflow_id, std::move(result));
}

SubTaskOutcome SubTaskStep::FinishRobotSkill(const store::SubTask& subtask, core::Result<TaskResult>&& result) const {
  if (!result) return Failed(result.error());

  auto started = executions_.GetRobotExecutionBySubTask(subtask.id);
  if (!started) {
    return Failed(core::Error::Wrap("Robot Agent 未调用 robot.run 建立 Execution", started.error()), *result);
  }

  auto linked = workflows_.AttachSubTaskExecution(subtask.id, subtask.revision, started->id, clock_.Now());
  if (!linked) {
    auto current = workflows_.GetSubTask(subtask.id);
    if (!current) return Failed(core::Error::Wrap("重新读取 Robot SubTask 关联", current.error()), *result);
    // The reaction to the execution's first event may have linked it
    // already; the same link is no conflict.
    const bool linked_meanwhile =
        core::Is(linked.error(), store::ErrRevisionConflict) && current->execution_ref == started->id;
    if (!linked_meanwhile) {
      return Failed(core::Error::Wrap("关联 Robot Execution " + started->id + "（当前关联 " + current->execution_ref +
                                          "，SubTask 状态 " + current->status + "）",
                                      linked.error()),
                    *result);
    }
  }
  return SubTaskOutcome{std::nullopt, std::move(*result), true};
}

SubTaskOutcome SubTaskStep::FinishAgentStep(const store::SubTask& subtask, const std::string& workflow_id,
                                            core::Result<TaskResult>&& result) const {
  if (!result) return Failed(result.error());

  auto current = workflows_.GetSubTask(subtask.id);
  if (!current) return Failed(current.error(), *result);
  auto completed =
      workflows_.TransitionSubTask(current->id, current->revision, std::string(store::kWorkStatusCompleted), "",
                                   AgentStepResult(*result), clock_.Now());
  if (!completed) return Failed(completed.error(), *result);
  events_.PublishCurrent(workflow_id, kEventSubTaskCompleted);
  return SubTaskOutcome{std::nullopt, std::move(*result), false};
}

// A stop reaches a run as the cancellation of its context; the executor
// reports it as its error.
bool IsCancellation(const std::optional<core::Error>& error, const core::Context& run_ctx) {
  if (!error) return false;
  return core::Is(*error, core::ErrCanceled) || run_ctx.Done();
}

// The first subtask, in position order, that is running or stopping.
const store::SubTask* FirstUnderWay(const std::vector<store::SubTask>& subtasks) {
  for (const auto& subtask : subtasks) {
    if (subtask.status == store::kWorkStatusRunning || subtask.status == store::kWorkStatusStopping) return &subtask;
  }
  return nullptr;
}

}  // namespace

void Service::executeTask(const core::Context& run_ctx, const std::string& user_id,
                          const std::optional<store::Interaction>& answer, const store::Workflow& workflow,
                          const store::Task& task, const store::RunSession& run) {
  auto project = projects_.GetProject(workflow.project_id);
  if (!project) {
    failTask(task.id, project.error());
    return EndTaskRun(user_id, task, run, TaskRunEnding{}, false);
  }
  auto conversation = conversations_.GetChatSession(workflow.conversation_id);
  if (!conversation) {
    failTask(task.id, conversation.error());
    return EndTaskRun(user_id, task, run, TaskRunEnding{}, false);
  }

  TaskExecution execution{user_id, std::move(*project), std::move(*conversation), workflow, task, {}, answer, run};
  SubTaskStep(workflows_, subtask_plans_, robot_executions_, deps_.executor, *runner_, events_, clock_)
      .Run(run_ctx, std::move(execution), [this, run_ctx, user_id, workflow, task, run](SubTaskOutcome outcome) {
        SettleTaskRun(run_ctx, user_id, workflow, task, run, std::move(outcome));
      });
}

void Service::SettleTaskRun(const core::Context& run_ctx, const std::string& user_id, const store::Workflow& workflow,
                            const store::Task& task, const store::RunSession& run, SubTaskOutcome outcome) {
  bool asked = false;
  auto settle = [&]() -> TaskRunEnding {
    TaskRunEnding ending;
    auto current = workflows_.GetTask(task.id);
    if (!current) return ending;

    if (current->status == store::kWorkStatusStopping || IsCancellation(outcome.error, run_ctx)) {
      ending = {std::string(store::kRunCancelled), "Task 已停止"};
      (void)stopTaskSubTasks(core::Context::Background(), workflow.project_id, *current);
      auto stopping = workflows_.GetTask(task.id);
      if (stopping && stopping->status == store::kWorkStatusStopping &&
          AllSubTasksEnded(MustSubTasks(workflows_, task.id))) {
        // Whoever else settles the task first wins; nothing is left to do then.
        (void)workflows_.TransitionTask(stopping->id, stopping->revision, std::string(store::kWorkStatusStopped),
                                        std::string(kReasonUserStopped), "", core::Json(), clock_.Now());
      }
      return ending;
    }

    if (current->status == store::kWorkStatusPaused && outcome.error && core::Is(*outcome.error, ErrTaskWaitingInput)) {
      ending = {std::string(store::kRunCompleted), ""};
      asked = true;
      events_.PublishCurrent(workflow.id, kEventTaskWaitingInput);
      events_.AppendMilestone(workflow.id, task.id, "", "task_waiting_input", std::string(store::kWorkStatusPaused));
      return ending;
    }

    if (outcome.error) {
      ending = {std::string(store::kRunFailed), outcome.error->Message()};
      failTask(task.id, *outcome.error);
      return ending;
    }

    ending = {std::string(store::kRunCompleted), ""};
    // A robot skill stays running until its execution settles it.
    if (outcome.robot_execution_started) return ending;
    if (HasActiveSubTask(MustSubTasks(workflows_, task.id))) return ending;
    auto finished = workflows_.GetTask(task.id);
    if (finished && finished->status == store::kWorkStatusRunning) {
      // A competing completion may have come first; then it stands.
      (void)CompleteTask(core::Context::Background(), user_id, *finished, outcome.result.summary,
                         outcome.result.evidence);
    }
    return ending;
  };
  const TaskRunEnding ending = settle();
  EndTaskRun(user_id, task, run, ending, asked);
}

void Service::EndTaskRun(const std::string& user_id, const store::Task& task, const store::RunSession& run,
                         const TaskRunEnding& ending, bool asked) {
  // The run may have been ended already (a restart settlement, a stop).
  auto finished = runs_.FinishRunSession(run.id, {}, ending.status, ending.error, clock_.Now());
  // A run that asked the user has done its part: it ends now, announced,
  // while the task waits for the answer, which continues in a new run.
  if (asked && finished) events_.PublishRunState(kEventRunCompleted, *finished);
  claims_.Release(task.id);
  // Errors of the continuation leave the workflow as it is until the next event.
  (void)continueOrFinishTask(core::Context::Background(), task.id);
  // The user may have answered before this run let go of the task.
  if (asked) ContinueEarlyAnswer(core::Context::Background(), user_id, task.id);
}

core::Status Service::continueOrFinishTask(const core::Context& ctx, const std::string& task_id) {
  std::optional<store::Task> task;
  std::optional<store::Workflow> workflow;
  std::string owner;
  {
    // The three reads wait for the disk once.
    store::DeferredSync synced;
    auto read_task = workflows_.GetTask(task_id);
    if (!read_task) return core::Fail(read_task.error());
    task = std::move(*read_task);
    auto read_workflow = workflows_.GetWorkflow(task->workflow_id);
    if (!read_workflow) return core::Fail(read_workflow.error());
    workflow = std::move(*read_workflow);
    auto project = projects_.GetProject(workflow->project_id);
    if (!project) return core::Fail(project.error());
    owner = project->owner_id;
  }

  if (task->status != store::kWorkStatusRunning) {
    finishOrSchedule(ctx, owner, workflow->id);
    return core::Ok();
  }

  auto subtasks = workflows_.ListSubTasks(task->id);
  if (!subtasks) return core::Fail(subtasks.error());

  if (!subtasks->empty() && std::ranges::all_of(*subtasks, SubTaskSatisfiedForCompletion)) {
    if (auto done = CompleteTask(ctx, owner, *task, std::string(kAllSubTasksDone), core::Json()); !done) return done;
    finishOrSchedule(ctx, owner, workflow->id);
    return core::Ok();
  }

  if (const store::SubTask* under_way = FirstUnderWay(*subtasks)) {
    if (under_way->status == store::kWorkStatusRunning && under_way->kind == store::kSubTaskKindRobotSkill &&
        !under_way->execution_ref.empty()) {
      auto execution = robot_executions_.GetRobotExecution(under_way->execution_ref);
      if (!execution) return core::Fail(execution.error());
      if (execution->status == store::kExecutionWaitingAgent) {
        ResumeWaitingRobotDecision(core::Context::WithoutCancel(ctx), *task, *under_way, *execution);
      }
    }
    return core::Ok();
  }

  auto runnable = subtask_plans_.ListRunnableSubTasks(task->id);
  if (!runnable) return core::Fail(runnable.error());
  // Nothing runnable: the task waits, for instance for an answer.
  if (runnable->empty()) return core::Ok();
  if (!claims_.Reserve(task->id)) return core::Ok();
  if (!claimTaskResources(*workflow, *task)) {
    claims_.Release(task->id);
    return core::Ok();
  }
  if (auto launched = launchRunningTask(ctx, owner, *workflow, *task); !launched) {
    claims_.Release(task->id);
    return launched;
  }
  return core::Ok();
}

core::Status Service::CompleteTask(const core::Context& ctx, const std::string& user_id, const store::Task& task,
                                   const std::string& summary, const core::Json& evidence) {
  completions_.Begin(task.workflow_id);
  auto completed = workflows_.TransitionTask(task.id, task.revision, std::string(store::kWorkStatusCompleted), "",
                                             summary, evidence, clock_.Now());
  if (completed) {
    events_.PublishCurrent(task.workflow_id, kEventTaskCompleted);
    events_.AppendMilestone(task.workflow_id, task.id, "", "task_completed", std::string(store::kWorkStatusCompleted));
    claims_.ReleaseResources(task.id);
  }
  // The workflow's completion waited for this announcement.
  if (completions_.End(task.workflow_id)) finishOrSchedule(ctx, user_id, task.workflow_id);
  if (!completed) return core::Fail(completed.error());
  return core::Ok();
}

void Service::failTask(const std::string& task_id, const core::Error& cause) {
  auto task = workflows_.GetTask(task_id);
  if (!task) return;
  const std::string& reason = cause.Message();
  // Each change is best effort: a subtask changed meanwhile keeps its change.
  for (const auto& subtask : MustSubTasks(workflows_, task_id)) {
    if (subtask.status == store::kWorkStatusRunning) {
      (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusFailed), reason,
                                         core::Json(), clock_.Now());
    } else if (subtask.status == store::kWorkStatusPending) {
      (void)workflows_.TransitionSubTask(subtask.id, subtask.revision, std::string(store::kWorkStatusStopped),
                                         std::string(kReasonTaskFailed), core::Json(), clock_.Now());
    }
  }
  if (task->status == store::kWorkStatusPending || task->status == store::kWorkStatusRunning) {
    (void)workflows_.TransitionTask(task->id, task->revision, std::string(store::kWorkStatusFailed), reason, "",
                                    core::Json(), clock_.Now());
  }
  events_.PublishCurrent(task->workflow_id, kEventTaskFailed);
  events_.AppendMilestone(task->workflow_id, task->id, "", "task_failed", std::string(store::kWorkStatusFailed));
  claims_.ReleaseResources(task_id);
}

void Service::finishOrSchedule(const core::Context& ctx, const std::string& user_id, const std::string& workflow_id) {
  // The workflow and its tasks, not the whole view: this runs after every
  // task's end, and the subtasks of a large workflow are costly to read.
  // The transitions below check the workflow's revision, so a change made
  // between the two reads is never overwritten.
  auto current_workflow = workflows_.GetWorkflow(workflow_id);
  if (!current_workflow) return;
  const store::Workflow& workflow = *current_workflow;
  if (workflow.status == store::kWorkStatusStopping) {
    (void)convergeStoppedWorkflow(ctx, workflow_id);
    return;
  }
  if (workflow.status != store::kWorkStatusRunning) return;
  auto tasks = workflows_.ListTasks(workflow_id);
  if (!tasks) return;

  const auto has_status = [&](std::string_view status) {
    return [status](const store::Task& task) { return task.status == status; };
  };
  if (std::ranges::any_of(*tasks, has_status(store::kWorkStatusFailed))) {
    auto view = workflows_.GetWorkflowView(workflow_id);
    if (!view) return;
    stopPendingWork(*view);
    auto current = workflows_.GetWorkflow(workflow_id);
    if (!current || current->status != store::kWorkStatusRunning) return;
    auto failed =
        workflows_.TransitionWorkflowWithReason(workflow_id, current->revision, std::string(store::kWorkStatusFailed),
                                                std::string(kReasonTaskFailed), clock_.Now());
    if (!failed) return;
    events_.PublishCurrent(workflow_id, kEventWorkflowFailed);
    events_.AppendMilestone(workflow_id, "", "", "workflow_failed", std::string(store::kWorkStatusFailed));
    resumeWorkflowTerminal(ctx, workflow_id);
    return;
  }
  if (!tasks->empty() && std::ranges::all_of(*tasks, has_status(store::kWorkStatusCompleted))) {
    // A task completion still being announced settles the workflow itself
    // afterwards: its "task.completed" comes first.
    if (!completions_.MayComplete(workflow_id)) return;
    auto completed = workflows_.TransitionWorkflowWithReason(
        workflow_id, workflow.revision, std::string(store::kWorkStatusCompleted), "", clock_.Now());
    if (!completed) return;
    events_.PublishCurrent(workflow_id, kEventWorkflowCompleted);
    events_.AppendMilestone(workflow_id, "", "", "workflow_completed", std::string(store::kWorkStatusCompleted));
    resumeWorkflowTerminal(ctx, workflow_id);
    return;
  }
  Schedule(ctx, user_id, workflow_id);
}

void Service::resumeWorkflowTerminal(const core::Context& ctx, const std::string& workflow_id) {
  ConversationInteractionResumer* resumer = resumer_.load();
  if (resumer == nullptr) resumer = deps_.conversation_resumer;
  if (resumer == nullptr) return;
  auto view = workflows_.GetWorkflowView(workflow_id);
  if (!view) return;
  // The summary is the leader's own business; its failure changes nothing here.
  (void)resumer->ResumeWorkflowTerminal(core::Context::WithoutCancel(ctx), *view);
}

}  // namespace talveron::workflow
