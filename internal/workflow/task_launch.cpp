// Preparing a reserved task (its agent and robot, its subtasks, its
// resource keys) and launching its runs.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/continuation.h"
#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/subtask_plans.h"
#include "internal/workflow/agent_run_hand_off.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

constexpr std::string_view kRoleRobot = "robot";
constexpr std::string_view kReasonPlanningSubtasks = "planning_subtasks";
constexpr std::string_view kReasonRunStartFailed = "run_start_failed";
// The error of a run ended because its task could not be moved to running.
constexpr std::string_view kTaskStartFailed = "Task 状态启动失败";
// The error of a run ended because it could not be moved to running.
constexpr std::string_view kRunStartFailed = "Task 运行启动失败";

// What a planning request shows of the task.
store::TaskDraft DraftOf(const store::Task& task) {
  store::TaskDraft draft;
  draft.id = task.id;
  draft.required_role = task.required_role;
  draft.required_capabilities = task.required_capabilities;
  draft.resource_requirements = task.resource_requirements;
  draft.goal = task.goal;
  draft.input = task.input;
  draft.completion_criteria = task.completion_criteria;
  return draft;
}

// The stored subtasks as the plan message lists them (with the identifiers
// the store gave them).
std::vector<store::SubTaskDraft> PlannedDrafts(const std::vector<store::SubTask>& subtasks) {
  std::vector<store::SubTaskDraft> drafts;
  drafts.reserve(subtasks.size());
  for (const auto& subtask : subtasks) {
    store::SubTaskDraft draft;
    draft.id = subtask.id;
    draft.kind = subtask.kind;
    draft.goal = subtask.goal;
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

// A queued task-execution run of the task's assigned agent, in the task's
// context; a continuation names the answer it continues from.
store::RunSession NewTaskRun(const store::Workflow& workflow, const store::Task& task,
                             const std::optional<store::Interaction>& answer, core::Time now) {
  store::RunSession run;
  run.id = core::NewID("run-");
  run.project_id = workflow.project_id;
  run.conversation_id = workflow.conversation_id;
  run.workflow_id = workflow.id;
  run.task_id = task.id;
  if (answer) run.source_interaction_id = answer->id;
  run.kind = std::string(store::kRunKindTaskExecution);
  run.context_id = task.context_id;
  run.agent_id = task.assigned_agent_id;
  run.agent_name = task.assigned_agent_id;
  run.status = std::string(store::kRunQueued);
  run.started_at = now;
  run.updated_at = now;
  return run;
}

// Errors after which a task waits for a later pass instead of failing.
bool WaitsForResource(const core::Error& err) {
  return core::Is(err, ErrTaskWaitingResource) || core::Is(err, ErrTaskBusy) || core::Is(err, store::ErrRobotReserved);
}

// The run's own context, detached from ctx, recorded with the run as the
// task's current attempt in place of whatever the attempt held.
core::Context BindRunContext(TaskClaims& claims, const core::Context& ctx, const std::string& task_id,
                             const std::string& run_id) {
  auto [run_ctx, cancel] = core::Context::WithCancel(core::Context::WithoutCancel(ctx));
  // Reserve adds the entry when the attempt has none; BindRun then replaces
  // it. A release in between cancels the run's context at once, and the
  // execution ends the run as cancelled.
  (void)claims.Reserve(task_id);
  (void)claims.BindRun(task_id, run_id, std::move(cancel));
  return run_ctx;
}

}  // namespace

void Service::prepareAndLaunchTask(const core::Context& ctx, const std::string& user_id,
                                   const store::Workflow& workflow, const store::Task& task,
                                   const std::optional<store::Interaction>& planning_answer,
                                   std::function<void()> ended) {
  auto made = core::Context::WithCancel(ctx);
  core::Context planning_ctx = std::move(made.first);
  core::CancelFunc cancel_planning = std::move(made.second);
  if (!claims_.BindCancel(task.id, cancel_planning)) {
    if (ended) ended();
    return;
  }
  prepareRunnableTask(planning_ctx, user_id, workflow, task, planning_answer,
                      [this, ctx, planning_ctx, cancel_planning, user_id, workflow, task,
                       ended = std::move(ended)](core::Result<store::Task> prepared) {
                        const bool cancelled = planning_ctx.Done();
                        cancel_planning();
                        LaunchPreparedTask(ctx, cancelled, user_id, workflow, task, std::move(prepared));
                        if (ended) ended();
                      });
}

void Service::LaunchPreparedTask(const core::Context& ctx, bool cancelled, const std::string& user_id,
                                 const store::Workflow& workflow, const store::Task& task,
                                 core::Result<store::Task> prepared) {
  // The task waits for a later pass: a compatible agent, robot or key may
  // be free then (a robot becoming available starts one).
  auto wait_for_resource = [&] {
    if (auto current = workflows_.GetTask(task.id); current && current->status == store::kWorkStatusPending) {
      // Best effort: the task waits whether or not its reason could be set.
      (void)assignments_.SetPendingTaskReason(current->id, current->revision, std::string(kReasonWaitingResource),
                                              clock_.Now());
    }
    claims_.Release(task.id);
    events_.PublishCurrent(workflow.id, kEventTaskWaiting);
  };

  if (!prepared) {
    const core::Error& err = prepared.error();
    if (cancelled || core::Is(err, core::ErrCanceled) || core::Is(err, ErrTaskWaitingInput)) {
      claims_.Release(task.id);
      if (core::Is(err, ErrTaskWaitingInput)) {
        events_.PublishCurrent(workflow.id, kEventTaskWaitingInput);
        // The user may have answered before the planning let go of the task.
        ContinueEarlyAnswer(core::Context::WithoutCancel(ctx), user_id, task.id);
      }
      return;
    }
    if (WaitsForResource(err)) {
      wait_for_resource();
      return;
    }
    claims_.Release(task.id);
    failTask(task.id, err);
    finishOrSchedule(core::Context::WithoutCancel(ctx), user_id, workflow.id);
    return;
  }

  if (!claimTaskResources(workflow, *prepared)) {
    wait_for_resource();
    return;
  }
  auto current = workflows_.GetWorkflow(workflow.id);
  if (!current || current->status != store::kWorkStatusRunning || current->confirmed_revision != current->revision) {
    // Paused, stopped or changed meanwhile: the task stays pending (with
    // its keys) until a later pass launches it.
    claims_.Release(task.id);
    return;
  }
  if (auto launched = launchReservedTask(ctx, user_id, *current, *prepared, std::nullopt); !launched) {
    deps_.logger.Warn("workflow task launch failed",
                      {{"workflow_id", workflow.id}, {"task_id", task.id}, {"error", launched.error()}});
    claims_.Release(task.id);
    return;
  }
  events_.AppendMilestone(workflow.id, task.id, "", "task_started", std::string(store::kWorkStatusRunning));
  events_.PublishCurrent(workflow.id, kEventTaskStarted);
}

void Service::prepareRunnableTask(const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
                                  const store::Task& task, const std::optional<store::Interaction>& planning_answer,
                                  PreparedTask then) {
  if (auto err = ctx.Err()) return then(core::Fail(*err));
  store::Task current = task;
  std::optional<store::Project> project;
  auto read_project = [&]() -> core::Status {
    if (project) return core::Ok();
    auto read = projects_.GetProject(workflow.project_id);
    if (!read) return core::Fail(read.error());
    project = std::move(*read);
    return core::Ok();
  };

  // A robot task is assigned again on every attempt: its robot may have
  // become unsuitable or another one free since.
  if (current.assigned_agent_id.empty() || current.required_role == kRoleRobot) {
    if (auto read = read_project(); !read) return then(core::Fail(read.error()));
    auto* resolver = dynamic_cast<TaskAssignmentResolver*>(deps_.planner);
    if (resolver == nullptr) return then(core::Fail(ErrTaskWaitingResource));
    auto assignment = resolver->ResolveTaskAssignment(ctx, TaskAssignmentRequest{*project, workflow, current});
    if (!assignment) return then(core::Fail(assignment.error()));
    const std::string agent = core::Trimmed(assignment->agent_id);
    const std::string robot = core::Trimmed(assignment->robot_id);
    if (current.assigned_agent_id.empty()) {
      auto assigned = assignments_.AssignTask(current.id, current.revision, agent, robot, clock_.Now());
      if (!assigned) return then(core::Fail(assigned.error()));
      current = std::move(*assigned);
      events_.AppendMilestone(workflow.id, current.id, "", "task_assigned", std::string(store::kWorkStatusPending));
    } else if (agent != current.assigned_agent_id || robot != current.assigned_robot_id) {
      auto reassigned = assignments_.ReassignPendingTask(current.id, current.revision, agent, robot, clock_.Now());
      if (!reassigned) return then(core::Fail(reassigned.error()));
      current = std::move(*reassigned);
      events_.AppendMilestone(workflow.id, current.id, "", "task_reassigned", std::string(store::kWorkStatusPending));
    }
  }

  auto subtasks = workflows_.ListSubTasks(current.id);
  if (!subtasks) return then(core::Fail(subtasks.error()));
  if (!subtasks->empty()) return then(std::move(current));

  // Without a planner nothing can plan the task: it waits like a task
  // without a suitable agent.
  if (deps_.planner == nullptr) return then(core::Fail(ErrTaskWaitingResource));
  if (auto err = ctx.Err()) return then(core::Fail(*err));
  if (auto read = read_project(); !read) return then(core::Fail(read.error()));
  auto conversation = conversations_.GetChatSession(workflow.conversation_id);
  if (!conversation) return then(core::Fail(conversation.error()));
  auto planning = assignments_.SetPendingTaskReason(current.id, current.revision, std::string(kReasonPlanningSubtasks),
                                                    clock_.Now());
  if (!planning) return then(core::Fail(planning.error()));
  current = std::move(*planning);
  events_.PublishCurrent(workflow.id, kEventTaskPlanningSubtasks);

  const TaskPlanRequest request{user_id, *project, *conversation, workflow, DraftOf(current), planning_answer};
  if (auto* starter = dynamic_cast<TaskPlanStarter*>(deps_.planner)) {
    // The planning run holds no thread: what follows it is a job of the
    // runner (agent_run_hand_off.h).
    AgentRunHandOff<TaskPlanResult>::Start(
        *runner_,
        [starter, &ctx, &request](TaskPlanDone done) { starter->StartPlanTask(ctx, request, std::move(done)); },
        [this, workflow, current, then = std::move(then)](core::Result<TaskPlanResult> plan) {
          then(StoreTaskPlan(workflow, current, std::move(plan)));
        });
    return;
  }
  if (auto* provider = dynamic_cast<TaskPlanResultProvider*>(deps_.planner)) {
    return then(StoreTaskPlan(workflow, current, provider->PlanTaskWithResult(ctx, request)));
  }
  auto drafts = deps_.planner->PlanTask(ctx, request);
  if (!drafts) return then(StoreTaskPlan(workflow, current, core::Fail(drafts.error())));
  TaskPlanResult plan;
  plan.subtasks = std::move(*drafts);
  then(StoreTaskPlan(workflow, current, std::move(plan)));
}

core::Result<store::Task> Service::StoreTaskPlan(const store::Workflow& workflow, const store::Task& task,
                                                 core::Result<TaskPlanResult> plan) {
  if (!plan) return core::Fail(plan.error());
  auto stored = subtask_plans_.SetTaskSubTasks(task.id, task.revision, std::move(plan->subtasks), clock_.Now());
  if (!stored) return core::Fail(stored.error());
  events_.PublishCurrent(workflow.id, kEventTaskSubtasksPlanned);
  events_.AppendTaskPlanMessage(workflow.id, task.id, plan->summary, PlannedDrafts(stored->subtasks));
  return std::move(stored->task);
}

core::Status Service::launchReservedTask(const core::Context& ctx, const std::string& user_id,
                                         const store::Workflow& workflow, const store::Task& task,
                                         const std::optional<store::Interaction>& answer,
                                         bool allow_interrupted_retry) {
  store::RunSession run = NewTaskRun(workflow, task, answer, clock_.Now());
  store::Task running;
  std::optional<store::RunSession> started;
  {
    // The run's and the task's writes wait for the disk once, before the
    // run's job starts.
    store::DeferredSync synced;
    if (answer) {
      auto continued =
          continuations_.StartTaskContinuation(task.id, task.revision, run, allow_interrupted_retry, clock_.Now());
      if (!continued) return core::Fail(continued.error());
      // Another continuation of the same answer is under way.
      if (!continued->started) return core::Fail(ErrTaskBusy);
      running = std::move(continued->task);
    } else {
      if (auto created = runs_.CreateRunSession(run); !created) return core::Fail(created.error());
      auto moved = workflows_.TransitionTask(task.id, task.revision, std::string(store::kWorkStatusRunning), "", "",
                                             core::Json(), clock_.Now());
      if (!moved) {
        // The run never started; it must not hold the task's context.
        (void)runs_.FinishRunSession(run.id, {std::string(store::kRunQueued)}, std::string(store::kRunFailed),
                                     std::string(kTaskStartFailed), clock_.Now());
        return core::Fail(moved.error());
      }
      running = std::move(*moved);
    }

    auto moved_run = runs_.TransitionRunStatus(run.id, {std::string(store::kRunQueued)},
                                               std::string(store::kRunRunning), clock_.Now());
    if (!moved_run) {
      // Neither the run nor the task may stay as if it were carried on: the
      // run ends and the task pauses until it is resumed. Both are best
      // effort; the start's error is what the caller needs.
      (void)runs_.FinishRunSession(run.id, {std::string(store::kRunQueued)}, std::string(store::kRunFailed),
                                   std::string(kRunStartFailed), clock_.Now());
      (void)workflows_.TransitionTask(running.id, running.revision, std::string(store::kWorkStatusPaused),
                                      std::string(kReasonRunStartFailed), running.result_summary, running.evidence,
                                      clock_.Now());
      return core::Fail(moved_run.error());
    }
    started = std::move(*moved_run);
  }

  core::Context run_ctx = BindRunContext(claims_, ctx, running.id, started->id);
  runner_->Go([this, run_ctx, user_id, answer, workflow, running, run = std::move(*started)] {
    executeTask(run_ctx, user_id, answer, workflow, running, run);
  });
  return core::Ok();
}

core::Status Service::launchRunningTask(const core::Context& ctx, const std::string& user_id,
                                        const store::Workflow& workflow, const store::Task& task) {
  store::RunSession run = NewTaskRun(workflow, task, std::nullopt, clock_.Now());
  if (auto created = runs_.CreateRunSession(run); !created) return core::Fail(created.error());
  auto started = runs_.TransitionRunStatus(run.id, {std::string(store::kRunQueued)}, std::string(store::kRunRunning),
                                           clock_.Now());
  if (!started) {
    // A run that never started must not hold the task's context.
    (void)runs_.FinishRunSession(run.id, {std::string(store::kRunQueued)}, std::string(store::kRunFailed),
                                 std::string(kRunStartFailed), clock_.Now());
    return core::Fail(started.error());
  }

  core::Context run_ctx = BindRunContext(claims_, ctx, task.id, started->id);
  runner_->Go([this, run_ctx, user_id, workflow, task, run = std::move(*started)] {
    executeTask(run_ctx, user_id, std::nullopt, workflow, task, run);
  });
  return core::Ok();
}

bool Service::claimTaskResources(const store::Workflow& workflow, const store::Task& task) {
  return claims_.ClaimResources(TaskResourceKeys(workflow, task), task.id);
}

}  // namespace talveron::workflow
