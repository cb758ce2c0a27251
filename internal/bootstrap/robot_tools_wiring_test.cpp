// The robot tools on the wired server: a conversation addressed to a robot
// agent whose scripted model calls "robot.run"; once the user approves,
// pilot-sim receives the execution over /ws/pilot, reports it completed,
// and the tool's result carries the finished execution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/robot/device.h"
#include "internal/robot/service.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test::robot_tools_wiring {
namespace {

constexpr const char* kRunArgs = R"({"skill_name":"s","skill_version":"1","input":{"n":1}})";

class RobotToolsChatTest : public ChatServerTest {
 protected:
  void SetUp() override {
    core::Json replies = core::Json::array();
    replies.push_back(
        {{"content", ""},
         {"tool_calls", core::Json::array({{{"id", "c-run"}, {"name", "robot_run"}, {"arguments", kRunArgs}}})}});
    replies.push_back({{"content", "动作完成"}});
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(replies)));
  }

  // A pilot credential through a join code of the admin.
  std::string Enroll(const std::string& pilot_id) {
    auto created = Http("POST", "/api/v1/pilot-enrollments", "{}");
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string code = (*core::Parse(created.body))["enrollment"]["code"];
    server::http::TestClient client(app_->HTTPAddr());
    auto claimed = client.Post("/api/v1/pilot-enrollments/claim",
                               core::Marshal(core::Json{{"join_code", code}, {"pilot_id", pilot_id}}));
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return (*core::Parse(claimed.body))["credential"];
  }

  // Connects p1 of r1 with skill s@1 installed and waits until the server
  // has handled the registration: uplinks are handled in order, so the
  // answer to a later reconciliation report comes after it.
  void ConnectPilot(pilotsim::PilotSim& sim) {
    ASSERT_TRUE(sim.Connect(app_->WSAddr(), "Bearer " + Enroll("p1")));
    sim.SetAckRule("skill.validate_input", pilotsim::AckRule{pilotsim::AckRule::Kind::kOk, "", {{"valid", true}}});
    ASSERT_TRUE(sim.Register(core::Json{{"pilot_instance_id", "p1"},
                                        {"robot_id", "r1"},
                                        {"robot_model", "arm-7"},
                                        {"robot_status", "idle"},
                                        {"ability_framework_status", "ready"}},
                             {pilotproto::InstalledSkillReport("s", "1", true)}));
    ASSERT_TRUE(sim.Reconcile(core::Json::array()));
    for (;;) {
      auto d = sim.Next();
      ASSERT_TRUE(d.command) << pilotsim::DescribeDownlink(d);
      if (d.command->type == "reconcile.result") return;
    }
  }

  // The next command of the given type, answering the others on the way.
  static std::optional<pilotproto::PilotCommand> NextCommand(pilotsim::PilotSim& sim, const std::string& type) {
    for (;;) {
      auto d = sim.Next();
      if (!d.command) {
        ADD_FAILURE() << "no " << type << ": " << pilotsim::DescribeDownlink(d);
        return std::nullopt;
      }
      if (d.command->type == type) return d.command;
    }
  }
};

TEST_F(RobotToolsChatTest, AnApprovedRobotRunReachesThePilotAndReturnsTheFinishedExecution) {
  Start(DefaultTeam);
  pilotsim::PilotSim sim;
  ConnectPilot(sim);
  auto devices = app_->Robots().SubscribeDevices(app_->Robots().DeviceSequence());
  ASSERT_TRUE(devices) << devices.error().Message();
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(core::Marshal(core::Json{{"type", "chat.message"},
                                       {"session_id", session},
                                       {"text", "抓一个杯子"},
                                       {"send_scope", {{"target_agent_id", "robot:r1"}}}}));

  auto asked = FramesUntil(client, "interaction.request");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["payload"]["question"], "是否批准执行 robot.run（风险等级：high）？");
  client.Send(core::Marshal(core::Json{{"type", "interaction.reply"},
                                       {"interaction_id", asked.back()["payload"]["interaction_id"]},
                                       {"approved", true}}));

  auto start = NextCommand(sim, "execution.start");
  ASSERT_TRUE(start);
  const core::Json execution = start->payload["execution"];
  const std::string id = execution["id"];
  EXPECT_EQ(execution["robot_id"], "r1");
  EXPECT_EQ(execution["skill_name"], "s");
  EXPECT_EQ(execution["status"], "queued");
  EXPECT_EQ(execution["request_key"].get<std::string>().substr(0, 14), "conversation:[");
  ASSERT_TRUE(sim.Event("execution.terminal", 1,
                        core::Json{{"execution_id", id}, {"status", "completed"}, {"result", {{"cups", 1}}}}));

  auto frames = FramesUntil(client, "message.done");
  core::Json result;
  for (const auto& f : frames) {
    if (Type(f) == "tool.result" && f["payload"].value("call_id", "") == "c-run") {
      result = *core::Parse(f["payload"]["result"].get<std::string>());
    }
  }
  ASSERT_TRUE(result.is_object()) << core::Marshal(core::Json(frames));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["data"]["accepted"], true);
  EXPECT_EQ(result["data"]["execution_id"], id);
  EXPECT_EQ(result["data"]["status"], "completed");
  EXPECT_EQ(result["data"]["execution"]["result"], core::Json({{"cups", 1}}));
  EXPECT_FALSE(result["data"].contains("requires_attention"));
  EXPECT_EQ(frames.back()["payload"]["text"], "动作完成");

  // The finished conversation run gave its robot back through the robot
  // service's direct runs.
  auto [limited, release] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  std::optional<robot::DeviceEvent> finished;
  while (auto event = devices->events->Receive(limited)) {
    if (event->type == "robot.run.finished") {
      finished = std::move(*event);
      break;
    }
  }
  release();
  devices->cancel();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->resource_id, "r1");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::robot_tools_wiring
