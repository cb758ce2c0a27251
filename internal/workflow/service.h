// The workflow service: plan proposals from submission to approval, the
// workflows they become and the event-driven scheduling of their tasks.
//
// Scheduling has no timer and no polling: a pass over one workflow runs
// when a plan is approved and when a robot becomes available. A pass
// reserves every runnable task (one attempt per task in the process) and
// hands it to the task runner for its preparation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/robot_execution_observer.h"
#include "internal/interaction/answer_router.h"
#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "internal/workflow/completion_order.h"
#include "internal/workflow/events.h"
#include "internal/workflow/held_recoveries.h"
#include "internal/workflow/kept_results.h"
#include "internal/workflow/map_scope.h"
#include "internal/workflow/proposal_intake.h"
#include "internal/workflow/task_claims.h"
#include "internal/workflow/task_runner.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class ProjectAccess;
class RobotExecutions;
class Runs;
class SemanticMaps;
class SubTaskPlans;
class TaskAssignments;
class TaskContinuations;
}  // namespace talveron::store

namespace talveron::workflow {

// What a task's run came to (task_completion.cpp).
struct SubTaskOutcome;
struct TaskRunEnding;

// Pending and paused reasons the service writes.
inline constexpr std::string_view kReasonMapGenerationChanged = "map_generation_changed";
inline constexpr std::string_view kReasonWaitingResource = "waiting_resource";

// The store areas the service reads and writes; all required, each
// outliving the service.
struct StoreAreas {
  store::Workflows* workflows = nullptr;
  store::PlanProposals* proposals = nullptr;
  store::Projects* projects = nullptr;
  store::ProjectAccess* project_access = nullptr;
  store::Conversations* conversations = nullptr;
  store::Interactions* interactions = nullptr;
  store::Runs* runs = nullptr;
  store::TaskAssignments* assignments = nullptr;
  store::TaskContinuations* continuations = nullptr;
  store::SubTaskPlans* subtask_plans = nullptr;
  store::RobotExecutions* robot_executions = nullptr;
  store::SemanticMaps* maps = nullptr;  // map scopes

  // Whether every area is given.
  bool Complete() const;
};

struct Deps {
  StoreAreas store;                     // required
  EventPublisher* publisher = nullptr;  // no events when null
  Planner* planner = nullptr;           // may be null
  TaskExecutor* executor = nullptr;     // may be null: no task is started and no plan approved
  RobotAgentReplySink* robot_reply = nullptr;
  RobotExecutionStopper* robot_stop = nullptr;
  ConversationInteractionResumer* conversation_resumer = nullptr;
  TaskRunner* runner = nullptr;  // a pool of its own when null
  log::Logger logger;
};

// A workflow with its project and conversation, as a user control sees it.
struct OwnedWorkflow {
  store::WorkflowView view;
  store::Project project;
  store::ChatSession conversation;
};

// A conversation that may submit a plan, with its project.
struct WritableConversation {
  store::Project project;
  store::ChatSession conversation;
};

class Service final : public ProposalIntake, public interaction::AnswerRouter, public app::RobotExecutionObserver {
 public:
  // Fails with "Workflow Service 缺少 Store" without every store area.
  static core::Result<std::unique_ptr<Service>> New(Deps deps, const core::Clock& clock);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Plan proposals.
  //
  // Checks the conversation, gives task drafts without identifier a
  // "task-" one and drops their subtasks, checks the map scope, writes the
  // plan document and stores the proposal (new, or the conversation's
  // ready one revised); publishes "plan_proposal.ready".
  core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context& ctx, const std::string& user_id,
                                                       const std::string& project_id,
                                                       const std::string& conversation_id, store::WorkflowDraft draft,
                                                       const std::string& summary,
                                                       const core::Json& approved_scope) override;
  // Needs the task executor (ErrExecutorUnavailable). The proposal must be
  // the user's and at expected_revision (the store's ErrRevisionConflict)
  // and its map scope still valid. Publishes "plan_proposal.approved" and
  // "workflow.approved", posts the leader's "workflow_started" message and
  // schedules the new workflow; returns its view.
  core::Result<store::WorkflowView> ApprovePlanProposal(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& proposal_id,
                                                        int64_t expected_revision);
  // Discards the user's ready proposal at expected_revision; publishes
  // "plan_proposal.discarded".
  core::Result<store::PlanProposal> DiscardPlanProposal(const std::string& user_id, const std::string& project_id,
                                                        const std::string& proposal_id, int64_t expected_revision);
  // The user's proposal of the project whose conversation is the user's in
  // that project; the store's ErrNotFound for anything else.
  core::Result<store::PlanProposal> RequirePlanProposal(const std::string& user_id, const std::string& project_id,
                                                        const std::string& proposal_id);

