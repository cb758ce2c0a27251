// Pausing and resuming a workflow through the wired server's workflow
// action route, across a restart of the server over the same folder.
#include <gtest/gtest.h>

#include <string>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// One robot task: without a pilot for it, it waits pending.
const std::string kWaitingRobotPlan =
    core::Marshal(core::Json{{"goal", "巡检仓库"},
                             {"summary", "一台机器人巡检"},
                             {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "巡检货架"}}}}});

class WorkflowControlsWiringTest : public TaskRoadTest {
 protected:
  server::http::ClientResponse Act(const std::string& workflow_id, const std::string& action, int64_t revision) {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id + "/" + action,
                core::Marshal(core::Json{{"revision", revision}}));
  }
  static core::Json Body(const server::http::ClientResponse& res) {
    return core::Parse(res.body).value_or(core::Json());
  }
  // Stops the server and starts it again on the same folder and team.
  void Restart() {
    client_.Close();
    events_.reset();
    StopServer();
    RuntimeOptions options;
    options.build_model = models_.Builder();
    Start(DefaultTeam, std::move(options));
    events_.emplace(app_->EventBus().Subscribe(ws::kTopicAgentEvents));
  }
};

TEST_F(WorkflowControlsWiringTest, AUserPauseOutlivesARestartUntilTheUserResumes) {
  StartWith({}, kWaitingRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  const int64_t revision = View(workflow_id).workflow.revision;

  auto stale = Act(workflow_id, "pause", revision + 1);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Body(stale)["error"]["code"], "REVISION_CONFLICT");
  auto paused = Act(workflow_id, "pause", revision);
  ASSERT_EQ(paused.status, 200) << paused.body;
  const core::Json view = Body(paused)["workflow_view"]["workflow"];
  EXPECT_EQ(view["status"], "paused");
  EXPECT_EQ(view["reason"], "user_paused");
  ASSERT_TRUE(events_->AwaitType("workflow.paused"));

  Restart();
  const store::WorkflowView restarted = View(workflow_id);
  EXPECT_EQ(restarted.workflow.status + "/" + restarted.workflow.reason, "paused/user_paused");
  ASSERT_EQ(restarted.tasks.size(), 1u);
  EXPECT_EQ(restarted.tasks[0].status, "pending");
  // A failed decision can only be retried when one paused the workflow.
  auto retry = Act(workflow_id, "retry-decision", restarted.workflow.revision);
  EXPECT_EQ(retry.status, 422) << retry.body;
  EXPECT_EQ(Body(retry)["error"]["code"], "INVALID_STATE");

  auto resumed = Act(workflow_id, "resume", restarted.workflow.revision);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Body(resumed)["workflow_view"]["workflow"]["status"], "running");
  EXPECT_FALSE(Body(resumed)["workflow_view"]["workflow"].contains("reason"));
  ASSERT_TRUE(events_->AwaitType("workflow.resumed"));

  // A running workflow whose task only waits for a robot lost nothing.
  Restart();
  EXPECT_EQ(View(workflow_id).workflow.status, "running");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
