// Robot agent decisions: a robot skill that stopped at a checkpoint gets
// its decision from a short run of the task's agent and the answer goes
// back to the robot.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/workflows.h"
#include "internal/workflow/agent_run_hand_off.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/execution_result.h"
#include "internal/workflow/robot_decision_reply.h"
#include "internal/workflow/service.h"
#include "internal/workflow/work_state.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

namespace {

// Used twice for one failure: as the reason of the paused work and as the reason of the paused
// workflow.
constexpr std::string_view kReasonDecisionFailed = "robot_agent_decision_failed";
constexpr std::string_view kReasonRuntimeUnavailable = "robot_agent_runtime_unavailable";
// resumeRobotDecisionFromInteraction finds the subtask an answer belongs to by this reason, and
// writes it back when it has to undo its own changes.
constexpr std::string_view kReasonWaitingInput = "waiting_input";
constexpr std::string_view kEventWorkflowPaused = "workflow.paused";
// Numbers tried for an attempt record whose number another writer took.
constexpr int kAttemptRecordTries = 3;

// The executor's decision side, when it has one.
RobotAgentDecisionExecutor* DecisionExecutorOf(TaskExecutor* executor) {
  // A cast of a null pointer gives null, so having no executor and having one that cannot decide
  // look the same to callers.
  return dynamic_cast<RobotAgentDecisionExecutor*>(executor);
}

// An ending that leaves everything as it is: the work was cancelled, or the
// agent asked the user and the question's pause stands.
bool EndsSilently(const core::Context& ctx, const core::Error& error) {
  // The context is asked first, so whatever error a cancelled run ends with, it does not pause the
  // task.
  return ctx.Done() || core::Is(error, core::ErrCanceled) || core::Is(error, ErrTaskWaitingInput);
}

// The request's "decision_key", null without one.
core::Json DecisionKeyOf(const core::Json& request) {
  // The key is looked up before it is read because operator[] on a const object must not be given
  // a missing key. Two requests without a key both give null and so compare as equal.
  if (!request.is_object() || !request.contains("decision_key")) return core::Json();
  return request["decision_key"];
}

}  // namespace

// The state of one decision across all its attempts. It is held by shared_ptr because an attempt
// may be finished by a later job, long after the function that started it has returned. The task,
// subtask and execution are copies from the launch, so checks of the current state read the store
// again.
struct Service::RobotDecisionRun {
  RobotDecisionRun(core::Context ctx, core::Json request, std::optional<store::Interaction> answer,
                   RobotAgentDecisionExecutor& executor, store::Task task, store::SubTask subtask,
                   store::RobotExecution execution)
      : ctx(std::move(ctx)),
        request(std::move(request)),
        answer(std::move(answer)),
        executor(executor),
        task(std::move(task)),
        subtask(std::move(subtask)),
        execution(std::move(execution)) {}

  // Its cancel function is bound to the claim on the task, which is how a stop reaches a decision
  // under way.
  core::Context ctx;
  core::Json request;  // the robot's, plain JSON
  // Set only when the decision is resumed with a user's answer.
  std::optional<store::Interaction> answer;
  // Not owned: the executor has to outlive the run.
  RobotAgentDecisionExecutor& executor;
  store::Task task;
  store::SubTask subtask;
  store::RobotExecution execution;
  // Read once, before the first attempt.
  std::optional<RobotAgentDecisionRequest> decision_request;
  // What the last attempt left: a decision kept over the user's pause, the
  // user the agent asked, another attempt to make.
  std::optional<KeptResults::Decision> kept;
  // Holds the user's id, which EndRobotDecision hands on to look for an answer that came early.
  std::optional<std::string> asked_by;
  bool again = false;
};

