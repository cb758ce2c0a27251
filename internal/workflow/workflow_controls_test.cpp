/*
 * Tests pausing, resuming and retrying a workflow through the service, with the starting state
 * written straight into the store. Tests seed rows in the state they need, call the service with
 * the revision they believe current, then compare the stored states, the published events and the
 * requests that reached the fake agent. Background work waits in a hand-driven runner, so a test
 * can look at the state between a call and the jobs it queued, or pause the workflow before a
 * queued decision comes back. Later fixtures build on the first one and add a failed decision, or
 * a decision or recovery that arrives during a user's pause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/runs.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_agent_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Shared base for the control tests: thin wrappers over the service calls for user "u1" and
// workflow "wf-1", plus helpers that edit rows directly to reach states a test could not easily
// produce through the service.
class WorkflowControlsTest : public RobotAgentTest {
 protected:
  // The base set-up has to come first, since the update needs its store and project_. Without the
  // running mode, the tests that expect a reserved task after a resume would see nothing
  // scheduled.
  void SetUp() override {
    RobotAgentTest::SetUp();
    // Scheduling passes start tasks of running projects only.
    Exec("UPDATE projects SET mode = 'running' WHERE id = ?", {project_});
  }

  // Asks the service for a pause at the given revision. A seeded workflow starts at revision 1,
  // and a successful pause moves it to 2, which is why tests that pause first go on with
  // Resume(2).
  core::Result<store::WorkflowView> Pause(int64_t revision) {
    return service_->PauseWorkflow(core::Context::Background(), "u1", project_, "wf-1", revision);
  }
  core::Result<store::WorkflowView> Resume(int64_t revision) {
    return service_->ResumeWorkflow(core::Context::Background(), "u1", project_, "wf-1", revision);
  }
  core::Result<store::WorkflowView> Retry(int64_t revision) {
    return service_->RetryRobotAgentDecision(core::Context::Background(), "u1", project_, "wf-1", revision);
  }
  core::Result<store::WorkflowView> View() { return store::Workflows(*ts_).GetWorkflowView("wf-1"); }

  // Unlike the one-argument overload, this writes the row directly: no service check runs, no
  // event is published and the row's revision stays as it was. kind is the table name, "tasks" or
  // "subtasks", joined into the SQL because a placeholder can bind values but not identifiers.
  void Pause(const std::string& kind, const std::string& id, const std::string& reason) {
    Exec("UPDATE " + kind + " SET status = 'paused', waiting_reason = ? WHERE id = ?", {reason, id});
  }
  // Makes task_id wait for depends_on; swapping the arguments reverses the dependency.
  void Depend(const std::string& task_id, const std::string& depends_on) {
    Exec("INSERT INTO task_dependencies (workflow_id, task_id, depends_on_task_id) VALUES ('wf-1', ?, ?)",
         {task_id, depends_on});
  }
  // Lists the project's runs and picks out those of one task here, as the filter passed to the
  // store names the project alone. EXPECT is used because ASSERT cannot return from a function
  // with a result; after a failed listing the loop walks an empty vector, so the failure is
  // recorded without reading a missing page.
  std::vector<store::RunSession> RunsOf(const std::string& task_id) {
    auto page = store::Runs(*ts_).ListRunSessions(store::RunFilter{project_, "", ""}, 0, 0);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<store::RunSession> runs;
    for (const auto& run : page ? page->runs : std::vector<store::RunSession>{}) {
      if (run.task_id == task_id) runs.push_back(run);
    }
    return runs;
  }
  // Joins status and reason, so a task without a reason keeps the slash: "running/" against
  // "paused/waiting_input".
  std::string StateOf(const store::Task& task) { return task.status + "/" + task.waiting_reason; }
  std::string StateOf(const store::SubTask& subtask) { return subtask.status + "/" + subtask.waiting_reason; }
};

// A pause stops new starts but not work under way. States() shows three entries here and task-2 is
// not among them, so its status is checked on its own at the end.
TEST_F(WorkflowControlsTest, PauseLetsRunningWorkGoOnAndStartsNoNewTask) {
  AddWorkflow("running");
  AddTask("task-1", 1, "running", "robot-1");
  AddSubTask("sub-1", "task-1", 1, "running", "", "agent_step");
  AddTask("task-2", 2, "pending");

  auto view = Pause(1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status + "/" + view->workflow.reason, "paused/user_paused");
  EXPECT_THAT(States(), ElementsAre("paused/user_paused", "running/", "running/"));
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.paused"));

  // The running task carries on with its next run; the pending one waits.
  ASSERT_TRUE(ServiceTestAccess::LaunchRunningTask(*service_, core::Context::Background(), "u1", Workflow(), Task()));
  // One run exists although the workflow is paused: launching the next run of a running task does
  // not depend on the workflow's status.
  EXPECT_THAT(RunsOf("task-1"), SizeIs(1));
  service_->Schedule(core::Context::Background(), "u1", "wf-1");
  // A scheduling pass reserves a task before handing it to the runner, so a missing claim shows
  // the pass left task-2 alone and did not merely delay its job.
  EXPECT_FALSE(service_->Claims().Reserved("task-2"));
  EXPECT_EQ(Task("task-2").status, "pending");
}

// The first row has a status that can be paused but revision 2 against the stored 1, so the
// revision is what fails. The other two rows carry the right revision, so their status is what
// fails.
TEST_F(WorkflowControlsTest, PauseIsRefusedAtAStaleRevisionOrFromAnEndedWorkflow) {
  struct Case {
    std::string status;
    int64_t revision;
    const core::Error& want;
  } cases[] = {
      {"running", 2, store::ErrRevisionConflict},
      {"completed", 1, store::ErrInvalidState},
      {"paused", 1, store::ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Starts each row from a fresh workflow at revision 1 with no recorded events; otherwise the
    // revision and the empty event list would depend on the rows before.
    Reset();
    AddWorkflow(c.status);
    auto got = Pause(c.revision);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), c.want)) << got.error().Message();
    EXPECT_EQ(Workflow().status, c.status);
    EXPECT_THAT(events_.Types(), IsEmpty());
  }
}

// The reason decides whether a user may resume. The first rows fail on the workflow's revision or
// its own reason; the later ones have a reason that can be resumed elsewhere in these tests and
// fail because of what their tasks or subtasks hold.
TEST_F(WorkflowControlsTest, ResumeRefusesPausesTheUserMayNotLift) {
  struct Case {
    std::string name;
    std::string workflow_reason;
    int64_t revision;
    std::function<void()> arrange;
    const core::Error& want;
  } cases[] = {
      {"stale revision", "user_paused", 2, [] {}, store::ErrRevisionConflict},
      {"map changed", "map_generation_changed", 1, [] {}, store::ErrInvalidState},
      {"unknown execution", "execution_state_unknown", 1, [] {}, store::ErrInvalidState},
      {"failed decision", "robot_agent_decision_failed", 1, [] {}, store::ErrInvalidState},
      {"failed resume", "resume_failed", 1, [] {}, store::ErrInvalidState},
      {"no reason", "", 1, [] {}, store::ErrInvalidState},
      {"user pause over an unknown execution", "user_paused", 1,
       [this] {
         // The workflow's "user_paused" alone would allow the resume; the task's unknown execution
         // is what forbids it.
         AddTask("task-1", 1, "paused", "robot-1");
         Pause("tasks", "task-1", "execution_state_unknown");
       },
       store::ErrInvalidState},
      {"user pause over a failed decision and an unknown execution", "user_paused", 1,
       [this] {
         // A failed decision under a user pause does not refuse a resume by itself, it hands the
         // workflow over to the retry. The second task's unknown execution must therefore win,
         // whichever task is looked at first.
         AddTask("task-1", 1, "paused", "robot-1");
         Pause("tasks", "task-1", "robot_agent_decision_failed");
         AddTask("task-2", 2, "paused", "robot-2");
         Pause("tasks", "task-2", "execution_state_unknown");
       },
       store::ErrInvalidState},
      {"restart with a robot execution", "server_restarted", 1,
       [this] {
         // Interrupted agent steps can be started again after a restart, but sub-1 refers to robot
         // execution "rex-1", and that reference turns the same pause into a refusal.
         AddTask("task-1", 1, "paused", "robot-1");
         Pause("tasks", "task-1", "server_restarted");
         AddSubTask("sub-1", "task-1", 1, "paused", "rex-1");
         Pause("subtasks", "sub-1", "server_restarted");
       },
       store::ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddWorkflow("paused", c.workflow_reason);
    c.arrange();
    auto got = Resume(c.revision);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), c.want)) << got.error().Message();
    // Compares status, reason and revision in one string, such as "paused/user_paused@1". The
    // unchanged revision shows that the refusal came before any write to the workflow.
    EXPECT_EQ(Workflow().status + "/" + Workflow().reason + "@" + std::to_string(Workflow().revision),
              "paused/" + c.workflow_reason + "@1");
    EXPECT_THAT(events_.Types(), IsEmpty());
  }
}

// Lifting the user's pause must not lift the waits beneath it: task-1 still needs its input, while
// task-2 is free to start in the same call.
TEST_F(WorkflowControlsTest, ResumeAfterAUserPauseSchedulesAndLeavesWaitingTasksToTheirAnswers) {
  AddWorkflow("paused", "user_paused");
  AddTask("task-1", 1, "paused", "robot-1");
  Pause("tasks", "task-1", "waiting_input");
  AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
  Pause("subtasks", "sub-1", "waiting_input");
  AddTask("task-2", 2, "pending");

  auto view = Resume(1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status + "/" + view->workflow.reason, "running/");
  EXPECT_THAT(States(), ElementsAre("running/", "paused/waiting_input", "paused/waiting_input"));
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.resumed"));
  // The pass reserved the runnable task and handed it to the runner.
  EXPECT_TRUE(service_->Claims().Reserved("task-2"));
  // The runner holds its jobs until told to run them, so the claim on task-2 is still visible and
  // the single job is the one for task-2. Calling RunAll() before these checks could release the
  // claim.
  EXPECT_EQ(runner_.Pending(), 1u);
  EXPECT_THAT(RunsOf("task-1"), IsEmpty());
}

// With no open task left, the resume finishes the workflow instead of leaving it running. The view
// already says "completed", and "workflow.resumed" comes last, so settling happens before the
// resume is announced.
TEST_F(WorkflowControlsTest, AWorkflowWhoseTasksEndedDuringThePauseSettlesOnResume) {
  AddWorkflow("paused", "user_paused");
  AddTask("task-1", 1, "completed");
  auto view = Resume(1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status, "completed");
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.completed", "message.done", "workflow.resumed"));
}

// An answer given during the pause is stored but not acted on; the resume has to pick it up, or
// the task would wait for an answer it already has.
TEST_F(WorkflowControlsTest, AnAnswerKeptDuringThePauseIsRoutedOnResume) {
  AddWorkflow("paused", "user_paused");
  AddTask("task-1", 1, "paused", "robot-1");
  Pause("tasks", "task-1", "waiting_input");
  store::Interaction question;
  question.id = "ix-1";
  question.session_id = "cs-1";
  question.workflow_id = "wf-1";
  question.task_id = "task-1";
  // Ties the question to the task's present revision. The answer below is given at the same value,
  // so the two must stay equal for it to be accepted.
  question.source_revision = Task().revision;
  question.type = "input";
  question.status = "pending";
  question.payload = "{}";
  question.created_at = clock_.Now();
  auto created = store::Interactions(*ts_).CreateInteraction(question);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(store::Interactions(*ts_).AnswerInteractionAtRevision("ix-1", R"({"ok":true})", question.source_revision,
                                                                    clock_.Now()));
  // Plants the error a routing attempt during the pause leaves behind. It serves as a marker: if
  // the resume routes the answer again, the text is replaced. The test does not fix what the new
  // text is.
  ASSERT_TRUE(store::Interactions(*ts_).RecordInteractionHandlingError("ix-1", "workflow paused"));

  ASSERT_TRUE(Resume(1));
  // The routing was asked again: its answer replaced the earlier one.
  auto routed = store::Interactions(*ts_).GetInteraction("ix-1");
  ASSERT_TRUE(routed) << routed.error().Message();
  EXPECT_NE(routed->handling_error, "workflow paused");
}

TEST_F(WorkflowControlsTest, ARecoveryDroppedDuringAUserPauseRunsAgainOnResume) {
  // The recovery's decision came back while the user had paused the
  // workflow: the task still waits with "recovery_running".
  OneRobotTask("paused", "paused", "paused");
  // Sets the reason by hand, since OneRobotTask takes the statuses of workflow, task and subtask
  // but no reasons. Without "user_paused" the resume would be refused.
  Exec("UPDATE workflows SET reason = 'user_paused'");
  Pause("tasks", "task-1", "recovery_running");
  Pause("subtasks", "sub-1", "recovery_running");
  SaveExecution("rex-1", "failed");
  // The scripted agent gives up on the task. Its summary later turns up in result_summary, which
  // proves that this decision, and not some default, ended the task.
  agent_.OnRecover([](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
    return TaskRecoveryDecision{"fail_task", {}, "无法恢复"};
  });

  ASSERT_TRUE(Resume(1));
  runner_.RunAll();
  // Asserts the size before reading element 0, so that a recovery that never ran fails the test
  // instead of reading past the end. The failed execution handed to the agent must be the one
  // sub-1 refers to.
  ASSERT_THAT(agent_.Recoveries(), SizeIs(1));
  EXPECT_EQ(agent_.Recoveries()[0].execution.id, "rex-1");
  EXPECT_EQ(StateOf(Task()), "failed/robot_recovery_failed");
  EXPECT_EQ(Task().result_summary, "无法恢复");
}

// After a restart, task-1 is started again from its interrupted agent step, while task-2 stays
// paused until its predecessor completes. A later change that resumed all "server_restarted" tasks
// alike would break the dependency order.
TEST_F(WorkflowControlsTest, ResumeAfterARestartStartsTheInterruptedTasksAgain) {
  AddWorkflow("paused", "server_restarted");
  AddTask("task-1", 1, "paused", "robot-1");
  Pause("tasks", "task-1", "server_restarted");
  AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
  Pause("subtasks", "sub-1", "server_restarted");
  AddSubTask("sub-2", "task-1", 2, "pending");
  // Its predecessor is not completed: it waits.
  AddTask("task-2", 2, "paused");
  Pause("tasks", "task-2", "server_restarted");
  Depend("task-2", "task-1");

  auto view = Resume(1);
  ASSERT_TRUE(view) << view.error().Message();
  // The interrupted step goes back to "pending" so that the new run can start it again, while the
  // task is already "running".
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "pending/"));
  EXPECT_EQ(StateOf(SubTask("sub-2")), "pending/");
  EXPECT_EQ(StateOf(Task("task-2")), "paused/server_restarted");
  auto runs = RunsOf("task-1");
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].status, "running");
  EXPECT_THAT(RunsOf("task-2"), IsEmpty());
  // The claim and the queued job belong together: the job has not run yet, so task-1 is still
  // reserved for it.
  EXPECT_TRUE(service_->Claims().Reserved("task-1"));
  EXPECT_EQ(runner_.Pending(), 1u);
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.resumed"));
}

// The robot stop fixture wires no task executor.
class ControlsWithoutExecutorTest : public RobotStopTest {};

// Both calls need an executor and say so before they look at the workflow's state. The retry shows
// the order: "user_paused" is no valid state for it, yet the error is ErrExecutorUnavailable and
// not ErrInvalidState. The service is called directly because the wrappers belong to another
// fixture.
TEST_F(ControlsWithoutExecutorTest, ResumeAndRetryAreRefused) {
  AddWorkflow("paused", "user_paused");
  auto ctx = core::Context::Background();
  auto resumed = service_->ResumeWorkflow(ctx, "u1", project_, "wf-1", 1);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(core::Is(resumed.error(), ErrExecutorUnavailable));
  auto retried = service_->RetryRobotAgentDecision(ctx, "u1", project_, "wf-1", 1);
  ASSERT_FALSE(retried);
  EXPECT_TRUE(core::Is(retried.error(), ErrExecutorUnavailable));
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "paused/user_paused");
}

// A workflow paused by a failed decision of sub-1 (task-1), whose
// execution rex-1 waits for its agent with a recorded request.
class DecisionRetryTest : public WorkflowControlsTest {
 protected:
  // Writes the same reason on workflow, task and subtask, since a retry wants to find the failure
  // on all three. The execution must be waiting for its agent, and the recorded "agent.requested"
  // event supplies the request to be decided again; the refusal cases below each take one of these
  // pieces away.
  void FailedDecision() {
    AddWorkflow("paused", "robot_agent_decision_failed");
    AddTask("task-1", 1, "paused", "robot-1");
    Pause("tasks", "task-1", "robot_agent_decision_failed");
    AddSubTask("sub-1", "task-1", 1, "paused", "rex-1");
    Pause("subtasks", "sub-1", "robot_agent_decision_failed");
    SaveExecution("rex-1", "waiting_agent");
    AddEvent("rex-1", 1, "agent.requested", R"({"stage":"pick","decision_key":"k1","decision_revision":1})");
  }
};

// Each row spoils one condition of FailedDecision(), so a row that stops being refused points to
// the check that was lost. Two candidates are refused as well: the retry does not choose between
// them.
TEST_F(DecisionRetryTest, TheTargetIsTheOneFailedDecisionWithAWaitingExecution) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const core::Error& want;
  } cases[] = {
      {"workflow paused by the user", [this] { Exec("UPDATE workflows SET reason = 'user_paused'"); },
       store::ErrInvalidState},
      {"two failed tasks",
       [this] {
         AddTask("task-2", 2, "paused", "robot-2");
         Pause("tasks", "task-2", "robot_agent_decision_failed");
       },
       store::ErrInvalidState},
      {"no robot subtask", [this] { Exec("UPDATE subtasks SET kind = 'agent_step'"); }, store::ErrInvalidState},
      {"two failed subtasks",
       [this] {
         AddSubTask("sub-2", "task-1", 2, "paused", "rex-2");
         Pause("subtasks", "sub-2", "robot_agent_decision_failed");
       },
       store::ErrInvalidState},
      {"execution no longer waiting", [this] { SaveExecution("rex-1", "running"); }, store::ErrInvalidState},
      {"execution of another subtask",
       [this] {
         // Leaves sub-1 pointing at rex-1 while rex-1 names sub-9 as its owner, so following the
         // reference alone is not enough; the link must hold in both directions. The ASSERT
         // returns from this lambda only, so on a failed save the loop body still goes on.
         auto exec = SaveExecution("rex-1", "waiting_agent");
         exec.subtask_id = "sub-9";
         ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
       },
       store::ErrInvalidState},
      {"execution missing", [this] { Exec("UPDATE subtasks SET execution_ref = 'rex-9'"); }, store::ErrNotFound},
      {"no recorded request", [this] { Exec("DELETE FROM robot_execution_events"); }, store::ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Clears the executions in addition to Reset(), so that a row altered by an earlier case, such
    // as rex-1 owned by sub-9, cannot affect the next.
    Exec("DELETE FROM robot_executions");
    FailedDecision();
    c.arrange();
    // Read after arrange(), because the target is worked out from this view; an earlier one would
    // still show the unspoiled rows.
    auto view = View();
    ASSERT_TRUE(view) << view.error().Message();
    // Asks for the target directly to check the exact error, then goes through the service below
    // to check that the same refusal leaves the records alone.
    auto target = access_->RobotDecisionRetryTarget(*view);
    ASSERT_FALSE(target);
    EXPECT_TRUE(core::Is(target.error(), c.want)) << target.error().Message();
    // A refused retry changes nothing.
    auto retried = Retry(1);
    ASSERT_FALSE(retried);
    EXPECT_EQ(Workflow().status + "@" + std::to_string(Workflow().revision), "paused@1");
    EXPECT_EQ(StateOf(Task()), "paused/robot_agent_decision_failed");
  }
}

// The workflow is at revision 1 and otherwise fit for a retry, so revision 5 is the sole ground
// for refusal.
TEST_F(DecisionRetryTest, AStaleRevisionIsRefusedBeforeAnythingChanges) {
  FailedDecision();
  auto got = Retry(5);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), store::ErrRevisionConflict));
  EXPECT_THAT(States(), ElementsAre("paused/robot_agent_decision_failed", "paused/robot_agent_decision_failed",
                                    "paused/robot_agent_decision_failed"));
}

// A retry changes statuses and reasons, not findings. The summary, the evidence and even the
// stored failure result must survive until the new decision is in.
TEST_F(DecisionRetryTest, RetryRunsTheDecisionAgainKeepingWhatTheTaskHadFound) {
  FailedDecision();
  Exec("UPDATE tasks SET result_summary = 'half way', evidence_json = '[\"photo-1\"]'");
  Exec("UPDATE subtasks SET result_json = '{\"event\":\"agent.decision_failed\"}'");
  agent_.OnDecide([](const core::Context&, const RobotAgentDecisionRequest&) -> core::Result<core::Json> {
    return *core::Parse(R"({"go":"left"})");
  });

  auto view = Retry(1);
  ASSERT_TRUE(view) << view.error().Message();
  // All three are running before the runner has run anything: the state changes within the call,
  // the decision itself follows in the queued job.
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/"));
  EXPECT_EQ(Task().result_summary, "half way");
  EXPECT_EQ(ResultDoc(Task().evidence), *core::Parse(R"(["photo-1"])"));
  EXPECT_EQ(ResultDoc(SubTask().result), *core::Parse(R"({"event":"agent.decision_failed"})"));
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.robot_decision_retried"));
  // The decision runs in a job of its own and answers the robot.
  runner_.RunAll();
  auto decisions = agent_.Decisions();
  ASSERT_THAT(decisions, SizeIs(1));
  EXPECT_EQ(decisions[0].execution.id, "rex-1");
  // A retry repeats the recorded request without a user's answer, so the optional stays empty.
  EXPECT_FALSE(decisions[0].answer.has_value());
  ASSERT_THAT(replies_.Replies(), SizeIs(1));
  EXPECT_EQ(replies_.Replies()[0].execution_id, "rex-1");
}

// A claim held elsewhere keeps the retry from launching. Nothing may then be left "running" with
// no job behind it, so all three records must read as before, with no event published and the
// agent not asked.
TEST_F(DecisionRetryTest, ABusyTaskPutsEverythingBackToPaused) {
  FailedDecision();
  ASSERT_TRUE(service_->Claims().Reserve("task-1"));
  auto got = Retry(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrTaskBusy));
  EXPECT_THAT(States(), ElementsAre("paused/robot_agent_decision_failed", "paused/robot_agent_decision_failed",
                                    "paused/robot_agent_decision_failed"));
  EXPECT_THAT(events_.Types(), IsEmpty());
  EXPECT_TRUE(agent_.Decisions().empty());
}

TEST_F(DecisionRetryTest, ADecisionDroppedDuringAUserPauseIsTakenUpOnResume) {
  // The decision came back while the user had paused the workflow: the
  // robot still waits, subtask and task run on.
  AddWorkflow("paused", "user_paused");
  // Task and subtask stay "running", so their status gives no hint of the lost decision. The
  // resume has to notice that rex-1 waits for its agent on a recorded request. No result was kept
  // here, so the agent is asked anew.
  AddTask("task-1", 1, "running", "robot-1");
  AddSubTask("sub-1", "task-1", 1, "running", "rex-1");
  SaveExecution("rex-1", "waiting_agent");
  AddEvent("rex-1", 1, "agent.requested", R"({"stage":"pick","decision_key":"k1","decision_revision":1})");
  agent_.OnDecide([](const core::Context&, const RobotAgentDecisionRequest&) -> core::Result<core::Json> {
    return *core::Parse(R"({"go":"left"})");
  });

  ASSERT_TRUE(Resume(1));
  runner_.RunAll();
  ASSERT_THAT(agent_.Decisions(), SizeIs(1));
  ASSERT_THAT(replies_.Replies(), SizeIs(1));
  EXPECT_EQ(replies_.Replies()[0].execution_id, "rex-1");
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/"));
}

// Two pauses overlap here. Lifting the user's pause uncovers the failed decision, so the call
// succeeds but the workflow stays paused under that reason and publishes "workflow.paused" instead
// of "workflow.resumed".
TEST_F(DecisionRetryTest, ResumingAUserPauseOverAFailedDecisionLeavesTheWorkflowToTheRetry) {
  FailedDecision();
  Exec("UPDATE workflows SET reason = 'user_paused'");
  agent_.OnDecide([](const core::Context&, const RobotAgentDecisionRequest&) -> core::Result<core::Json> {
    return *core::Parse(R"({"go":"left"})");
  });

  auto resumed = Resume(1);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(
      resumed->workflow.status + "/" + resumed->workflow.reason + "@" + std::to_string(resumed->workflow.revision),
      "paused/robot_agent_decision_failed@2");
  EXPECT_THAT(States(), ElementsAre("paused/robot_agent_decision_failed", "paused/robot_agent_decision_failed",
                                    "paused/robot_agent_decision_failed"));
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.paused"));
  EXPECT_EQ(runner_.Pending(), 0u);

  // The failed decision's retry now applies.
  ASSERT_TRUE(Retry(2));
  runner_.RunAll();
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/"));
  ASSERT_THAT(replies_.Replies(), SizeIs(1));
  EXPECT_EQ(replies_.Replies()[0].execution_id, "rex-1");
}

// A decision for sub-1 (rex-1 waits for its agent on request "k1") that
// comes back after the user paused the workflow.
class KeptDecisionTest : public WorkflowControlsTest {
 protected:
  // The order makes the decision late: reserve the task, queue the decision, pause, and only then
  // run the job. The pause raises the workflow to revision 2, which the tests pass on. A failed
  // ASSERT in here leaves this helper but not the calling test.
  void DecisionDuringUserPause() {
    OneRobotTask("running", "running", "running");
    auto execution = SaveExecution("rex-1", "waiting_agent");
    AddEvent("rex-1", 1, "agent.requested", R"({"stage":"pick","decision_key":"k1","decision_revision":1})");
    agent_.OnDecide([](const core::Context&, const RobotAgentDecisionRequest& request) -> core::Result<core::Json> {
      core::Json decision = core::Json::object();
      decision["go"] = "left";
      // Copies the key of the request into the decision, so a reply shows which request it was
      // made for.
      decision["for"] = request.event.value("decision_key", "");
      return decision;
    });
    // The launch below expects the task to be reserved already; the claim is given back once the
    // job has run, which the tests check.
    ASSERT_TRUE(service_->Claims().Reserve("task-1"));
    access_->LaunchReservedRobotAgentDecision(
        core::Context::Background(), *core::Parse(R"({"stage":"pick","decision_key":"k1","decision_revision":1})"),
        std::nullopt, agent_, Task(), SubTask(), execution);
    ASSERT_TRUE(Pause(1));
    runner_.RunAll();
  }
};

// A kept decision is sent only if the robot still waits on the same request. With k1 kept and k2
// asked meanwhile, k1 is dropped and the agent asked again: two decisions, one reply, for k2. If
// the execution or the subtask has moved on, the decision is dropped without a reply or a second
// question.
TEST_F(KeptDecisionTest, ADecisionFromTheUsersPauseGoesOutOnResumeWhereTheRobotStillWaitsForIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    size_t decisions;                   // asked of the agent in all
    std::vector<std::string> answered;  // the decision keys answered, in order
  } cases[] = {
      {"the robot still waits", [] {}, 1, {"k1"}},
      {"the robot asked again meanwhile",
       [this] {
         AddEvent("rex-1", 10, "agent.requested", R"({"stage":"place","decision_key":"k2","decision_revision":2})");
       },
       2,
       {"k2"}},
      {"the execution goes on without it", [this] { SaveExecution("rex-1", "running"); }, 1, {}},
      {"the subtask moved on", [this] { Exec("UPDATE subtasks SET status = 'completed'"); }, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Exec("DELETE FROM robot_executions");
    // The fakes' lists are not assumed to start empty for each row, so replies and decisions are
    // counted from here: with 3 decisions before and 5 after, the row caused 2.
    const size_t replies_before = replies_.Replies().size();
    const size_t decisions_before = agent_.Decisions().size();
    DecisionDuringUserPause();
    // Kept, not sent, and the task is free.
    EXPECT_THAT(replies_.Replies(), SizeIs(replies_before));
    EXPECT_EQ(access_->KeptResultCount(), 1u);
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
    c.arrange();

    ASSERT_TRUE(Resume(2));
    runner_.RunAll();
    EXPECT_EQ(access_->KeptResultCount(), 0u);
    EXPECT_EQ(agent_.Decisions().size() - decisions_before, c.decisions);
    std::vector<std::string> answered;
    auto replies = replies_.Replies();
    // Goes through the replies of this row alone, skipping those recorded before it.
    for (const auto& reply :
         std::vector(replies.begin() + static_cast<std::ptrdiff_t>(replies_before), replies.end())) {
      EXPECT_EQ(reply.execution_id, "rex-1");
      // The key inside the decision must equal the key of the reply, which catches a decision made
      // for k1 going out as the answer to k2.
      EXPECT_EQ(reply.payload["payload"]["for"], reply.payload["decision_key"]);
      answered.push_back(reply.payload["decision_key"].get<std::string>());
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
  }
}

// After a stop no resume will come to collect the kept decision, so it must go with the workflow.
// Revision 2 is the one the pause left.
TEST_F(KeptDecisionTest, AStopDiscardsWhatWasKept) {
  DecisionDuringUserPause();
  ASSERT_EQ(access_->KeptResultCount(), 1u);
  ASSERT_TRUE(service_->StopWorkflow(core::Context::Background(), "u1", project_, "wf-1", 2));
  EXPECT_EQ(access_->KeptResultCount(), 0u);
}

// A recovery of task-1 (sub-1's execution rex-1 failed) whose decision
// comes back after the user paused the workflow.
class KeptRecoveryTest : public WorkflowControlsTest {
 protected:
  // Same order as for a late decision: the recovery is queued under a claim, the workflow paused,
  // then the job run. Task and subtask are put in "recovery_running" first, as the recovery is
  // launched with the records read at that point.
  void RecoveryDuringUserPause() {
    OneRobotTask("running", "paused", "paused");
    Pause("tasks", "task-1", "recovery_running");
    Pause("subtasks", "sub-1", "recovery_running");
    auto execution = SaveExecution("rex-1", "failed");
    agent_.OnRecover([](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
      return TaskRecoveryDecision{"fail_task", {}, "无法恢复"};
    });
    ASSERT_TRUE(service_->Claims().Reserve("task-1"));
    access_->LaunchReservedTaskRecovery(core::Context::Background(), std::nullopt, agent_, Task(), SubTask(),
                                        execution);
    ASSERT_TRUE(Pause(1));
    runner_.RunAll();
  }
};

// A kept recovery holds for the task and subtask it was decided on. Raising either revision by
// one, with nothing else changed, is enough to discard it, and the recovery then runs a second
// time: 2 in all instead of 1.
TEST_F(KeptRecoveryTest, ARecoveryDecisionFromTheUsersPauseAppliesOnResumeOnlyToUnchangedRecords) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    size_t recoveries;  // runs of the recovery in all
  } cases[] = {
      {"records unchanged", [] {}, 1},
      {"the task changed otherwise", [this] { Exec("UPDATE tasks SET revision = revision + 1"); }, 2},
      {"the subtask changed otherwise", [this] { Exec("UPDATE subtasks SET revision = revision + 1"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Exec("DELETE FROM robot_executions");
    const size_t recoveries_before = agent_.Recoveries().size();
    RecoveryDuringUserPause();
    // Kept, not applied, and the task is free.
    EXPECT_EQ(StateOf(Task()), "paused/recovery_running");
    EXPECT_EQ(access_->KeptResultCount(), 1u);
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
    c.arrange();

    ASSERT_TRUE(Resume(2));
    // Needed for the changed rows, where the second recovery is a queued job; with unchanged
    // records the kept decision is used and the agent is not asked again.
    runner_.RunAll();
    EXPECT_EQ(access_->KeptResultCount(), 0u);
    EXPECT_EQ(agent_.Recoveries().size() - recoveries_before, c.recoveries);
    // Applied once, by the kept decision or by the run it fell back to.
    EXPECT_EQ(StateOf(Task()), "failed/robot_recovery_failed");
    EXPECT_EQ(Task().result_summary, "无法恢复");
  }
}

}  // namespace
}  // namespace talveron::workflow