  // Scheduling.
  //
  // One pass over the workflow; reports nothing. user_id travels with the
  // tasks it starts.
  void Schedule(const core::Context& ctx, const std::string& user_id, const std::string& workflow_id);
  // Reschedules every running workflow with a pending robot task waiting
  // for a resource, unless shutting down or the robot id is blank.
  void OnRobotAvailabilityChanged(const core::Context& ctx, const std::string& robot_id);
  // Stops the rescheduling on robot availability; nothing else.
  void Shutdown();

  // Ownership checks.
  //
  // The project writable by the user (its error unchanged) and the user's
  // open conversation of it (ErrNotFound otherwise).
  core::Result<WritableConversation> RequireWritableConversation(const std::string& user_id,
                                                                 const std::string& project_id,
                                                                 const std::string& conversation_id);
  // The project writable by the user, the workflow of that project and its
  // conversation of the same user and project (archived accepted);
  // ErrNotFound otherwise.
  core::Result<OwnedWorkflow> RequireWorkflow(const std::string& user_id, const std::string& project_id,
                                              const std::string& workflow_id);

  // Moves the attempt's current run to "cancelling" when it is still
  // active, then cancels the attempt's work; the entries stay.
  void CancelTaskAttempt(const std::string& task_id);

  // Robot executions and stops (robot_reactions.cpp, stop_operations.cpp).
  //
  // The workflow's side of a stored change of a robot execution, told by
  // the robot service itself: moves the execution's subtask, task and
  // workflow as the change demands. Nothing for executions outside
  // workflows or events that need no reaction; an ErrInvalidState-wrapping
  // error when the execution does not belong to the task and subtask it
  // names.
  core::Status OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                       const std::string& event_type, const core::Json& payload) override;
  // The user's stop: the workflow "stopping" with "user_stopped" (a
  // "stopping" one runs the procedure again without a revision check),
  // every task and execution toward stopped, "stopped" once all settled.
  // Publishes "workflow.stopping" with the view returned.
  core::Result<store::WorkflowView> StopWorkflow(const core::Context& ctx, const std::string& user_id,
                                                 const std::string& project_id, const std::string& workflow_id,
                                                 int64_t expected_revision);
  // An operator's confirmation that the robots of a stopping workflow, or
  // of one paused for "execution_state_unknown", are physically safe: their
  // unsettled executions are confirmed stopped and the stop finishes.
  // Publishes "workflow.stop_confirmed_by_operator" with the view returned.
  core::Result<store::WorkflowView> ConfirmWorkflowStop(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision, bool physical_state_confirmed,
                                                        const std::string& reason);

  // User controls of a running or paused workflow (workflow_controls.cpp).
  //
  // "paused" with "user_paused" at the expected revision; running work goes
  // on, no new task starts. Publishes "workflow.paused".
  core::Result<store::WorkflowView> PauseWorkflow(const core::Context& ctx, const std::string& user_id,
                                                  const std::string& project_id, const std::string& workflow_id,
                                                  int64_t expected_revision);
  // Lifts a "user_paused" or "server_restarted" pause; tasks the restart
  // paused get a new run, answers, decisions and recovery results kept
  // during the user's pause are taken up. Publishes "workflow.resumed".
  // A user's pause whose only blockers are failed robot decisions becomes
  // "paused" with "robot_agent_decision_failed" (publishing
  // "workflow.paused") for the decision's retry.
  core::Result<store::WorkflowView> ResumeWorkflow(const core::Context& ctx, const std::string& user_id,
                                                   const std::string& project_id, const std::string& workflow_id,
                                                   int64_t expected_revision);
  // Runs the one failed robot decision of the workflow again, then takes
  // up what a user's pause left. Publishes
  // "workflow.robot_decision_retried".
  core::Result<store::WorkflowView> RetryRobotAgentDecision(const core::Context& ctx, const std::string& user_id,
                                                            const std::string& project_id,
                                                            const std::string& workflow_id, int64_t expected_revision);

  // Start-up (restart_recovery.cpp): settles the workflows a previous
  // server process left unfinished; every change is stamped now.
  core::Status RecoverInterruptedWorkflows(core::Time now);

  // Task questions (task_questions.cpp).
  core::Result<store::Task> PauseTaskForInteraction(const std::string& user_id, const std::string& project_id,
                                                    const std::string& workflow_id, const std::string& task_id,
                                                    int64_t expected_revision) override;
  core::Status ResumeTaskAfterInteractionFailure(const std::string& user_id, const std::string& project_id,
                                                 const std::string& workflow_id, const std::string& task_id,
                                                 int64_t expected_revision) override;

  // Answer routing (answer_routing.cpp).
  //
  // Continues the work of an answered or cancelled question: a task's
  // question continues its task (planning, robot decision, recovery or
  // execution, each started at most once per question); a question
  // without workflow resumes its conversation through the resumer set
  // here, else the one of the deps (ErrExecutorUnavailable without one).
  // An answer to a task of a workflow the user paused is kept for the
  // resume: the error wraps interaction::ErrAnswerKept.
  core::Status RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) override;
  // Set during start-up; null removes it. It must outlive its use.
  void SetConversationResumer(ConversationInteractionResumer* resumer);

  TaskClaims& Claims() { return claims_; }
  const WorkflowEvents& Events() const { return events_; }
  const MapScopeValidator& MapScopes() const { return map_scopes_; }

 private:
  // Tests reach the steps of preparation, execution and completion through it.
  friend class ServiceTestAccess;

  Service(Deps deps, const core::Clock& clock);

  // Preparation and launch of a reserved task (task_launch.cpp).
  //
  // The work of one reserved task, on the runner: assignment, planning,
  // resource keys, then the launch of its first run. Reports nothing but
  // its end: ended (may be null) is called once everything is done. A
  // planner that starts its runs (TaskPlanStarter) is not waited for: what
  // follows the planning run is a new job of the runner.
  void prepareAndLaunchTask(const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
                            const store::Task& task, const std::optional<store::Interaction>& planning_answer,
                            std::function<void()> ended = nullptr);
  // The task with its agent (and robot) and its subtasks, given to then: on
  // the calling thread, or in a job of the runner after a started planning
  // run.
  using PreparedTask = std::function<void(core::Result<store::Task>)>;
  void prepareRunnableTask(const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
                           const store::Task& task, const std::optional<store::Interaction>& planning_answer,
                           PreparedTask then);
  // What follows the plan of a task: its subtasks stored and announced.
  core::Result<store::Task> StoreTaskPlan(const store::Workflow& workflow, const store::Task& task,
                                          core::Result<TaskPlanResult> plan);
  // What follows the preparation: the task's keys claimed and its first
  // run launched, or the task released to wait or fail.
  // cancelled: the planning's context had ended.
  void LaunchPreparedTask(const core::Context& ctx, bool cancelled, const std::string& user_id,
                          const store::Workflow& workflow, const store::Task& task, core::Result<store::Task> prepared);
  // Stores the task's run, moves the task (and run) to running and starts
  // its execution; with an answer the task continues from "paused".
  core::Status launchReservedTask(const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
                                  const store::Task& task, const std::optional<store::Interaction>& answer,
                                  bool allow_interrupted_retry = false);
  // The next run of a task that is already running (and reserved).
  core::Status launchRunningTask(const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
                                 const store::Task& task);
  // The task's resource keys; false when another task holds one.
  bool claimTaskResources(const store::Workflow& workflow, const store::Task& task);

  // Execution and completion of tasks (task_completion.cpp).
  //
  // One run of a task: its next runnable subtask through the executor,
  // then SettleTaskRun, in a job of its own when the executor starts runs
  // (nothing waits for the run meanwhile).
  void executeTask(const core::Context& run_ctx, const std::string& user_id,
                   const std::optional<store::Interaction>& answer, const store::Workflow& workflow,
                   const store::Task& task, const store::RunSession& run);
  // The task after the run's subtask came to outcome, then EndTaskRun.
  void SettleTaskRun(const core::Context& run_ctx, const std::string& user_id, const store::Workflow& workflow,
                     const store::Task& task, const store::RunSession& run, SubTaskOutcome outcome);
  // The run's end, the release and continueOrFinishTask; a run that asked
  // the user is announced and continues an early answer.
  void EndTaskRun(const std::string& user_id, const store::Task& task, const store::RunSession& run,
                  const TaskRunEnding& ending, bool asked);
  // After every run: completes the task, launches its next run or settles
  // the workflow.
  core::Status continueOrFinishTask(const core::Context& ctx, const std::string& task_id);
  // Completes the running task with the summary and evidence, announces it
  // and gives its resource keys back; a completion of its workflow put off
  // meanwhile is settled after the announcement.
  core::Status CompleteTask(const core::Context& ctx, const std::string& user_id, const store::Task& task,
                            const std::string& summary, const core::Json& evidence);
  // Fails the task with cause's text as its reason.
  void failTask(const std::string& task_id, const core::Error& cause);
  // Fails or completes the running workflow when its tasks say so, else
  // schedules it again. The workflow completes only after every task
  // completion under way has been announced.
  void finishOrSchedule(const core::Context& ctx, const std::string& user_id, const std::string& workflow_id);
  // Asks the conversation resumer for the leader's summary of the workflow.
  void resumeWorkflowTerminal(const core::Context& ctx, const std::string& workflow_id);
  // Pending tasks and subtasks of the view "stopped" with "workflow_stopped".
  void stopPendingWork(const store::WorkflowView& view);
  // The task's unfinished subtasks toward "stopped".
  core::Status stopTaskSubTasks(const core::Context& ctx, const std::string& project_id, const store::Task& task);
  // Moves a "stopping" workflow to "stopped" once nothing of it is active.
  core::Status convergeStoppedWorkflow(const core::Context& ctx, const std::string& workflow_id);
  // Reactions to robot execution changes (robot_reactions.cpp).
  //
  // A completed execution completes its subtask; a "paused" one goes back
  // through "running". Other statuses are left alone.
  core::Status completeRobotSubTask(const store::SubTask& subtask, const store::RobotExecution& execution);
  // The subtask and its task "paused" with the reason and the document, a
  // "stopping" workflow too (best effort); announces "task.paused".
  core::Status pauseRobotSubTask(const std::string& reason, const core::Json& result, const store::Task& task,
                                 const store::SubTask& subtask);
  // The stopping subtask "stopped" with the reason, its task too once all
  // its subtasks ended; then the workflow's convergence (best effort).
  core::Status finishStoppingRobotSubTask(const core::Context& ctx, const std::string& reason, const store::Task& task,
                                          const store::SubTask& subtask, const store::RobotExecution& execution);
  // A safe stop the workflow did not ask for: the whole workflow stops.
  core::Status finishConfirmedRobotStop(const core::Context& ctx, const store::Task& task,
                                        const store::SubTask& subtask, const store::RobotExecution& execution);
  // Robot agent decisions (robot_decisions.cpp).
  //
  // The robot waits for its agent's decision: reserves the task and starts
  // the decision, or pauses with "robot_agent_runtime_unavailable".
  void launchRobotAgentDecision(const core::Context& ctx, const store::Task& task, const store::SubTask& subtask,
                                const store::RobotExecution& execution, const core::Json& event);
  // A robot skill whose execution waits for its agent's decision takes
  // that decision up again, from the recorded request, once the run that
  // started it has ended.
  void ResumeWaitingRobotDecision(const core::Context& ctx, const store::Task& task, const store::SubTask& subtask,
                                  const store::RobotExecution& execution);
  // Starts the decision job for a task the caller reserved; the job
  // releases the reservation when it ends.
  void launchReservedRobotAgentDecisionWithAnswer(const core::Context& ctx, const core::Json& request,
                                                  const std::optional<store::Interaction>& answer,
                                                  RobotAgentDecisionExecutor& executor, const store::Task& task,
                                                  const store::SubTask& subtask,
                                                  const store::RobotExecution& execution);
  // One decision under way, attempt after attempt (robot_decisions.cpp).
  struct RobotDecisionRun;
  // Starts the decision's attempt; RobotDecisionAttempted follows it, on
  // the calling thread or, after a started run, in a job of the runner.
  void AttemptRobotDecision(const std::shared_ptr<RobotDecisionRun>& run, int attempt);
  void RobotDecisionAttempted(const std::shared_ptr<RobotDecisionRun>& run, int attempt,
                              core::Result<core::Json> decision);
  // Lets go of the decision's task and takes up what it left.
  void EndRobotDecision(const std::shared_ptr<RobotDecisionRun>& run);
  // The decision continues with the user's answer to its agent's question.
  core::Status resumeRobotDecisionFromInteraction(const core::Context& ctx, const store::Interaction& answer,
                                                  const store::Task& task);
  // The payload of the execution's newest "agent.requested"; nullopt when
  // there is none.
  core::Result<std::optional<core::Json>> latestRobotAgentRequest(const std::string& execution_id);
  // Whether a decision may still be sent: workflow, task and subtask
  // running, the execution the subtask's and "waiting_agent".
  // The workflow of a task and subtask that still wait for the decision
  // (whatever the workflow's own state); nullopt when they do not.
  std::optional<store::Workflow> RobotDecisionWaitingIn(const std::string& task_id, const std::string& subtask_id,
                                                        const std::string& execution_id);
  // Sends a decision kept during the user's pause when its execution still
  // waits for the same request; false (nothing sent) otherwise. The caller
  // holds the task's reservation.
  bool SendKeptRobotDecision(const std::string& task_id, const KeptResults::Decision& kept);
  // Keeps a result that came back during the user's pause; when the
  // workflow runs again meanwhile, applies it at once.
  void KeepRobotDecision(const std::string& task_id, KeptResults::Decision kept);
  void KeepTaskRecovery(const std::string& task_id, KeptResults::Recovery kept);
  bool robotDecisionStillCurrent(const std::string& task_id, const std::string& subtask_id,
                                 const std::string& execution_id);
  // Appends "agent.decision_attempted" to the execution's log (best effort).
  void recordRobotDecisionAttempt(const std::string& execution_id, int attempt, const core::Error* error);
  // The subtask, task and running workflow "paused" with
  // "robot_agent_decision_failed".
  void pauseRobotDecisionFailure(const std::string& task_id, const std::string& subtask_id, const core::Json& request,
                                 const core::Error& cause, int attempts, const store::RobotExecution& execution);

  // Task recovery after a failed robot execution (task_recovery.cpp).
  //
  // The task paused after a failed execution that did not act physically.
  void launchTaskRecovery(const core::Context& ctx, const store::Task& task, const store::SubTask& subtask,
                          const store::RobotExecution& execution);
  // Starts the recovery job for a task the caller reserved.
  void launchReservedTaskRecovery(const core::Context& ctx, const std::optional<store::Interaction>& answer,
                                  TaskRecoveryExecutor& executor, const store::Task& task,
                                  const store::SubTask& subtask, const store::RobotExecution& execution);
  // The recovery runs again with the user's answer to its agent's question.
  core::Status resumeTaskRecoveryFromInteraction(const core::Context& ctx, const store::Interaction& answer,
                                                 const store::Task& task);
  // Whether a recovery's decision may still be applied.
  bool failedRecoveryStillCurrent(const store::Task& task, const store::SubTask& subtask,
                                  const store::RobotExecution& execution);
  // The workflow of records that still wait for the recovery's decision,
  // unchanged since the revision the recovery holds (whatever the
  // workflow's own state); nullopt when they do not.
  std::optional<store::Workflow> FailedRecoveryWaitingIn(const store::Task& task, const store::SubTask& subtask,
                                                         const store::RobotExecution& execution);
  // Applies a recovery decision to records that still wait for it; true
  // when the task was revised and runs on with its replacements.
  bool ApplyTaskRecoveryDecision(const store::Task& task, const store::SubTask& subtask, TaskRecoveryDecision decision);
  // Applies a recovery decision kept during the user's pause under the
  // caller's reservation: nullopt when its records changed otherwise
  // (nothing applied), else whether the task was revised.
  std::optional<bool> ApplyKeptTaskRecovery(const KeptResults::Recovery& kept);
  // The paused task "failed" with "robot_recovery_failed".
  void failPausedTask(const std::string& task_id, const std::string& failed_subtask_id, const std::string& summary);

  // Task questions (task_questions.cpp).
  //
  // Continues the task of an answered or cancelled question.
  core::Status resumeTaskFromInteraction(const core::Context& ctx, const std::string& user_id,
                                         const store::Interaction& interaction);
  // After the run that asked let go of its task: the task's question,
  // answered or cancelled while the run still held the task, continues
  // the task now and is marked handled (a failure is recorded on it).
  // An answer that already has its continuation run was routed and is
  // left to that routing.
  void ContinueEarlyAnswer(const core::Context& ctx, const std::string& user_id, const std::string& task_id);
  // A planning question's answer: the task back to planning, a new
  // planning run; returns once that run is on record.
  core::Status resumeTaskPlanningFromInteraction(const core::Context& ctx, const std::string& user_id,
                                                 const store::Interaction& interaction, const store::Workflow& workflow,
                                                 const store::Task& task);

  // User controls (workflow_controls.cpp).
  //
  // The tasks a restart paused, each with a new run.
  core::Status resumePausedTasks(const core::Context& ctx, const std::string& user_id, const std::string& workflow_id);
  // What a decision retry takes up again.
  struct DecisionRetryTarget {
    core::Json request;
    store::Task task;
    store::SubTask subtask;
    store::RobotExecution execution;
  };
  core::Result<DecisionRetryTarget> robotDecisionRetryTarget(const store::WorkflowView& view);
  // Whether the user may lift the workflow's pause.
  core::Status validateExplicitWorkflowResume(const store::WorkflowView& view);
  // What a running workflow takes up after a pause: the answers given
  // meanwhile, then the decisions and recovery results kept meanwhile, or
  // else the decisions and recoveries its tasks still wait for.
  void TakeUpPausedWork(const core::Context& ctx, const std::string& workflow_id);

  // Stopping workflows (stop_steps.cpp).
  //
  // Every unfinished task of the workflow toward "stopped", its attempt
  // cancelled and its subtasks' executions asked to stop.
  core::Status stopWorkflowTasks(const core::Context& ctx, const std::string& project_id,
                                 const std::string& workflow_id);
  // "pending" → "stopped", "running"/"paused" → "stopping" ("user_stopped");
  // other statuses unchanged. Revision conflicts are tried three times.
  core::Result<store::Task> moveTaskTowardStop(const store::Task& task);
  // The same for a subtask, with "task_stopped".
  core::Result<store::SubTask> moveSubTaskTowardStop(const store::SubTask& subtask);
  // stopTaskSubTasks (declared above): active executions are asked to
  // stop, ended ones settle their subtask.
  // Settles a stopping subtask by its ended execution; false while the
  // execution has not ended.
  core::Result<bool> settleTerminalExecutionForStop(const std::string& task_id, const store::SubTask& subtask,
                                                    const store::RobotExecution& execution);
  // The stopping subtask and its task "paused" with "execution_state_unknown".
  core::Status pauseStoppingRobotSubTaskUnknown(const std::string& task_id, const store::SubTask& subtask,
                                                const store::RobotExecution& execution);
  // convergeStoppedWorkflow (declared above) releases the resource keys of
  // the tasks it passes.
  // Whether the execution's log shows a started physical action.
  core::Result<bool> robotExecutionStartedPhysicalAction(const std::string& execution_id);
  // Whether the execution may have acted physically: any action not proven
  // to be a non-physical one counts.
  core::Result<bool> robotExecutionMayHavePhysicalAction(const std::string& execution_id);

  // The stale binding found by a pass: the task waits, the workflow pauses.
  void PauseForStaleMap(const store::Workflow& workflow, const store::Task& task);
  // Stores and announces the leader's message that the workflow started.
  void PostWorkflowStarted(const store::PlanProposal& proposal, int64_t revision, const store::Workflow& workflow);

  Deps deps_;
  std::atomic<ConversationInteractionResumer*> resumer_{nullptr};
  store::Workflows& workflows_;
  store::PlanProposals& proposals_;
  store::Projects& projects_;
  store::ProjectAccess& project_access_;
  store::Conversations& conversations_;
  store::Interactions& interactions_;
  store::Runs& runs_;
  store::TaskAssignments& assignments_;
  store::TaskContinuations& continuations_;
  store::SubTaskPlans& subtask_plans_;
  store::RobotExecutions& robot_executions_;
  const core::Clock& clock_;
  TaskClaims claims_;
  CompletionOrder completions_;
  MapScopeValidator map_scopes_;
  WorkflowEvents events_;
  KeptResults kept_;
  HeldRecoveries recoveries_;
  // Declared last: destroyed first, waiting for the jobs that use the rest.
  std::unique_ptr<PoolTaskRunner> own_runner_;
  TaskRunner* runner_;
};

}  // namespace talveron::workflow