// Starts a decision for a request the robot has just made or is still waiting on. Returns without
// a result: a missing runtime pauses the work, a busy task is left to its holder, and otherwise
// the decision runs as a job.
void Service::launchRobotAgentDecision(const core::Context& ctx, const store::Task& task, const store::SubTask& subtask,
                                       const store::RobotExecution& execution, const core::Json& event) {
  RobotAgentDecisionExecutor* decider = DecisionExecutorOf(deps_.executor);
  // Both halves are needed, someone to decide and a way to send the answer. The task is not
  // reserved yet, so there is nothing to release on this way out.
  if (decider == nullptr || deps_.robot_reply == nullptr) {
    auto paused = pauseRobotSubTask(std::string(kReasonRuntimeUnavailable),
                                    RobotExecutionResult("agent.requested", event, execution), task, subtask);
    if (!paused) {
      deps_.logger.Warn("robot decision: pausing a task without decision runtime failed",
                        {{"task_id", task.id}, {"error", paused.error()}});
    }
    return;
  }
  // Another attempt holds the task. When it is the task's execution run,
  // its continuation takes the recorded request up as the run ends.
  if (!claims_.Reserve(task.id)) return;
  // The reservation goes along with the call; EndRobotDecision gives it back when the run is over.
  launchReservedRobotAgentDecisionWithAnswer(ctx, event, std::nullopt, *decider, task, subtask, execution);
}

// Takes the request from the log instead of from an event, then goes the normal launch path. A
// failed read is only logged, and an execution without a recorded request is left alone.
void Service::ResumeWaitingRobotDecision(const core::Context& ctx, const store::Task& task,
                                         const store::SubTask& subtask, const store::RobotExecution& execution) {
  auto request = latestRobotAgentRequest(execution.id);
  if (!request) {
    deps_.logger.Warn("robot decision: reading the robot's request failed",
                      {{"execution_id", execution.id}, {"error", request.error()}});
    return;
  }
  if (!request->has_value()) return;
  launchRobotAgentDecision(ctx, task, subtask, execution, **request);
}

// The caller must already hold the task's reservation. It passes to the run, which releases it at
// its end.
void Service::launchReservedRobotAgentDecisionWithAnswer(const core::Context& ctx, const core::Json& request,
                                                         const std::optional<store::Interaction>& answer,
                                                         RobotAgentDecisionExecutor& executor, const store::Task& task,
                                                         const store::SubTask& subtask,
                                                         const store::RobotExecution& execution) {
  auto [decision_ctx, cancel] = core::Context::WithCancel(ctx);
  // The reservation went away meanwhile (a stop): nothing starts.
  if (!claims_.BindCancel(task.id, std::move(cancel))) return;

  // Everything the job needs is copied into the run, since the arguments are gone by the time it
  // works.
  auto run = std::make_shared<RobotDecisionRun>(std::move(decision_ctx), PlainJson(request), answer, executor, task,
                                                subtask, execution);
  runner_->Go([this, run] {
    // Attempts are given as 0 because no decision has been asked for yet. The run must still be
    // ended, or the task would stay reserved.
    auto fail = [&](const core::Error& cause) {
      pauseRobotDecisionFailure(run->task.id, run->subtask.id, run->request, cause, 0, run->execution);
      EndRobotDecision(run);
    };
    auto workflow = workflows_.GetWorkflow(run->task.workflow_id);
    if (!workflow) return fail(workflow.error());
    auto project = projects_.GetProject(workflow->project_id);
    if (!project) return fail(project.error());
    auto conversation = conversations_.GetChatSession(workflow->conversation_id);
    if (!conversation) return fail(conversation.error());

    // Copied out first because the project itself is moved into the request below.
    std::string owner = project->owner_id;
    run->decision_request =
        RobotAgentDecisionRequest{std::move(owner),     std::move(*project), std::move(*conversation),
                                  std::move(*workflow), run->task,           run->subtask,
                                  run->execution,       run->request,        run->answer};
    // Attempts count from 1, and the number goes into the log and the reply.
    AttemptRobotDecision(run, 1);
  });
}

