// Robot tasks of a workflow through the wired server: the robot agent's
// execution run starts the planned skill with "robot.run" and ends; from
// then on the subtask, its task and the workflow follow what pilot-sim
// reports about the execution.
#include <gtest/gtest.h>

#include <string>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::robot_task_wiring {
namespace {

// StartExecution returns once the pilot has read "execution.start", so id is the identifier the
// pilot was given. The checks below compare it with the tool's answer, the subtask's execution_ref
// and the stored result document.
TEST_F(RobotTaskTest, ACompletedExecutionCompletesTheSubtaskTheTaskAndTheWorkflow) {
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());

  // The tool answered at once; nobody was asked to approve.
  auto answered = events_->Await([](const event::Envelope& e) {
    // "c-run" is the call id that RobotRunCall scripts, so the result of another tool call cannot
    // end the wait.
    return e.type == "tool.result" && EventLog::Payload(e).value("call_id", "") == "c-run";
  });
  ASSERT_TRUE(answered) << "no result of robot.run";
  // The result is JSON held as text inside the payload. A text that fails to parse becomes null,
  // and the checks below then fail with the document printed instead of throwing.
  core::Json answer = core::Parse(EventLog::Payload(*answered).value("result", "")).value_or(nullptr);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // The whole object is compared, so an extra member fails as well. The status is still "queued"
  // because the pilot has reported nothing about the execution yet.
  EXPECT_EQ(answer["data"], core::Json({{"accepted", true}, {"execution_id", id}, {"status", "queued"}}));

  // Send adds the execution id and numbers the report from sequence_, which makes this one number
  // 1.
  Send(id, {{"execution.terminal", {{"status", "completed"}, {"result", {{"placed", true}}}}}});
  ASSERT_TRUE(events_->AwaitType("subtask.completed"));
  ASSERT_TRUE(events_->AwaitType("task.completed"));
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  // IndexOf gives -1 for a type that was not published, which would pass as "earlier"; the waits
  // above rule that out.
  EXPECT_LT(events_->IndexOf("subtask.completed"), events_->IndexOf("task.completed"));

  store::WorkflowView view = View(workflow_id_);
  EXPECT_EQ(view.workflow.status, "completed");
  EXPECT_EQ(view.tasks.at(0).status, "completed");
  EXPECT_EQ(view.tasks.at(0).result_summary, "所有 SubTask 已按真实结果完成");
  const store::SubTask& subtask = view.subtasks.at(0);
  EXPECT_EQ(subtask.status, "completed");
  EXPECT_EQ(subtask.execution_ref, id);
  // The pilot's own result sits one level down, under "result", beside the execution's id, its
  // status and the type of the report that ended it.
  core::Json result = core::Parse(core::RawText(subtask.result)).value_or(nullptr);
  EXPECT_EQ(result["robot_execution_id"], id);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["terminal_event"], "execution.terminal");
  EXPECT_EQ(result["result"], core::Json({{"placed", true}}));
}

// Each Ending runs on a new fixture, so its report numbers start again at 1 and no workflow is
// shared between endings.
class RobotEndingTest : public RobotTaskTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RobotEndingTest, SettlesSubtaskTaskAndWorkflow) {
  const Ending& ending = GetParam();
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());
  Send(id, ending.reports);

  // The last report must be the one that ends the execution and must carry a "status": in
  // FailedAfterAPhysicalAction the first report has none and the second gives "failed". An Ending
  // without reports cannot run through this test, as back() needs an element.
  ExpectSettled(id, ending, ending.reports.back().payload["status"]);
}

TEST_F(RobotTaskTest, AnExecutionThePilotNoLongerKnowsLeavesTheRobotStateUnknown) {
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());
  // The pilot's reconciliation report no longer holds the execution.
  ASSERT_TRUE(sim_.Reconcile(core::Json::array()));
  // No report event is sent, so reports stays empty and the execution status is passed by hand.
  // The strings after the second {} are, in order, the subtask status, the task status, their
  // shared reason, the workflow status and the workflow reason.
  ExpectSettled(id,
                {"Interrupted", {}, "task.paused", {}, "paused", "paused", "execution_state_unknown", "running", ""},
                "interrupted");
}

const core::Json kPhysicalStart = {{"action_id", "a1"}, {"physical", true}, {"physical_started", true}};

// The endings form two pairs that differ in one fact. The same failure gives
// "robot_execution_failed" alone but "execution_state_unknown" after a physical start; the same
// stop ends the workflow with "safe" true but only pauses the task with false. The names become
// part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Endings, RobotEndingTest,
    ::testing::Values(Ending{"FailedAfterAPhysicalAction",
                             {{"action.started", kPhysicalStart},
                              {"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}}},
                             "task.paused",
                             {},
                             "paused",
                             "paused",
                             "execution_state_unknown",
                             "running",
                             ""},
                      Ending{"FailedBeforeAnyAction",
                             {{"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}}},
                             "task.paused",
                             {},
                             "paused",
                             "paused",
                             "robot_execution_failed",
                             "running",
                             ""},
                      Ending{"StoppedSafely",
                             {{"execution.terminal", {{"status", "stopped"}, {"result", {{"safe", true}}}}}},
                             "workflow.stopped",
                             {"subtask.stopped"},
                             "stopped",
                             "stopped",
                             "robot_execution_stopped",
                             "stopped",
                             "robot_execution_stopped"},
                      Ending{"StoppedWithoutSafeEvidence",
                             {{"execution.terminal", {{"status", "stopped"}, {"result", {{"safe", false}}}}}},
                             "task.paused",
                             {},
                             "paused",
                             "paused",
                             "robot_execution_stopped",
                             "running",
                             ""}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::robot_task_wiring
