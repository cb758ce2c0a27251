// Fixture of the end-to-end tests of robot tasks: a workflow of one robot
// task whose robot agent starts the skill "carry" on pilot-sim with
// "robot.run", the pilot's reports about that execution, and where the
// subtask, its task and the workflow stand once the server has settled
// them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/task_road_testing.h"
#include "internal/store/robot_executions.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test {

// A text that only the execution prompt of the robot step holds.
inline constexpr const char* kRobotStepMarker = "把托盘放上三号货架";
inline constexpr const char* kRobotRunArgs = R"({"skill_name":"carry","skill_version":"1","input":{"shelf":3}})";

// A plan of one "robot" task t1.
inline std::string RobotPlan() {
  return core::Marshal(core::Json{{"goal", "搬运托盘"},
                                  {"summary", "一台机器人搬运"},
                                  {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "把托盘搬到货架"}}}}});
}

// A robot step with the skill ("carry" unless told) whose goal holds the
// robot step's marker, after the steps it depends on.
inline core::Json RobotStep(const std::string& id, const std::string& goal = kRobotStepMarker,
                            const core::Json& depends_on = core::Json::array(), const std::string& skill = "carry") {
  return core::Json{{"id", id},
                    {"kind", "robot_skill"},
                    {"goal", goal},
                    {"spec", {{"skill_name", skill}, {"skill_version", "1"}, {"intent", {{"shelf", 3}}}}},
                    {"completion_criteria", {{"placed", true}}},
                    {"depends_on", depends_on}};
}

// The planning answer of t1: one robot step s1 with the skill ("carry"
// unless told), then the extra steps.
inline std::string RobotStepAnswer(const std::vector<core::Json>& extra = {}, const std::string& skill = "carry") {
  core::Json steps = core::Json::array({RobotStep("s1", kRobotStepMarker, core::Json::array(), skill)});
  for (const auto& step : extra) steps.push_back(step);
  return core::Marshal(core::Json{{"summary", "搬运一次"}, {"subtasks", steps}});
}

// Texts that only the prompts of a robot decision and of a task recovery
// hold.
inline constexpr const char* kDecisionPrompt = "请你做出一个局部决策";
inline constexpr const char* kRecoveryPrompt = "请判断当前 Task 能否在已批准的范围内恢复";

