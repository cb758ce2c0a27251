/*
 * Reports robot executions to the workflow service and checks what is left in the store and what
 * was published. A case writes workflow, task and subtask directly, saves an execution, may add
 * log events, and then calls React. Status and safety evidence come from the execution handed to
 * React, while physical starts come from the stored log, so the log must be filled first. States()
 * then gives "status/reason" for workflow, task and subtask in that order. Tables whose cases
 * change records call Reset before each case, because the ids are the same every time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/workflow/execution_result.h"
#include "internal/workflow/robot_stop_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RobotReactionTest = RobotStopTest;

// The cases leave by different exits: a missing workflow id, an event type outside the filter, and
// two types that pass the filter but match no branch. Since none may change a record, the loop
// needs no Reset.
TEST_F(RobotReactionTest, ChangesThatNeedNoReactionChangeNothing) {
  OneRobotTask("running", "running", "running", "rex-1");
  struct Case {
    const char* name;
    std::string status;
    std::string event_type;
    bool direct_run;
  } cases[] = {
      {"direct run", "failed", "execution.failed", true},
      {"foreign event of a terminal execution", "failed", "pilot.heartbeat", false},
      {"agent resolved", "waiting_agent", "agent.resolved", false},
      {"still running", "running", "execution.progress", false},
  };
  for (const auto& c : cases) {
    auto exec = SaveExecution("rex-1", c.status);
    // Only the copy handed to React loses its workflow id; the saved execution keeps it. The
    // reaction judges the copy.
    if (c.direct_run) exec.workflow_id.clear();
    EXPECT_TRUE(React(exec, c.event_type)) << c.name;
    EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/")) << c.name;
    EXPECT_THAT(events_.Types(), IsEmpty()) << c.name;
  }
}

// The first half attaches without contest. The second empties the reference again and makes the
// store lose the attach to a rival that sets the same execution.
TEST_F(RobotReactionTest, TheFirstEventAttachesTheExecutionAndALostAttachRaceGoesOn) {
  OneRobotTask("running", "running", "running", "");
  auto exec = SaveExecution("rex-1", "running");
  ASSERT_TRUE(React(exec, "skill.started"));
  EXPECT_EQ(SubTask().execution_ref, "rex-1");

  // The task's execution attempt attaches the same execution in between.
  Exec("UPDATE subtasks SET execution_ref = '', revision = revision + 1 WHERE id = 'sub-1'");
  // The trigger plays the rival. It writes the reference and raises the revision itself, then
  // RAISE(IGNORE) drops the service's own update while keeping the trigger's, so the service finds
  // its revision outdated.
  Exec(
      "CREATE TRIGGER attach_first BEFORE UPDATE OF execution_ref ON subtasks "
      "WHEN OLD.execution_ref = '' AND NEW.execution_ref <> '' BEGIN "
      "UPDATE subtasks SET execution_ref = 'rex-1', revision = revision + 1 WHERE id = OLD.id; "
      "SELECT RAISE(IGNORE); END");
  auto failed = SaveExecution("rex-1", "failed");
  // The pause can only succeed with the revision from the reread; the one from before the race
  // would be refused.
  ASSERT_TRUE(React(failed, "execution.failed"));
  EXPECT_EQ(SubTask().execution_ref, "rex-1");
  EXPECT_THAT(States(), ElementsAre("running/", "paused/robot_execution_failed", "paused/robot_execution_failed"));
}

// The subtask is paused and has no execution yet. Without the attach, the later confirmation would
// have no execution to pass to the robot service.
TEST_F(RobotReactionTest, AReportLinksAPausedSubtaskSoThatTheOperatorCanConfirmItsExecution) {
  OneRobotTask("stopping", "paused", "paused", "");
  // OneRobotTask takes no workflow reason, so it is set here; the pause must then replace it with
  // "execution_state_unknown".
  Exec("UPDATE workflows SET reason = 'user_stopped'");
  auto interrupted = SaveExecution("rex-1", "interrupted");
  ASSERT_TRUE(React(interrupted, "robot.execution.interrupted"));
  EXPECT_EQ(SubTask().execution_ref, "rex-1");
  // Task and subtask were paused already, so the stopping workflow is the one record whose status
  // moves.
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "paused/execution_state_unknown");

  // The revision is read at the call because the report above has changed the workflow since it
  // was added.
  auto confirmed = service_->ConfirmWorkflowStop(core::Context::Background(), "u1", project_, "wf-1",
                                                 Workflow().revision, true, "现场确认机器人已停稳");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  ASSERT_EQ(stopper_.confirmations.size(), 1u);
  EXPECT_EQ(stopper_.confirmations[0].execution_id, "rex-1");
}

// Each candidate fails at a different check: the first because the subtask already refers to
// "rex-other", the second because its workflow is not that of the task. Both give the same error
// kind.
TEST_F(RobotReactionTest, AnExecutionNotOwningItsSubtaskFailsAndChangesNothing) {
  OneRobotTask("running", "running", "running", "rex-other");
  auto exec = SaveExecution("rex-1", "failed");
  auto other_task = exec;
  other_task.workflow_id = "wf-2";
  for (const auto& candidate : {exec, other_task}) {
    auto got = React(candidate, "execution.failed");
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), store::ErrInvalidState)) << got.error().Message();
  }
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/"));
  EXPECT_EQ(SubTask().execution_ref, "rex-other");
  EXPECT_THAT(events_.Types(), IsEmpty());
}

// "paused" covers the way back through "running", and "completed" covers a repeated report.
TEST_F(RobotReactionTest, ACompletedExecutionCompletesItsSubtask) {
  for (std::string status : {"running", "paused", "completed"}) {
    SCOPED_TRACE(status);
    Reset();
    OneRobotTask("running", "running", status);
    auto exec = SaveExecution("rex-1", "completed", R"({"picked":true})");
    // React sends the default payload "{}" here, so {"picked":true} in the stored document can
    // only come from the execution's result.
    ASSERT_TRUE(React(exec, "execution.completed"));
    auto sub = SubTask();
    EXPECT_EQ(sub.status, "completed");
    EXPECT_EQ(sub.waiting_reason, "");
    // A subtask that was completed from the start gets no new result, so there is no document to
    // look at, yet the event is still expected.
    if (status != "completed") {
      auto doc = ResultDoc(sub.result);
      EXPECT_EQ(doc["terminal_event"], "execution.terminal");
      EXPECT_EQ(doc["terminal_payload"], core::Json({{"picked", true}}));
    }
    EXPECT_THAT(events_.Types(), Contains("subtask.completed"));
  }
}

// The execution is the same in each case; only its log differs, and the log alone chooses between
// the two reasons.
TEST_F(RobotReactionTest, AFailedExecutionPausesItsTaskByWhatTheRobotDid) {
  const std::string physical = R"({"action_id":"a1","physical":true,"physical_started":true})";
  const std::string not_physical = R"({"action_id":"a1","physical":false,"physical_started":false})";
  struct Case {
    const char* name;
    // With 1000 fillers the start becomes event 1001, so a lookup that stopped after the first
    // 1000 events would miss it and report a plain failure.
    int64_t filler;     // events before the start
    std::string start;  // payload of "action.started", none when empty
    std::string reason;
  } cases[] = {
      {"nothing physical", 0, "", "robot_execution_failed"},
      {"a non-physical start", 0, not_physical, "robot_execution_failed"},
      {"a physical start", 0, physical, "execution_state_unknown"},
      {"a physical start as event 1001", 1000, physical, "execution_state_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    OneRobotTask("running", "running", "running");
    auto exec = SaveExecution("rex-1", "failed", "", R"({"code":"GRIP_LOST"})");
    // Guarded because the helper writes its first event whatever the count.
    if (c.filler > 0) AddFillerEvents("rex-1", 1, c.filler);
    if (!c.start.empty()) AddEvent("rex-1", c.filler + 1, "action.started", c.start);
    ASSERT_TRUE(React(exec, "execution.failed", R"({"code":"GRIP_LOST"})"));
    EXPECT_THAT(States(), ElementsAre("running/", "paused/" + c.reason, "paused/" + c.reason));
    // One document is stored twice, as the task's evidence and as the subtask's result.
    EXPECT_EQ(ResultDoc(Task().evidence), ResultDoc(SubTask().result));
    // A pause keeps the type of the reported event, unlike a completion, which is stored as
    // "execution.terminal".
    EXPECT_EQ(ResultDoc(SubTask().result)["terminal_event"], "execution.failed");
    EXPECT_THAT(events_.Types(), Contains("task.paused"));
  }
}

// Two pairs matter most. A failure with {"safe":true} stops despite a logged physical start, and a
// cancelled execution without evidence pauses despite an empty log, because only failures are
// judged by the log.
TEST_F(RobotReactionTest, EndsOfAStoppingSubtaskStopItOnlyOnEvidence) {
  const std::string physical = R"({"action_id":"a1","physical":true,"physical_started":true})";
  struct Case {
    const char* name;
    std::string status;
    std::string result;
    bool physical_log;
    // A workflow that ends keeps its own "user_stopped"; one that pauses takes over the reason of
    // the subtask.
    std::vector<std::string> want;  // workflow, task, subtask
  } cases[] = {
      {"failed but safe",
       "failed",
       R"({"safe":true})",
       true,
       {"stopped/user_stopped", "stopped/robot_execution_failed_before_action",
        "stopped/robot_execution_failed_before_action"}},
      {"failed before any action",
       "failed",
       "",
       false,
       {"stopped/user_stopped", "stopped/robot_execution_failed_before_action",
        "stopped/robot_execution_failed_before_action"}},
      {"failed after acting",
       "failed",
       "",
       true,
       {"paused/execution_state_unknown", "paused/execution_state_unknown", "paused/execution_state_unknown"}},
      {"stopped safely",
       "stopped",
       R"({"safe":true})",
       true,
       {"stopped/user_stopped", "stopped/robot_execution_stopped", "stopped/robot_execution_stopped"}},
      {"stopped without evidence",
       "cancelled",
       "",
       false,
       {"paused/execution_state_unknown", "paused/execution_state_unknown", "paused/execution_state_unknown"}},
      {"completed",
       "completed",
       "",
       true,
       {"stopped/user_stopped", "stopped/robot_execution_completed_during_stop",
        "stopped/robot_execution_completed_during_stop"}},
      {"interrupted",
       "interrupted",
       "",
       false,
       {"paused/execution_state_unknown", "paused/execution_state_unknown", "paused/execution_state_unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Built record by record because the workflow needs a reason, which OneRobotTask does not set.
    AddWorkflow("stopping", "user_stopped");
    AddTask("task-1", 1, "stopping", "robot-1");
    AddSubTask("sub-1", "task-1", 1, "stopping", "rex-1");
    auto exec = SaveExecution("rex-1", c.status, c.result);
    if (c.physical_log) AddEvent("rex-1", 1, "action.started", physical);
    ASSERT_TRUE(React(exec, "robot.execution." + c.status));
    EXPECT_EQ(States(), c.want);
  }
}

// The second task has no robot and never started, so it shows that the stop reaches beyond the
// task of the execution.
TEST_F(RobotReactionTest, ASafeStopTheWorkflowDidNotAskForStopsTheWholeWorkflow) {
  AddWorkflow("running");
  AddTask("task-1", 1, "paused", "robot-1");
  AddSubTask("sub-1", "task-1", 1, "paused", "rex-1");
  AddTask("task-2", 2, "pending");
  AddSubTask("sub-2", "task-2", 1, "pending", "", "agent_step");
  // "safe" opens the way to the full stop; the confirmation source selects
  // "operator_confirmed_stop" over "robot_execution_stopped".
  auto exec = SaveExecution("rex-1", "stopped", R"({"safe":true,"confirmation_source":"operator"})");
  ASSERT_TRUE(React(exec, "execution.operator_confirmed"));
  // "paused" cannot become "stopped" directly: each went through "stopping".
  EXPECT_THAT(States(), ElementsAre("stopped/operator_confirmed_stop", "stopped/operator_confirmed_stop",
                                    "stopped/operator_confirmed_stop"));
  EXPECT_EQ(Task("task-2").status, "stopped");
  EXPECT_EQ(SubTask("sub-2").status, "stopped");
  EXPECT_THAT(events_.Types(), Contains("subtask.stopped"));
  // The workflow can end only after task-2 has been stopped too, so its event must be the last.
  EXPECT_EQ(events_.Types().back(), "workflow.stopped");
}

// The reason is "robot_execution_stopped" here, whereas the same ending of a subtask that was
// already stopping gives "execution_state_unknown".
TEST_F(RobotReactionTest, AStopWithoutEvidencePausesOnlyTheTaskOfARunningWorkflow) {
  OneRobotTask("running", "running", "running");
  auto exec = SaveExecution("rex-1", "stopped");
  ASSERT_TRUE(React(exec, "robot.execution.stopped"));
  EXPECT_THAT(States(), ElementsAre("running/", "paused/robot_execution_stopped", "paused/robot_execution_stopped"));
}

// Compares the raw text, so key order and the nulls for unset fields count as well. No service or
// store record is involved.
TEST_F(RobotReactionTest, TheResultDocumentHasItsNineKeysInLexicalOrder) {
  store::RobotExecution exec;
  exec.id = "rex-1";
  exec.skill_name = "grasp";
  exec.skill_version = "1.0.0";
  exec.status = "failed";
  exec.error = core::Json{{"code", "X"}};
  EXPECT_EQ(core::RawText(RobotExecutionResult("execution.failed", core::Json{{"a", 1}}, exec)),
            R"({"artifact_refs":null,"error":{"code":"X"},"result":null,"robot_execution_id":"rex-1",)"
            R"("skill_name":"grasp","skill_version":"1.0.0","status":"failed","terminal_event":"execution.failed",)"
            R"("terminal_payload":{"a":1}})");
  // Unset references give null, set ones an array.
  exec.artifact_refs = std::vector<std::string>{"artifact://a"};
  EXPECT_EQ(ResultDoc(RobotExecutionResult("x", core::Json(), exec))["artifact_refs"],
            core::Json::array({"artifact://a"}));
}

}  // namespace
}  // namespace talveron::workflow