// Makes one attempt and brings its outcome to RobotDecisionAttempted, whichever way the executor
// works. The claim on the task stays held throughout.
void Service::AttemptRobotDecision(const std::shared_ptr<RobotDecisionRun>& run, int attempt) {
  // A decision run the executor starts holds no thread: what follows it is
  // a job of the runner (agent_run_hand_off.h).
  if (auto* starter = dynamic_cast<RobotAgentDecisionStarter*>(&run->executor)) {
    // The second callback holds the run by value, which keeps it alive until the decision arrives.
    AgentRunHandOff<core::Json>::Start(
        *runner_,
        [starter, &run](RobotAgentDecisionDone done) {
          starter->StartRobotAgentRequest(run->ctx, *run->decision_request, std::move(done));
        },
        [this, run, attempt](core::Result<core::Json> decision) {
          RobotDecisionAttempted(run, attempt, std::move(decision));
        });
    return;
  }
  // An executor that cannot start a run on its own is called directly, and this job waits for its
  // answer.
  RobotDecisionAttempted(run, attempt, run->executor.ResolveRobotAgentRequest(run->ctx, *run->decision_request));
}

// Records the attempt, then picks one outcome: send the decision, keep it, drop it, pause the
// work, wait for the user, or try again. Every outcome but the last ends the run and frees the
// task.
void Service::RobotDecisionAttempted(const std::shared_ptr<RobotDecisionRun>& run, int attempt,
                                     core::Result<core::Json> decision) {
  const core::Context& ctx = run->ctx;
  const store::Task& task = run->task;
  const store::SubTask& subtask = run->subtask;
  const store::RobotExecution& execution = run->execution;
  const core::Json& request = run->request;
  auto fail = [&](const core::Error& cause) {
    pauseRobotDecisionFailure(task.id, subtask.id, request, cause, attempt, execution);
  };
  // The outcomes return early from this lambda and leave what they decided in the run, so that
  // releasing the task has a single place after it.
  auto decided = [&] {
    if (decision) {
      // Recorded before the cancellation check, so an attempt that finished shows in the log even
      // if its decision is not used.
      recordRobotDecisionAttempt(execution.id, attempt, nullptr);
      if (ctx.Done()) return;
      // The decision may have taken a while, so the state is read again instead of trusting the
      // copies in the run.
      auto waiting = RobotDecisionWaitingIn(task.id, subtask.id, execution.id);
      // The user's pause keeps the decision for the resume.
      if (waiting && WorkflowPausedByUser(*waiting)) {
        // The request is kept too: the resume compares it with the robot's newest one before
        // sending.
        run->kept = KeptResults::Decision{task.workflow_id, subtask.id, execution.id, request, *decision, attempt};
        return;
      }
      // A decision nobody waits for any more is dropped.
      if (!waiting || waiting->status != store::kWorkStatusRunning) return;
      if (deps_.robot_reply == nullptr) return fail(ErrExecutorUnavailable);
      auto sent = deps_.robot_reply->ReplyAgentRequest(execution.id,
                                                       RobotDecisionReply(execution, request, *decision, attempt));
      // A reply that cannot be sent is not sent again; the work is paused with the sender's error.
      if (!sent) fail(sent.error());
      return;
    }
    recordRobotDecisionAttempt(execution.id, attempt, &decision.error());
    if (EndsSilently(ctx, decision.error())) {
      // Only a question that still stands is followed up. A cancelled run leaves asked_by empty
      // even if the agent had asked.
      if (!ctx.Done() && core::Is(decision.error(), ErrTaskWaitingInput)) {
        run->asked_by = run->decision_request->user_id;
      }
      return;
    }
    // Only an invalid decision is worth another attempt. With a limit of 3, attempts 1 and 2 would
    // be repeated and a third invalid decision would pause the work; any other error does so at
    // once.
    if (!core::Is(decision.error(), ErrRobotAgentDecisionInvalid) || attempt >= kMaxRobotAgentDecisionAttempts) {
      return fail(decision.error());
    }
    run->again = true;
  };
  // Cleared for each attempt; a flag left from the one before would repeat even a successful
  // decision.
  run->again = false;
  decided();
  // Goes on without EndRobotDecision, so no other work can take the task between two attempts.
  if (run->again) return AttemptRobotDecision(run, attempt + 1);
  EndRobotDecision(run);
}