// The robot agent's call of "robot.run" with the skill.
inline core::Json RobotRunCall(const std::string& skill = "carry") {
  const std::string arguments =
      skill == "carry"
          ? std::string(kRobotRunArgs)
          : core::Marshal(core::Json{{"skill_name", skill}, {"skill_version", "1"}, {"input", {{"shelf", 3}}}});
  return core::Json{
      {"content", ""},
      {"tool_calls", core::Json::array({{{"id", "c-run"}, {"name", "robot_run"}, {"arguments", arguments}}})}};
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

inline void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

// The error of a failed execution.
inline const core::Json kGripLost = {{"code", "grip_lost"}, {"message", "夹爪松脱"}};

class RobotTaskTest : public TaskRoadTest {
 protected:
  // Starts the server, approves the robot plan and connects the robot.
  // first are routes tried before the robot step's own, whose marker the
  // prompts of decisions and recoveries hold as well; steps is the planning
  // answer of t1.
  // The robot's skill is skill_, its pilot's backend backend_, and
  // adjust_ changes the configuration.
  void StartRobotTask(const std::vector<core::Json>& first = {}, const std::string& steps = RobotStepAnswer()) {
    StartWith(RobotRoutes(first, steps, skill_), RobotPlan(), adjust_);
    PublishSkill(skill_, "1");
    workflow_id_ = ApprovePlan();
    EXPECT_FALSE(workflow_id_.empty());
    ConnectRobot(sim_, skill_, "1", backend_);
  }

  // StartRobotTask, then waits until the execution run has started the
  // skill on the pilot; the execution's identifier.
  std::string StartExecution(const std::vector<core::Json>& first = {}, const std::string& steps = RobotStepAnswer()) {
    StartRobotTask(first, steps);
    return AwaitExecutionStart();
  }

  // Waits until the pilot is told to start the skill; the execution's
  // identifier.
  std::string AwaitExecutionStart() {
    auto start = NextCommand(sim_, "execution.start");
    if (!start) return "";
    core::Json execution = start->payload["execution"];
    const std::string id = execution.value("id", "");
    EXPECT_EQ(execution["skill_name"], skill_);
    EXPECT_EQ(execution["input"], core::Json({{"shelf", 3}}));
    return id;
  }

  // The routes of the robot task's models: first, then those of the
  // summary, the robot step and the planning answer steps.
  static std::vector<core::Json> RobotRoutes(std::vector<core::Json> first,
                                             const std::string& steps = RobotStepAnswer(),
                                             const std::string& skill = "carry") {
    first.push_back(Route(kSummaryPrompt, {Text("搬运结束")}));
    first.push_back(Route(kRobotStepMarker, {RobotRunCall(skill), Text("已启动搬运")}));
    first.push_back(Route(kPlanningPrompt, {Text(steps)}));
    return first;
  }
  // The models built from now on answer by the robot routes with first.
  static void Rescript(const std::vector<core::Json>& first) {
    ASSERT_TRUE(
        core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(core::Json{{"scripts", RobotRoutes(first)}})));
  }

  // The types of the pilot's commands before the next one of the type,
  // which is read as well; each read gives up after limit.
  std::vector<std::string> CommandsBefore(const std::string& type,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> before;
    for (;;) {
      auto d = sim_.Next(limit);
      if (!d.command) {
        ADD_FAILURE() << "no " << type << ": " << pilotsim::DescribeDownlink(d);
        return before;
      }
      if (d.command->type == type) return before;
      before.push_back(d.command->type);
    }
  }

  // Waits until the server has handled every report sent so far: uplinks
  // are handled in order, so the answer to a reconciliation report comes
  // after them; many reports may take a while. The types of the commands
  // on the way.
  std::vector<std::string> Settle(const std::string& execution_id, const std::string& status) {
    EXPECT_TRUE(sim_.Reconcile(core::Json::array({{{"execution_id", execution_id}, {"status", status}}})));
    return CommandsBefore("reconcile.result", std::chrono::minutes(1));
  }

  // The n-th envelope (from 1) of the server's events that matches.
  std::optional<event::Envelope> AwaitNth(int n, const std::function<bool(const event::Envelope&)>& match) {
    int seen = 0;
    return events_->Await([&](const event::Envelope& e) { return match(e) && ++seen == n; });
  }

  // The payloads of the execution's logged events of the type.
  std::vector<core::Json> LoggedEvents(const std::string& execution_id, const std::string& type) {
    std::vector<core::Json> out;
    int64_t after = 0;
    for (;;) {
      auto page = store::RobotExecutions(app_->Store()).ListRobotExecutionEvents(execution_id, after, 1000);
      EXPECT_TRUE(page) << page.error().Message();
      if (!page || page->empty()) return out;
      for (const auto& event : *page) {
        if (event.type == type) out.push_back(event.payload);
        after = event.sequence;
      }
    }
  }

  // The pilot's reports, numbered on from the last one sent.
  void Send(const std::string& execution_id, const std::vector<Report>& reports) {
    for (const auto& report : reports) {
      core::Json payload = report.payload;
      payload["execution_id"] = execution_id;
      ASSERT_TRUE(sim_.Event(report.type, ++sequence_, payload));
    }
  }

  // Waits until the robot agent's execution run has ended (its progress
  // is stored and done), then reports the execution running and waits
  // until the server has handled that: uplinks are handled in order, so
  // the answer to a later reconciliation report comes after the reaction
  // to the report. From then on the subtask references the execution.
  void ReportRunning(const std::string& execution_id) {
    AwaitExecutionRunEnd();
    if (HasFatalFailure()) return;
    Send(execution_id, {{"skill.started", {{"status", "running"}}}});
    ASSERT_TRUE(sim_.Reconcile(core::Json::array({{{"execution_id", execution_id}, {"status", "running"}}})));
    ASSERT_TRUE(NextCommand(sim_, "reconcile.result"));
  }

  // Waits until the robot agent's execution run has ended: its progress
  // is stored and done.
  void AwaitExecutionRunEnd() {
    auto started = events_->AwaitRun("run.started",
                                     [](const core::Json& run) { return run.value("kind", "") == "task_execution"; });
    ASSERT_TRUE(started) << "no execution run";
    const std::string run_id = EventLog::Payload(*started)["run"].value("id", "");
    ASSERT_TRUE(events_->Await([&](const event::Envelope& e) {
      return e.type == "message.done" && EventLog::Payload(e).value("run_id", "") == run_id;
    })) << "no end of the execution run";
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
    core::Json result = ResultOf(subtask);
    EXPECT_EQ(result["robot_execution_id"], id);
    EXPECT_EQ(result["status"], execution_status);
  }

  // The workflow view an event carries.
  static core::Json ViewOf(const event::Envelope& e) { return EventLog::Payload(e)["workflow_view"]; }
  // The result document of a subtask of a view.
  static core::Json ResultOf(const core::Json& subtask) {
    return core::Parse(core::RawText(subtask["result"])).value_or(nullptr);
  }

  void TearDown() override {
    models_.OpenGate();
    sim_.Close();
    TaskRoadTest::TearDown();
  }

  pilotsim::PilotSim sim_;
  std::string skill_ = "carry";
  std::string backend_;
  std::function<void(config::Config&)> adjust_;
  std::string workflow_id_;
  int64_t sequence_ = 0;
};

}  // namespace talveron::bootstrap::runtime_wiring_test
