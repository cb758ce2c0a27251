// Test access to the private steps of the workflow service: preparation
// and launch, execution and completion of tasks (static forwarders), and
// the robot reactions and stop steps (through an instance).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/workflow/service.h"

namespace talveron::workflow {

// Apart from PrepareRunnableTask, which turns a callback into a return value, the methods add no
// logic of their own, so a test exercises the service's real steps. Service has to grant this
// class access to its private members, and a changed signature there must be followed here. A
// method with a context parameter lets the test choose the context; several instance methods fix
// it to Context::Background() instead.
class ServiceTestAccess {
 public:
  // Nothing comes back from the launch, so a test reads its outcome from the records or events it
  // leaves. Without a planning_answer the service gets an empty optional.
  static void PrepareAndLaunchTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                   const store::Workflow& workflow, const store::Task& task,
                                   const std::optional<store::Interaction>& planning_answer = std::nullopt) {
    service.prepareAndLaunchTask(ctx, user_id, workflow, task, planning_answer);
  }
  // Waits for nothing: the callback fills a local variable through a reference, so this fits only
  // a preparation that calls back before prepareRunnableTask returns. A planner that starts runs
  // and reports later needs PrepareAndLaunchTask or a callback of the test's own.
  static core::Result<store::Task> PrepareRunnableTask(
      Service& service, const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
      const store::Task& task, const std::optional<store::Interaction>& planning_answer = std::nullopt) {
    // With a planner that does not start runs the task is prepared before
    // the call returns.
    std::optional<core::Result<store::Task>> prepared;
    service.prepareRunnableTask(ctx, user_id, workflow, task, planning_answer,
                                [&prepared](core::Result<store::Task> result) { prepared = std::move(result); });
    // An empty optional means the callback has not run. A preparation that ran and failed fills
    // the optional with its error, which the next line returns, so the two failures stay apart by
    // their message.
    if (!prepared) return core::Fail("task preparation did not end before the call returned");
    return std::move(*prepared);
  }
  // With both defaults the launch carries no answer and does not allow an interrupted retry; a
  // test of either path has to ask for it explicitly.
  static core::Status LaunchReservedTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                         const store::Workflow& workflow, const store::Task& task,
                                         const std::optional<store::Interaction>& answer = std::nullopt,
                                         bool allow_interrupted_retry = false) {
    return service.launchReservedTask(ctx, user_id, workflow, task, answer, allow_interrupted_retry);
  }
  static core::Status LaunchRunningTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                        const store::Workflow& workflow, const store::Task& task) {
    return service.launchRunningTask(ctx, user_id, workflow, task);
  }
  // The answer is a plain bool, so a refused claim comes without an error that would tell the
  // reason.
  static bool ClaimTaskResources(Service& service, const store::Workflow& workflow, const store::Task& task) {
    return service.claimTaskResources(workflow, task);
  }

  // The answer stands before the workflow here, while the launch methods above take it last. The
  // run session is the caller's to supply, since this enters at execution and skips the launch
  // steps.
  static void ExecuteTask(Service& service, const core::Context& run_ctx, const std::string& user_id,
                          const std::optional<store::Interaction>& answer, const store::Workflow& workflow,
                          const store::Task& task, const store::RunSession& run) {
    service.executeTask(run_ctx, user_id, answer, workflow, task, run);
  }
  static core::Status ContinueOrFinishTask(Service& service, const core::Context& ctx, const std::string& task_id) {
    return service.continueOrFinishTask(ctx, task_id);
  }
  // Takes the task's id rather than its record and returns no status, so a test re-reads the task
  // to see what became of it.
  static void FailTask(Service& service, const std::string& task_id, const core::Error& cause) {
    service.failTask(task_id, cause);
  }
  static void FinishOrSchedule(Service& service, const core::Context& ctx, const std::string& user_id,
                               const std::string& workflow_id) {
    service.finishOrSchedule(ctx, user_id, workflow_id);
  }

  // Keeps a reference and owns nothing: the service must outlive this object. In a fixture that
  // resets its service in TearDown, no call may go through the object after that.
  explicit ServiceTestAccess(Service& service) : service_(service) {}

  // Robot execution reactions.
  core::Status CompleteRobotSubTask(const store::SubTask& subtask, const store::RobotExecution& execution) {
    return service_.completeRobotSubTask(subtask, execution);
  }
  // The order differs from CompleteRobotSubTask: the reason and the result come first, then the
  // task, then its subtask.
  core::Status PauseRobotSubTask(const std::string& reason, const core::Json& result, const store::Task& task,
                                 const store::SubTask& subtask) {
    return service_.pauseRobotSubTask(reason, result, task, subtask);
  }

  // Stop steps.
  core::Status StopWorkflowTasks(const std::string& project_id, const std::string& workflow_id) {
    // StopWorkflow reaches this step only after it has moved the workflow to stopping and
    // discarded the results kept for a resume. A test that calls it alone has to set up the state
    // it wants itself.
    return service_.stopWorkflowTasks(core::Context::Background(), project_id, workflow_id);
  }
  // The record passed in is const and keeps its old status and revision. Further steps should use
  // the returned one, or their writes may meet a revision conflict.
  core::Result<store::Task> MoveTaskTowardStop(const store::Task& task) { return service_.moveTaskTowardStop(task); }
  core::Result<store::SubTask> MoveSubTaskTowardStop(const store::SubTask& subtask) {
    return service_.moveSubTaskTowardStop(subtask);
  }
  core::Status StopTaskSubTasks(const std::string& project_id, const store::Task& task) {
    return service_.stopTaskSubTasks(core::Context::Background(), project_id, task);
  }
  // Carries two answers: the Result tells whether the step succeeded, the bool inside what it
  // found. A successful false still passes EXPECT_TRUE on the Result, so a test has to check the
  // Result first and then the value it holds.
  core::Result<bool> SettleTerminalExecutionForStop(const std::string& task_id, const store::SubTask& subtask,
                                                    const store::RobotExecution& execution) {
    return service_.settleTerminalExecutionForStop(task_id, subtask, execution);
  }
  // StopWorkflow ignores this status, because tasks still settling converge the workflow later,
  // while ConfirmWorkflowStop returns its error. Here a test can look at the status directly.
  core::Status ConvergeStoppedWorkflow(const std::string& workflow_id) {
    return service_.convergeStoppedWorkflow(core::Context::Background(), workflow_id);
  }
  core::Result<bool> StartedPhysicalAction(const std::string& execution_id) {
    return service_.robotExecutionStartedPhysicalAction(execution_id);
  }
  core::Result<bool> MayHavePhysicalAction(const std::string& execution_id) {
    return service_.robotExecutionMayHavePhysicalAction(execution_id);
  }

  // How many decisions and recovery results wait for a resume.
  size_t KeptResultCount() const { return service_.kept_.Size(); }

  // Robot agent decisions.
  void LaunchRobotAgentDecision(const store::Task& task, const store::SubTask& subtask,
                                const store::RobotExecution& execution, const core::Json& event) {
    service_.launchRobotAgentDecision(core::Context::Background(), task, subtask, execution, event);
  }
  void ResumeWaitingRobotDecision(const store::Task& task, const store::SubTask& subtask,
                                  const store::RobotExecution& execution) {
    service_.ResumeWaitingRobotDecision(core::Context::Background(), task, subtask, execution);
  }
  // Unlike LaunchRobotAgentDecision, this takes the executor, the context and the finished request
  // from the test. It goes through the service's variant with an answer even when the optional is
  // empty.
  void LaunchReservedRobotAgentDecision(const core::Context& ctx, const core::Json& request,
                                        const std::optional<store::Interaction>& answer,
                                        RobotAgentDecisionExecutor& executor, const store::Task& task,
                                        const store::SubTask& subtask, const store::RobotExecution& execution) {
    service_.launchReservedRobotAgentDecisionWithAnswer(ctx, request, answer, executor, task, subtask, execution);
  }
  core::Status ResumeRobotDecisionFromInteraction(const store::Interaction& answer, const store::Task& task) {
    return service_.resumeRobotDecisionFromInteraction(core::Context::Background(), answer, task);
  }
  // Three outcomes are possible: an error, success with an empty optional, and success with a
  // request. A test unwraps the Result first and the optional after it.
  core::Result<std::optional<core::Json>> LatestRobotAgentRequest(const std::string& execution_id) {
    return service_.latestRobotAgentRequest(execution_id);
  }
  // All three ids are strings, so a swapped pair compiles; the order is task, subtask, execution.
  // Being a plain bool, the answer has no room for an error.
  bool RobotDecisionStillCurrent(const std::string& task_id, const std::string& subtask_id,
                                 const std::string& execution_id) {
    return service_.robotDecisionStillCurrent(task_id, subtask_id, execution_id);
  }
  // The error is a plain pointer and is passed on unchanged, so what it points to stays the test's
  // and must live at least as long as the call.
  void RecordRobotDecisionAttempt(const std::string& execution_id, int attempt, const core::Error* error) {
    service_.recordRobotDecisionAttempt(execution_id, attempt, error);
  }
  void PauseRobotDecisionFailure(const std::string& task_id, const std::string& subtask_id, const core::Json& request,
                                 const core::Error& cause, int attempts, const store::RobotExecution& execution) {
    service_.pauseRobotDecisionFailure(task_id, subtask_id, request, cause, attempts, execution);
  }

  // Task recovery.
  void LaunchTaskRecovery(const store::Task& task, const store::SubTask& subtask,
                          const store::RobotExecution& execution) {
    service_.launchTaskRecovery(core::Context::Background(), task, subtask, execution);
  }
  // As with the reserved decision launch, the test brings its own executor and context; the
  // executor is passed by reference and must outlive whatever work the launch leaves running.
  void LaunchReservedTaskRecovery(const core::Context& ctx, const std::optional<store::Interaction>& answer,
                                  TaskRecoveryExecutor& executor, const store::Task& task,
                                  const store::SubTask& subtask, const store::RobotExecution& execution) {
    service_.launchReservedTaskRecovery(ctx, answer, executor, task, subtask, execution);
  }
  core::Status ResumeTaskRecoveryFromInteraction(const store::Interaction& answer, const store::Task& task) {
    return service_.resumeTaskRecoveryFromInteraction(core::Context::Background(), answer, task);
  }
  bool FailedRecoveryStillCurrent(const store::Task& task, const store::SubTask& subtask,
                                  const store::RobotExecution& execution) {
    return service_.failedRecoveryStillCurrent(task, subtask, execution);
  }
  // Three strings in a row: the task, the failed subtask, then the summary. The compiler does not
  // notice a swap.
  void FailPausedTask(const std::string& task_id, const std::string& failed_subtask_id, const std::string& summary) {
    service_.failPausedTask(task_id, failed_subtask_id, summary);
  }

  // Task questions.
  core::Status ResumeTaskFromInteraction(const core::Context& ctx, const std::string& user_id,
                                         const store::Interaction& interaction) {
    return service_.resumeTaskFromInteraction(ctx, user_id, interaction);
  }
  core::Status ResumeTaskPlanningFromInteraction(const core::Context& ctx, const std::string& user_id,
                                                 const store::Interaction& interaction, const store::Workflow& workflow,
                                                 const store::Task& task) {
    return service_.resumeTaskPlanningFromInteraction(ctx, user_id, interaction, workflow, task);
  }

  // User controls.
  core::Status ResumePausedTasks(const std::string& user_id, const std::string& workflow_id) {
    return service_.resumePausedTasks(core::Context::Background(), user_id, workflow_id);
  }
  // The view is the caller's snapshot: changes made after it was read are not in it, so a test
  // that alters records should load a new view before asking.
  core::Result<Service::DecisionRetryTarget> RobotDecisionRetryTarget(const store::WorkflowView& view) {
    return service_.robotDecisionRetryTarget(view);
  }
  core::Status ValidateExplicitWorkflowResume(const store::WorkflowView& view) {
    return service_.validateExplicitWorkflowResume(view);
  }

 private:
  // A reference cannot be bound again, so a test that replaces its service needs a new access
  // object.
  Service& service_;
};

}  // namespace talveron::workflow