void Service::EndRobotDecision(const std::shared_ptr<RobotDecisionRun>& run) {
  // Released first, because KeepRobotDecision may have to reserve the task again and would find it
  // taken by this very run.
  claims_.Release(run->task.id);
  if (run->kept) KeepRobotDecision(run->task.id, std::move(*run->kept));
  // The user may have answered before the decision let go of the task.
  if (run->asked_by) ContinueEarlyAnswer(core::Context::Background(), *run->asked_by, run->task.id);
}

// Stores a decision made during the user's pause and closes the gap in which the resume may
// already have passed. The caller must have released the task.
void Service::KeepRobotDecision(const std::string& task_id, KeptResults::Decision kept) {
  // Copied before the decision is moved into the store of kept results.
  const std::string workflow_id = kept.workflow_id;
  kept_.KeepDecision(task_id, std::move(kept));
  // A resume that ran meanwhile found nothing kept: the decision goes now.
  auto workflow = workflows_.GetWorkflow(workflow_id);
  // Read only after the decision was kept. A resume before that point shows here as a running
  // workflow, and a later one finds the kept decision; in the opposite order a resume in between
  // would be missed.
  if (!workflow || workflow->status != store::kWorkStatusRunning) return;
  auto mine = kept_.TakeDecision(task_id);
  // Taken by the resume, or the task is held by newer work.
  if (!mine || !claims_.Reserve(task_id)) return;
  (void)SendKeptRobotDecision(task_id, *mine);
  claims_.Release(task_id);
}

// Returns true when the decision was dealt with, by sending it or by pausing the work over a
// failure, and false when it no longer applies and nothing was done.
bool Service::SendKeptRobotDecision(const std::string& task_id, const KeptResults::Decision& kept) {
  auto waiting = RobotDecisionWaitingIn(task_id, kept.subtask_id, kept.execution_id);
  if (!waiting || waiting->status != store::kWorkStatusRunning) return false;
  // The robot may have asked again meanwhile: only its newest request is
  // answered.
  auto newest = latestRobotAgentRequest(kept.execution_id);
  // If the kept decision answers key "a" and the robot now asks with "b", it is not sent. A failed
  // read of the log counts as no match.
  if (!newest || !newest->has_value() || DecisionKeyOf(**newest) != DecisionKeyOf(kept.request)) return false;
  auto execution = robot_executions_.GetRobotExecution(kept.execution_id);
  if (!execution) return false;
  // Without a sink the work is paused with the reason, which counts as dealt with.
  if (deps_.robot_reply == nullptr) {
    pauseRobotDecisionFailure(task_id, kept.subtask_id, kept.request, ErrExecutorUnavailable, kept.attempts,
                              *execution);
    return true;
  }
  // The reply carries the attempt count from when the decision was made; sending it later adds
  // none.
  auto sent = deps_.robot_reply->ReplyAgentRequest(
      execution->id, RobotDecisionReply(*execution, kept.request, kept.decision, kept.attempts));
  if (!sent) pauseRobotDecisionFailure(task_id, kept.subtask_id, kept.request, sent.error(), kept.attempts, *execution);
  return true;
}

