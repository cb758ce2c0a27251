// Robot tasks of a workflow through the wired server: the robot agent's
// execution run starts the planned skill with "robot.run" and ends; from
// then on the subtask, its task and the workflow follow what pilot-sim
// reports about the execution.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test::robot_task_wiring {
namespace {

// A text that only the execution prompt of the robot step holds.
constexpr const char* kStepMarker = "把托盘放上三号货架";
constexpr const char* kRunArgs = R"({"skill_name":"carry","skill_version":"1","input":{"shelf":3}})";

std::string RobotPlan() {
  return core::Marshal(core::Json{{"goal", "搬运托盘"},
                                  {"summary", "一台机器人搬运"},
                                  {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "把托盘搬到货架"}}}}});
}

std::string RobotStepAnswer() {
  core::Json step = {{"id", "s1"},
                     {"kind", "robot_skill"},
                     {"goal", kStepMarker},
                     {"spec", {{"skill_name", "carry"}, {"skill_version", "1"}, {"intent", {{"shelf", 3}}}}},
                     {"completion_criteria", {{"placed", true}}},
                     {"depends_on", core::Json::array()}};
  return core::Marshal(core::Json{{"summary", "搬运一次"}, {"subtasks", core::Json::array({step})}});
}

core::Json RunCall() {
  return core::Json{
      {"content", ""},
      {"tool_calls", core::Json::array({{{"id", "c-run"}, {"name", "robot_run"}, {"arguments", kRunArgs}}})}};
}

// One pilot report: its event type and payload without the execution id.
struct Report {
  std::string type;
  core::Json payload;
};

// How the pilot ends the execution, and where subtask, task and workflow
// stand once the event that settles them has been published.
struct Ending {
  std::string name;
  std::vector<Report> reports;
  std::string settled_by;                     // the event type
  std::vector<std::string> published_before;  // event types published before it
  std::string subtask_status, task_status, reason;
  std::string workflow_status, workflow_reason;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class RobotTaskTest : public TaskRoadTest {
 protected:
  // Starts the server, approves the robot plan, connects the robot and
  // waits until the execution run has started the skill on the pilot; the
  // execution's identifier.
  std::string StartExecution() {
    StartWith({Route(kSummaryPrompt, {Text("搬运结束")}), Route(kStepMarker, {RunCall(), Text("已启动搬运")}),
               Route(kPlanningPrompt, {Text(RobotStepAnswer())})},
              RobotPlan());
    PublishSkill("carry", "1");
    workflow_id_ = ApprovePlan();
    EXPECT_FALSE(workflow_id_.empty());
    ConnectRobot(sim_, "carry", "1");

    auto start = NextCommand(sim_, "execution.start");
    if (!start) return "";
    core::Json execution = start->payload["execution"];
    const std::string id = execution.value("id", "");
    EXPECT_EQ(execution["skill_name"], "carry");
    EXPECT_EQ(execution["input"], core::Json({{"shelf", 3}}));
    return id;
  }

  void Send(const std::string& execution_id, const std::vector<Report>& reports) {
    int64_t sequence = 0;
    for (const auto& report : reports) {
      core::Json payload = report.payload;
      payload["execution_id"] = execution_id;
      ASSERT_TRUE(sim_.Event(report.type, ++sequence, payload));
    }
  }

  // Waits for the event that settles the ending and checks the workflow
  // view it carries.
  void ExpectSettled(const std::string& id, const Ending& ending, const core::Json& execution_status) {
    auto settled = events_->AwaitType(ending.settled_by);
    ASSERT_TRUE(settled) << "no " << ending.settled_by;
    core::Json view = ViewOf(*settled);
    core::Json subtask = view["subtasks"].at(0);
    core::Json task = view["tasks"].at(0);
    EXPECT_EQ(subtask["status"], ending.subtask_status);
    EXPECT_EQ(subtask.value("reason", ""), ending.reason);
    EXPECT_EQ(subtask.value("execution_ref", ""), id);
    EXPECT_EQ(task["status"], ending.task_status);
    EXPECT_EQ(task.value("reason", ""), ending.reason);
    EXPECT_EQ(view["workflow"]["status"], ending.workflow_status);
    EXPECT_EQ(view["workflow"].value("reason", ""), ending.workflow_reason);
    for (const auto& type : ending.published_before) {
      EXPECT_NE(events_->IndexOf(type), -1) << "no " << type;
    }
    core::Json result = core::Parse(core::RawText(subtask["result"])).value_or(nullptr);
    EXPECT_EQ(result["robot_execution_id"], id);
    EXPECT_EQ(result["status"], execution_status);
  }

  // The workflow view an event carries.
  static core::Json ViewOf(const ws::Envelope& e) { return EventLog::Payload(e)["workflow_view"]; }

  void TearDown() override {
    sim_.Close();
    TaskRoadTest::TearDown();
  }

  pilotsim::PilotSim sim_;
  std::string workflow_id_;
};

TEST_F(RobotTaskTest, ACompletedExecutionCompletesTheSubtaskTheTaskAndTheWorkflow) {
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());

  // The tool answered at once; nobody was asked to approve.
  auto answered = events_->Await([](const ws::Envelope& e) {
    return e.type == "tool.result" && EventLog::Payload(e).value("call_id", "") == "c-run";
  });
  ASSERT_TRUE(answered) << "no result of robot.run";
  core::Json answer = core::Parse(EventLog::Payload(*answered).value("result", "")).value_or(nullptr);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], core::Json({{"accepted", true}, {"execution_id", id}, {"status", "queued"}}));

  Send(id, {{"execution.terminal", {{"status", "completed"}, {"result", {{"placed", true}}}}}});
  ASSERT_TRUE(events_->AwaitType("subtask.completed"));
  ASSERT_TRUE(events_->AwaitType("task.completed"));
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  EXPECT_LT(events_->IndexOf("subtask.completed"), events_->IndexOf("task.completed"));

  store::WorkflowView view = View(workflow_id_);
  EXPECT_EQ(view.workflow.status, "completed");
  EXPECT_EQ(view.tasks.at(0).status, "completed");
  EXPECT_EQ(view.tasks.at(0).result_summary, "所有 SubTask 已按真实结果完成");
  const store::SubTask& subtask = view.subtasks.at(0);
  EXPECT_EQ(subtask.status, "completed");
  EXPECT_EQ(subtask.execution_ref, id);
  core::Json result = core::Parse(core::RawText(subtask.result)).value_or(nullptr);
  EXPECT_EQ(result["robot_execution_id"], id);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["terminal_event"], "execution.terminal");
  EXPECT_EQ(result["result"], core::Json({{"placed", true}}));
}

class RobotEndingTest : public RobotTaskTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RobotEndingTest, SettlesSubtaskTaskAndWorkflow) {
  const Ending& ending = GetParam();
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());
  Send(id, ending.reports);

  ExpectSettled(id, ending, ending.reports.back().payload["status"]);
}

TEST_F(RobotTaskTest, AnExecutionThePilotNoLongerKnowsLeavesTheRobotStateUnknown) {
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());
  // The pilot's reconciliation report no longer holds the execution.
  ASSERT_TRUE(sim_.Reconcile(core::Json::array()));
  ExpectSettled(id,
                {"Interrupted", {}, "task.paused", {}, "paused", "paused", "execution_state_unknown", "running", ""},
                "interrupted");
}

const core::Json kPhysicalStart = {{"action_id", "a1"}, {"physical", true}, {"physical_started", true}};
const core::Json kGripLost = {{"code", "grip_lost"}, {"message", "夹爪松脱"}};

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
