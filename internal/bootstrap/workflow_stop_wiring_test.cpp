// Stopping a workflow through the wired server's workflow action route: the
// stop of a workflow whose task waits for a robot, repeated stops, refused
// confirmations and actions, and the stop of an ended workflow.
#include <gtest/gtest.h>

#include <string>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// One robot task: without a pilot for it, it stays pending.
const std::string kRobotPlan =
    core::Marshal(core::Json{{"goal", "搬运托盘"},
                             {"summary", "一台机器人搬运"},
                             {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "把托盘搬到货架"}}}}});

// One developer task of one agent step that completes.
const std::string kDeveloperPlan =
    core::Marshal(core::Json{{"goal", "整理仓库"},
                             {"summary", "一步写报告"},
                             {"tasks", {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "写报告"}}}}});

class WorkflowStopTest : public TaskRoadTest {
 protected:
  server::http::ClientResponse Act(const std::string& workflow_id, const std::string& action,
                                   const std::string& body) {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id + "/" + action, body);
  }
  static std::string Revision(int64_t revision) { return core::Marshal(core::Json{{"revision", revision}}); }
  static core::Json Body(const server::http::ClientResponse& res) {
    return core::Parse(res.body).value_or(core::Json());
  }
  static core::Json Error(const std::string& code, const std::string& message) {
    return core::Json{{"error", {{"code", code}, {"message", message}}}};
  }
};

TEST_F(WorkflowStopTest, AStopOfAPendingWorkflowEndsItAndLaterActionsAreAnsweredByItsState) {
  StartWith({Route(kSummaryPrompt, {Text("搬运已停止")})}, kRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  const store::Workflow before = View(workflow_id).workflow;
  ASSERT_EQ(before.status, "running");

  auto stopped = Act(workflow_id, "stop", Revision(before.revision));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const core::Json view = Body(stopped)["workflow_view"];
  EXPECT_EQ(view["workflow"]["status"], "stopped");
  EXPECT_EQ(view["workflow"]["reason"], "user_stopped");
  ASSERT_EQ(view["tasks"].size(), 1u);
  EXPECT_EQ(view["tasks"][0]["status"], "stopped");
  EXPECT_EQ(view["tasks"][0]["reason"], "user_stopped");
  // The workflow converged before the stop's own event.
  ASSERT_TRUE(events_->AwaitType("workflow.stopping"));
  EXPECT_NE(events_->IndexOf("workflow.stopped"), -1);
  EXPECT_LT(events_->IndexOf("workflow.stopped"), events_->IndexOf("workflow.stopping"));

  // A stopped workflow is answered as it is, even at an old revision.
  auto again = Act(workflow_id, "stop", Revision(1));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["workflow_view"]["workflow"], view["workflow"]);

  const int64_t revision = view["workflow"]["revision"];
  const std::string confirmed =
      core::Marshal(core::Json{{"revision", revision}, {"physical_state_confirmed", true}, {"reason", "现场已确认"}});
  struct Case {
    std::string action, body;
    int status;
    core::Json answer;
  } cases[] = {
      {"confirm-stop", core::Marshal(core::Json{{"revision", revision}, {"reason", "现场已确认"}}), 422,
       Error("PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因")},
      // Stopped by the user, not waiting for an operator.
      {"confirm-stop", confirmed, 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      // A stopped workflow cannot be paused or resumed.
      {"pause", Revision(revision), 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      {"resume", Revision(revision), 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      {"restart", Revision(revision), 404, nullptr},
  };
  for (const Case& c : cases) {
    auto res = Act(workflow_id, c.action, c.body);
    EXPECT_EQ(res.status, c.status) << c.action << " " << c.body << ": " << res.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(Body(res), c.answer) << c.action;
    }
  }
  EXPECT_EQ(View(workflow_id).workflow.revision, revision);
}

TEST_F(WorkflowStopTest, AStopOfACompletedWorkflowIsRefused) {
  StartWith({Route(kSummaryPrompt, {Text("报告已写完")}),
             Route("唯一步骤标记", {Text(R"({"kind":"result","summary":"报告已定稿","evidence":{"files":["report.md"]}})")}),
             Route(kPlanningPrompt,
                   {Text(core::Marshal(core::Json{{"summary", "一步完成"},
                                                  {"subtasks",
                                                   {{{"id", "s1"},
                                                     {"kind", "agent_step"},
                                                     {"goal", "写报告"},
                                                     {"spec", {{"marker", "唯一步骤标记"}}},
                                                     {"completion_criteria", {{"done", true}}},
                                                     {"depends_on", core::Json::array()}}}}}))})},
            kDeveloperPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  const store::Workflow completed = View(workflow_id).workflow;
  ASSERT_EQ(completed.status, "completed");

  auto res = Act(workflow_id, "stop", Revision(completed.revision));
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(Body(res), Error("INVALID_STATE", "请求内容或当前状态不允许此操作"));
  EXPECT_EQ(View(workflow_id).workflow.status, "completed");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