// Takes the user's answer back to the decision that asked for it. All checks come before the
// reservation and change nothing; after it the subtask and then the task are set running, and each
// failure on the way undoes what was done and releases the task.
core::Status Service::resumeRobotDecisionFromInteraction(const core::Context& ctx, const store::Interaction& answer,
                                                         const store::Task& task) {
  RobotAgentDecisionExecutor* decider = DecisionExecutorOf(deps_.executor);
  if (decider == nullptr || deps_.robot_reply == nullptr) return core::Fail(ErrExecutorUnavailable);

  auto subtasks = workflows_.ListSubTasks(task.id);
  if (!subtasks) return core::Fail(subtasks.error());
  std::vector<const store::SubTask*> waiting;
  for (const auto& subtask : *subtasks) {
    if (subtask.status == store::kWorkStatusPaused && subtask.waiting_reason == kReasonWaitingInput &&
        subtask.kind == store::kSubTaskKindRobotSkill && !subtask.execution_ref.empty()) {
      // The pointers lead into the subtasks list, which must stay unchanged while they are used.
      waiting.push_back(&subtask);
    }
  }
  // Two waiting subtasks are refused just like none, as nothing here tells which of them the
  // answer is for.
  if (waiting.size() != 1) {
    return core::Fail(core::Error::Wrap("Task 没有唯一一个等待输入的机器人 SubTask", store::ErrInvalidState));
  }
  const store::SubTask& subtask = *waiting.front();

  auto execution = robot_executions_.GetRobotExecution(subtask.execution_ref);
  // The robot must still be stopped at its checkpoint; a failed read and any other status give the
  // same error.
  if (!execution || execution->status != store::kExecutionWaitingAgent) {
    return core::Fail(core::Error::Wrap("Robot Execution 不在等待 Agent 决策", store::ErrInvalidState));
  }
  auto recorded = latestRobotAgentRequest(execution->id);
  if (!recorded) return core::Fail(recorded.error());
  if (!recorded->has_value()) {
    return core::Fail(core::Error::Wrap("Robot Execution 没有待决策的请求", store::ErrInvalidState));
  }

  // A cancelled question still reaches the agent, as an answer that says so, and its reply text is
  // not parsed.
  core::Json answer_value = core::Json{{"interaction_outcome", "cancelled"}};
  if (answer.status != store::kInteractionCancelled) {
    // A reply that is not valid JSON ends here, while the question's pause is still untouched.
    auto parsed = core::Parse(answer.reply);
    if (!parsed) return core::Fail(core::Error::Wrap("解析交互回答失败", parsed.error()));
    answer_value = std::move(*parsed);
  }
  const core::Json request = RequestWithInteractionAnswer(**recorded, answer_value);

  // Reserved first: a busy task keeps the state its question left, and the
  // attempt that holds it finds the answer still waiting when it ends.
  if (!claims_.Reserve(task.id)) return core::Fail(ErrTaskBusy);
  const std::string running(store::kWorkStatusRunning);
  const std::string paused(store::kWorkStatusPaused);
  const std::string waiting_input(kReasonWaitingInput);
  // Uses the revision read with the list above, so a change made to the subtask since then should
  // fail the transition instead of being overwritten.
  auto running_subtask =
      workflows_.TransitionSubTask(subtask.id, subtask.revision, running, "", subtask.result, clock_.Now());
  if (!running_subtask) {
    claims_.Release(task.id);
    return core::Fail(running_subtask.error());
  }
  // Read again because the caller's copy may carry an older revision.
  auto running_task = workflows_.GetTask(task.id);
  if (running_task) {
    running_task = workflows_.TransitionTask(running_task->id, running_task->revision, running, "",
                                             running_task->result_summary, running_task->evidence, clock_.Now());
  }
  // Covers both a failed read and a failed transition. The subtask goes back to waiting for input,
  // since the search above accepts only paused subtasks and could not find a running one for a
  // later answer.
  if (!running_task) {
    (void)workflows_.TransitionSubTask(running_subtask->id, running_subtask->revision, paused, waiting_input,
                                       running_subtask->result, clock_.Now());  // the task's error is the one reported
    claims_.Release(task.id);
    return core::Fail(running_task.error());
  }
  // The decision has to outlive the call that delivered the answer, so the caller's cancellation
  // is cut off. Only the cancel bound to the claim still ends it.
  launchReservedRobotAgentDecisionWithAnswer(core::Context::WithoutCancel(ctx), request, answer, *decider,
                                             *running_task, *running_subtask, *execution);
  // Says that the decision was launched, not that it was made.
  return core::Ok();
}

core::Result<std::optional<core::Json>> Service::latestRobotAgentRequest(const std::string& execution_id) {
  return NewestRobotAgentRequest(robot_executions_, execution_id);
}

bool Service::robotDecisionStillCurrent(const std::string& task_id, const std::string& subtask_id,
                                        const std::string& execution_id) {
  // Stricter than the call it uses: a workflow paused by the user does not count as current here.
  auto workflow = RobotDecisionWaitingIn(task_id, subtask_id, execution_id);
  return workflow && workflow->status == store::kWorkStatusRunning;
}

