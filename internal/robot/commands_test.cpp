// Commands to a pilot's session, their acknowledgements and the heartbeat
// branch of pilot events.
#include <gtest/gtest.h>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

class Commands : public ::testing::Test {
 protected:
  PilotRegistration Register(const std::string& id, const std::string& robot) {
    store::RobotPilot p;
    p.pilot_instance_id = id;
    p.robot_id = robot;
    p.robot_status = "idle";
    auto reg = svc_.Connect(std::move(p));
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : PilotRegistration{};
  }

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  Service svc_{*ts_, sink_, clock_};
};

TEST_F(Commands, SendQueuesWithoutWaitingAndRecordsThePendingCommand) {
  EXPECT_TRUE(core::Is(svc_.SendCommand("p1", "execution.stop", nullptr).error(), ErrPilotOffline));
  auto reg = Register("p1", "r1");
  for (size_t i = 0; i < kPilotCommandQueueSize; ++i) {
    ASSERT_TRUE(svc_.SendCommand("p1", "agent.reply", core::Json{{"n", i}})) << i;
  }
  auto full = svc_.SendCommand("p1", "agent.reply", nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "Pilot 命令队列已满");
  EXPECT_EQ(svc_.PendingCommands(), kPilotCommandQueueSize);
  auto first = reg.commands->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "agent.reply");
  EXPECT_TRUE(first->command_id.starts_with("cmd-"));
  EXPECT_EQ(first->payload["n"], 0);

  reg.disconnect();
  EXPECT_TRUE(core::Is(svc_.SendCommand("p1", "agent.reply", nullptr).error(), ErrPilotOffline));
}

TEST_F(Commands, AcknowledgementsMatchOnlyTheirPilotsPendingCommand) {
  auto reg = Register("p1", "r1");
  auto other = Register("p2", "r2");
  auto id = svc_.SendCommand("p1", "execution.stop", core::Json{{"execution_id", "e1"}});
  ASSERT_TRUE(id);

  auto foreign = svc_.HandleCommandAckResult("p2", *id, true, "", nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "Pilot command.ack 无法匹配已下发命令");
  EXPECT_EQ(svc_.PendingCommands(), 1u);

  EXPECT_TRUE(svc_.HandleCommandAckResult("p1", *id, true, "", nullptr));
  EXPECT_EQ(svc_.PendingCommands(), 0u);
  EXPECT_FALSE(svc_.HandleCommandAckResult("p1", *id, true, "", nullptr));

  auto rejected = svc_.SendCommand("p1", "execution.stop", nullptr);
  ASSERT_TRUE(rejected);
  auto answer = svc_.HandleCommandAckResult("p1", *rejected, false, "  ", nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "Pilot 命令 execution.stop (" + *rejected + ") 失败: Pilot 拒绝命令");
}

TEST_F(Commands, PilotEventsOfTheHeartbeatKindUpdateTheSession) {
  auto reg = Register("p1", "r1");
  EXPECT_TRUE(svc_.HandlePilotEvent("p1", "heartbeat", 0, core::Json{{"robot_status", "busy"}}));
  EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->robot_status, "busy");
  EXPECT_FALSE(svc_.HandlePilotEvent("p1", "heartbeat", 0, core::Json{{"revision", "x"}}));
  EXPECT_TRUE(core::Is(svc_.HandlePilotEvent("p9", "heartbeat", 0, core::Json::object()).error(), ErrPilotOffline));
  EXPECT_EQ(svc_.HandlePilotEvent("p1", "skill.log", 0, core::Json::object()).error().Message(),
            "Pilot 事件 skill.log 缺少 execution_id");
  EXPECT_EQ(core::Marshal(*svc_.Reconcile("p1", core::Json::array({{{"execution_id", "e1"}}}))),
            R"([{"execution_id":"e1"}])");
}

}  // namespace
}  // namespace talveron::robot
