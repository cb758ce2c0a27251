/*
 * Runs StopWorkflow and ConfirmWorkflowStop through the service and compares the stored
 * "status/reason" pairs, which States() lists as workflow, task, subtask. The robot side is played
 * by stopper_, which records stop and confirmation requests, and by React, which feeds an
 * execution change back to the service. A stop of active work therefore takes two steps in a test:
 * the request, then the reaction that settles the records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StopOperationsTest : public RobotStopTest {
 protected:
  core::Result<store::WorkflowView> Stop(int64_t revision) {
    return service_->StopWorkflow(core::Context::Background(), "u1", project_, "wf-1", revision);
  }
  // The default reason has a blank at each end, so a test that reads the recorded confirmation
  // also sees that the service trimmed it.
  core::Result<store::WorkflowView> Confirm(int64_t revision, bool confirmed = true,
                                            const std::string& reason = " 现场确认机器人已停稳 ") {
    return service_->ConfirmWorkflowStop(core::Context::Background(), "u1", project_, "wf-1", revision, confirmed,
                                         reason);
  }
  // The robot service's side of a confirmation: the execution stopped with
  // the operator's evidence, reported back before the call returns.
  void ConfirmLikeTheRobotService() {
    // Must be set before Confirm is called. The reaction runs inside the callback because
    // ConfirmWorkflowStop expects each subtask to be settled when the robot service returns.
    stopper_.on_confirm = [this](const store::RobotExecution& expected) {
      auto exec = SaveExecution(expected.id, "stopped", R"({"safe":true,"confirmation_source":"operator"})");
      auto reacted = React(exec, "execution.operator_confirmed");
      // A failed reaction travels in the result's error, which makes ConfirmWorkflowStop return it
      // instead of going on.
      return ExecutionStopResult{exec, reacted ? std::nullopt : std::optional<core::Error>(reacted.error())};
    };
  }
};

// Status decides before revision: stopped and stopping succeed even with revision 99, completed
// and failed are refused even with the matching 1, and only running gets as far as the revision
// conflict. A null want stands for success.
TEST_F(StopOperationsTest, StoppingChecksTheWorkflowsStatusAndRevision) {
  struct Case {
    std::string status;
    int64_t revision;
    const core::Error* want;
  } cases[] = {
      {"stopped", 99, nullptr},
      {"completed", 1, &store::ErrInvalidState},
      {"failed", 1, &store::ErrInvalidState},
      {"running", 99, &store::ErrRevisionConflict},
      {"stopping", 99, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Reset();
    // The service writes the reason together with the move to stopping, which an already stopping
    // workflow skips, so the case has to set it here.
    AddWorkflow(c.status, c.status == "stopping" ? "user_stopped" : "");
    auto got = Stop(c.revision);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), *c.want)) << got.error().Message();
    } else {
      EXPECT_TRUE(got) << got.error().Message();
    }
  }
  // The stopping workflow without tasks has stopped meanwhile.
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "stopped/user_stopped");
}

TEST_F(StopOperationsTest, AWorkflowOfPendingTasksStopsAtOnce) {
  AddWorkflow("running");
  AddTask("task-1", 1, "pending");
  AddSubTask("sub-1", "task-1", 1, "pending");
  auto view = Stop(1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status, "stopped");
  EXPECT_THAT(States(), ElementsAre("stopped/user_stopped", "stopped/user_stopped", "stopped/task_stopped"));
  // The order looks reversed but is right: workflow.stopped goes out while the stop converges, and
  // StopWorkflow publishes workflow.stopping as its last step, here with a view that is already
  // stopped.
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.stopped", "workflow.stopping"));
}

TEST_F(StopOperationsTest, AnActiveExecutionKeepsTheWorkflowStoppingUntilItStopsSafely) {
  OneRobotTask("running", "running", "running");
  SaveExecution("rex-1", "running");
  auto view = Stop(1);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status, "stopping");
  EXPECT_THAT(States(), ElementsAre("stopping/user_stopped", "stopping/user_stopped", "stopping/task_stopped"));
  ASSERT_EQ(stopper_.stops.size(), 1u);

  auto stopped = SaveExecution("rex-1", "stopped", R"({"safe":true})");
  // The reported end of the execution settles the records, without a second call of Stop. The
  // subtask's reason changes from task_stopped to robot_execution_stopped, while the workflow
  // keeps user_stopped.
  ASSERT_TRUE(React(stopped, "skill.stop.finalized"));
  EXPECT_THAT(States(), ElementsAre("stopped/user_stopped", "stopped/robot_execution_stopped",
                                    "stopped/robot_execution_stopped"));
}

TEST_F(StopOperationsTest, ConfirmationNeedsTheOperatorsWordAndAWorkflowWaitingForIt) {
  AddWorkflow("paused", "user_paused");
  for (auto [confirmed, reason] : {std::pair{false, "ok"}, std::pair{true, "  "}}) {
    auto got = Confirm(1, confirmed, reason);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), store::ErrInvalidState));
  }
  // The word, the reason and the revision are all in order now. The refusal comes from the pause
  // itself: only one for execution_state_unknown can be confirmed, not user_paused.
  auto got = Confirm(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), store::ErrInvalidState));
  EXPECT_THAT(stopper_.confirmations, IsEmpty());
}

TEST_F(StopOperationsTest, AReasonOfIdeographicSpacesAloneIsNoReason) {
  OneRobotTask("paused", "paused", "paused");
  // Written straight to the table, which leaves the revision at 1, so the Confirm(1) further down
  // still matches.
  Exec("UPDATE workflows SET reason = 'execution_state_unknown'");
  ConfirmLikeTheRobotService();
  for (const char* blank : {"\u3000", "\u3000 \u3000\t"}) {
    auto got = Confirm(1, true, blank);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), store::ErrInvalidState));
  }
  EXPECT_THAT(stopper_.confirmations, IsEmpty());
  // A refused reason returns before any write, so the same revision can be used again below.
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "paused/execution_state_unknown");

  // The operator's words go on without the blanks around them.
  auto view = Confirm(1, true, "\u3000现场确认机器人已停稳\u3000");
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(stopper_.confirmations.size(), 1u);
  EXPECT_EQ(stopper_.confirmations[0].reason, "现场确认机器人已停稳");
}

TEST_F(StopOperationsTest, AConfirmedStopFinishesAWorkflowPausedForAnUnknownState) {
  OneRobotTask("stopping", "stopping", "stopping");
  Exec("UPDATE workflows SET reason = 'user_stopped'");
  auto interrupted = SaveExecution("rex-1", "interrupted");
  ASSERT_TRUE(React(interrupted, "robot.execution.interrupted"));
  ASSERT_THAT(States(), ElementsAre("paused/execution_state_unknown", "paused/execution_state_unknown",
                                    "paused/execution_state_unknown"));
  ConfirmLikeTheRobotService();
  // The revision is read anew, since the reaction above has moved the workflow to paused.
  auto view = Confirm(Workflow().revision);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->workflow.status, "stopped");
  EXPECT_THAT(States(), ElementsAre("stopped/operator_confirmed_stop", "stopped/operator_confirmed_stop",
                                    "stopped/operator_confirmed_stop"));
  ASSERT_EQ(stopper_.confirmations.size(), 1u);
  // The robot id comes from the task's assignment, whereas "unknown" and "interrupted" are fixed
  // values the service fills in without reading the execution.
  const auto& record = stopper_.confirmations[0].record;
  EXPECT_EQ(stopper_.confirmations[0].project_or_user, "u1");
  EXPECT_EQ(stopper_.confirmations[0].reason, "现场确认机器人已停稳");
  EXPECT_EQ(record.id, "rex-1");
  EXPECT_EQ(record.robot_id, "robot-1");
  EXPECT_EQ(record.subtask_id, "sub-1");
  EXPECT_EQ(record.skill_name, "unknown");
  EXPECT_EQ(record.status, "interrupted");
  EXPECT_EQ(events_.Types().back(), "workflow.stop_confirmed_by_operator");

  // Repeated: the stopped workflow comes back unchanged, whatever revision.
  auto again = Confirm(99);
  // Revision 99 passes because a workflow stopped with the operator's reason is answered before
  // the revision check. The count of one shows that the robot service was not asked again.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(stopper_.confirmations.size(), 1u);
}

TEST_F(StopOperationsTest, ARefusedConfirmationLeavesTheWorkflowStopping) {
  OneRobotTask("paused", "paused", "paused");
  Exec("UPDATE workflows SET reason = 'execution_state_unknown'");
  stopper_.on_confirm = [](const store::RobotExecution& expected) {
    return ExecutionStopResult{expected, core::Error::New("execution still running")};
  };
  auto got = Confirm(1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "execution still running");
  // The move from paused to stopping comes before the robot service is asked, and the refusal does
  // not undo it. Another confirmation can start from stopping, with the new revision.
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "stopping/operator_confirmed_stop");
}

}  // namespace
}  // namespace talveron::workflow