// Returns the workflow when the task, the subtask and the execution still belong together and wait
// for a decision. Its status is left for the caller to judge, because a pause by the user keeps a
// decision while other states drop it. A failed read gives nullopt, the same as a decision no
// longer awaited.
std::optional<store::Workflow> Service::RobotDecisionWaitingIn(const std::string& task_id,
                                                               const std::string& subtask_id,
                                                               const std::string& execution_id) {
  auto task = workflows_.GetTask(task_id);
  if (!task) return std::nullopt;
  auto subtask = workflows_.GetSubTask(subtask_id);
  if (!subtask) return std::nullopt;
  auto execution = robot_executions_.GetRobotExecution(execution_id);
  if (!execution) return std::nullopt;
  auto workflow = workflows_.GetWorkflow(task->workflow_id);
  if (!workflow) return std::nullopt;
  // The subtask must still point at this very execution; one that was given another execution no
  // longer waits for this decision.
  if (task->status != store::kWorkStatusRunning || subtask->status != store::kWorkStatusRunning ||
      subtask->task_id != task->id || subtask->execution_ref != execution->id ||
      execution->status != store::kExecutionWaitingAgent) {
    return std::nullopt;
  }
  return std::move(*workflow);
}

// Writes the attempt into the execution's log, with the error's message when there was one; a null
// error means that a decision was made.
void Service::recordRobotDecisionAttempt(const std::string& execution_id, int attempt, const core::Error* error) {
  core::Json payload = core::Json{{"decision_attempts", attempt}};
  if (error != nullptr) payload["decision_error"] = error->Message();
  // Reading the next number and writing under it are two steps. If both this and another writer
  // get 8 and the other stores first, the next round asks again and gets 9 or later.
  for (int i = 0; i < kAttemptRecordTries; ++i) {
    auto next = robot_executions_.NextRobotExecutionEventSequence(execution_id);
    if (!next) return;
    auto stored = robot_executions_.JournalRobotExecutionEvent(
        {execution_id, *next, std::string(store::kExecutionRecordDecisionAttempted), payload, clock_.Now()});
    // Stored, or failed: the record is best effort either way. A number
    // taken meanwhile by another event is tried again with the next one.
    if (!stored || *stored) return;
  }
}

// Pauses the work after a decision that could not be made or delivered, then the workflow around
// it. Task and subtask are read again so that the pause is based on their present revisions.
void Service::pauseRobotDecisionFailure(const std::string& task_id, const std::string& subtask_id,
                                        const core::Json& request, const core::Error& cause, int attempts,
                                        const store::RobotExecution& execution) {
  auto task = workflows_.GetTask(task_id);
  if (!task) return;
  auto subtask = workflows_.GetSubTask(subtask_id);
  if (!subtask) return;

  // The request's own members stay in the stored result, with the error and the attempt count
  // added; a request that is no object is replaced by an empty one.
  core::Json failure = PlainJson(request);
  if (!failure.is_object()) failure = core::Json::object();
  failure["decision_error"] = cause.Message();
  failure["decision_attempts"] = attempts;
  const std::string reason(kReasonDecisionFailed);
  // A pause that fails is only logged, and the workflow is still paused below.
  if (auto paused =
          pauseRobotSubTask(reason, RobotExecutionResult("agent.decision_failed", failure, execution), *task, *subtask);
      !paused) {
    deps_.logger.Warn("robot decision: pausing the task failed", {{"task_id", task_id}, {"error", paused.error()}});
  }

  auto workflow = workflows_.GetWorkflow(task->workflow_id);
  // A workflow that is already paused, stopping or ended keeps its status and its reason.
  if (!workflow || workflow->status != store::kWorkStatusRunning) return;
  auto moved = workflows_.TransitionWorkflowWithReason(workflow->id, workflow->revision,
                                                       std::string(store::kWorkStatusPaused), reason, clock_.Now());
  // Published only when the workflow really moved, so a change that got in first brings no false
  // pause event.
  if (moved) events_.PublishCurrent(workflow->id, kEventWorkflowPaused);
}

}  // namespace talveron::workflow
