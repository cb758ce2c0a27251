// Ability debugging: the checks of a start, the records and commands of a
// start and a stop, and the device events of a pilot's status reports.
#include "internal/robot/ability_debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot::ability_debug_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// For valid JSON only: the parse result is dereferenced without a check.
core::Json J(const char* text) { return *core::Parse(text); }

// In the third row the 1, null and object make the list mixed, so its empty text is dropped,
// whereas the second row keeps its own. The bare text, the object and null give nothing because
// only arrays are read.
TEST(AbilityDebugRules, DeclaredTasks) {
  struct Case {
    const char* tasks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(["Pick","Place"])", {"Pick", "Place"}},
      {R"(["","Pick"])", {"", "Pick"}},  // a list of texts is taken whole
      {R"(["Pick",1,"",null,{"a":1},"Place"])", {"Pick", "Place"}},
      {R"("Pick")", {}},
      {R"({"Pick":true})", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DeclaredAbilityTasks(J(c.tasks)), c.want) << c.tasks;
}

// The rows reach each branch of the conversion. 18446744073709551615 still fits an unsigned 64-bit
// integer and fails the integer range check; one more no longer fits, is parsed as a double and
// fails the 2^63 limit instead. 3e2 is a double too, with the whole value 300.
TEST(AbilityDebugRules, ReportedRevision) {
  struct Case {
    const char* revision;
    int64_t want;
  };
  const Case cases[] = {
      {"null", 1},
      {"0", 1},
      {"-4", 1},
      {"-0.5", 1},
      {"7", 7},
      {"7.9", 7},
      {"3e2", 300},
      {"\"5\"", 1},
      {"\"x\"", 1},
      {"true", 1},
      {"[2]", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      // Beyond the signed 64-bit range: no number, never a wrapped one.
      {"9223372036854775808", 1},
      {"18446744073709551615", 1},
      {"18446744073709551616", 1},
      {"9.3e18", 1},
      {"-9.3e18", 1},
      {"1e308", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(AbilityDebugRevision(J(c.revision)), c.want) << c.revision;
}

// The abilities hold the odd shapes that the start tests rely on: a mixed task list, a bare text
// in place of a list, a second "arm" and a numeric instance_id. "Later" stands only in the second
// "arm", so refusing it proves that the lookup stops at the first match. Changing an entry here
// changes what those tests show.
store::RobotPilot Pilot(const std::string& id, const std::string& robot) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_status = "idle";
  p.ability_framework_status = "ready";
  p.abilities = J(R"([
    {"instance_id":"arm","tasks":["Pick","GetExecution","StopExecution"]},
    {"instance_id":"mixed","tasks":["Wave",7,"",null]},
    {"instance_id":"single","tasks":"Wave"},
    {"instance_id":"arm","tasks":["Later"]},
    {"instance_id":7,"tasks":["Pick"]}
  ])");
  return p;
}

// Each test begins with p1 connected for robot r1 and a device subscription opened after that
// connection, starting at the current sequence. The events a test reads are therefore the ones its
// own calls caused.
class AbilityDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = svc_.Connect(Pilot("p1", "r1"));
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = *reg;
    auto sub = svc_.SubscribeDevices(svc_.DeviceSequence());
    ASSERT_TRUE(sub);
    devices_ = *sub;
  }
  // The commands queued for p1 since the last call.
  std::vector<PilotCommand> Commands() {
    std::vector<PilotCommand> out;
    while (auto c = reg_.commands->TryReceive()) out.push_back(*c);
    return out;
  }
  // Reading empties the subscription, so a call whose result is dropped serves to discard events
  // caused by a test's preparations.
  std::vector<DeviceEvent> DeviceEvents() {
    std::vector<DeviceEvent> out;
    while (auto e = devices_.events->TryReceive()) out.push_back(*e);
    return out;
  }
  // Writes to the store without going through the service, so a new pilot saved this way has a
  // record but no session. A failed ASSERT in here ends this helper, not the calling test.
  void SavePilot(const store::RobotPilot& p) { ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(p)); }

  // The order of these members matters: svc_ is built from areas_, sink_ and clock_, and areas_
  // from ts_, so each must be declared before its user. Destruction runs in reverse, which ends
  // the service before the store and the clock.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  PilotRegistration reg_;
  DeviceSubscription devices_;
};

TEST_F(AbilityDebugTest, AStartSendsTheRecordAndPublishesStarted) {
  auto record = svc_.StartAbilityDebug("r1", "arm", "Pick", J(R"({"speed":0.5,"target":{"x":1}})"));
  ASSERT_TRUE(record) << record.error().Message();
  const std::string id = (*record)["id"];
  // The fixed 4 is the version digit of a random UUID; the group after it may hold any hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^debug-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")))
      << id;
  // Comparing the marshalled text also pins the order of the keys, which is the order in which
  // StartAbilityDebug sets them. The time comes from the fake clock.
  EXPECT_EQ(core::Marshal(*record), R"({"id":")" + id +
                                        R"(","robot_id":"r1","ability_instance_id":"arm","task_name":"Pick",)"
                                        R"("status":"starting","input":{"speed":0.5,"target":{"x":1}},"revision":1,)"
                                        R"("started_at":"2026-01-01T00:00:00Z"})");

  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].type, "ability.debug.start");
  EXPECT_EQ(commands[0].payload, *record);
  // Commands() has already taken the command off the queue, yet it still counts as pending.
  EXPECT_EQ(svc_.PendingCommands(), 1u);  // its acknowledgement is not awaited

  auto events = DeviceEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resource_type, "ability_debug");
  EXPECT_EQ(events[0].resource_id, id);
  EXPECT_EQ(events[0].type, "ability_debug.started");
  EXPECT_EQ(events[0].resource_revision, 1);
  EXPECT_EQ(events[0].payload, (core::Json{{"debug", *record}}));
  // Device events only: nothing for the project stream.
  EXPECT_THAT(sink_.Types(), ElementsAre("pilot.online"));

  // No input is an empty object; a mixed task list counts its texts.
  auto bare = svc_.StartAbilityDebug("r1", "mixed", "Wave", nullptr);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(core::Marshal((*bare)["input"]), "{}");
  EXPECT_NE((*bare)["id"], id);
}

// Every row but the first and those for r1 has a pilot of its own, spoiled in one way, so that
// each refusal can be traced to one check.
TEST_F(AbilityDebugTest, RefusedStartsSendAndPublishNothing) {
  store::RobotPilot other = Pilot("p2", "r2");  // stored, without a session
  SavePilot(other);
  store::RobotPilot running = Pilot("p3", "r3");
  running.current_execution_id = "rex-1";
  store::RobotPilot busy = Pilot("p4", "r4");
  busy.robot_status = "busy";
  store::RobotPilot stopping = Pilot("p5", "r5");
  stopping.robot_status = "stopping";
  std::vector<PilotRegistration> held;
  // These three are connected and not just saved: without a session the online check would refuse
  // them first, and the busy check would not be reached.
  for (const auto& p : {running, busy, stopping}) {
    auto reg = svc_.Connect(p);
    ASSERT_TRUE(reg) << reg.error().Message();
    held.push_back(*reg);
  }
  (void)DeviceEvents();

  struct Case {
    const char* robot;
    const char* instance;
    const char* task;
    const core::Error& want;
  };
  const Case cases[] = {
      {"r9", "arm", "Pick", store::ErrNotFound},      // no pilot at all
      {"r2", "arm", "Pick", ErrPilotOffline},         // no session
      {"r3", "arm", "Pick", ErrRobotBusy},            // an execution on the record
      {"r4", "arm", "Pick", ErrRobotBusy},            // "busy"
      {"r5", "arm", "Pick", ErrRobotBusy},            // "stopping"
      {"r1", "gripper", "Pick", store::ErrNotFound},  // no such ability instance
      {"r1", "7", "Pick", store::ErrNotFound},        // "instance_id" must be a text
      {"r1", "arm", "GetExecution", ErrAbilityTaskUnknown},
      {"r1", "arm", "StopExecution", ErrAbilityTaskUnknown},
      {"r1", "arm", "Place", ErrAbilityTaskUnknown},
      {"r1", "arm", "Later", ErrAbilityTaskUnknown},    // a later entry of the same instance
      {"r1", "single", "Wave", ErrAbilityTaskUnknown},  // one text declares nothing
      {"r1", "mixed", "", ErrAbilityTaskUnknown},       // empty texts of a mixed list
  };
  for (const Case& c : cases) {
    auto refused = svc_.StartAbilityDebug(c.robot, c.instance, c.task, nullptr);
    ASSERT_FALSE(refused) << c.robot << " " << c.instance << " " << c.task;
    // The message is compared as well, so a start that put words of its own around the error would
    // fail here.
    EXPECT_TRUE(core::Is(refused.error(), c.want)) << refused.error().Message();
    EXPECT_EQ(refused.error().Message(), c.want.Message());
  }
  // Commands() reads p1's queue, so this covers the r1 rows.
  EXPECT_THAT(Commands(), IsEmpty());
  EXPECT_EQ(svc_.PendingCommands(), 0u);
  EXPECT_THAT(DeviceEvents(), IsEmpty());
}

// Nothing reads p1's queue here, so kPilotCommandQueueSize commands fill it and the next is
// refused. Start and stop both pass their own checks before that, which shows that the error comes
// from sending and that neither publishes its event after it.
TEST_F(AbilityDebugTest, AFullCommandQueueFailsTheStartAndTheStop) {
  for (size_t i = 0; i < kPilotCommandQueueSize; ++i) ASSERT_TRUE(svc_.SendCommand("p1", "noop", nullptr));
  auto start = svc_.StartAbilityDebug("r1", "arm", "Pick", nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "Pilot 命令队列已满");
  auto stop = svc_.StopAbilityDebug("r1", "debug-1");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "Pilot 命令队列已满");
  EXPECT_THAT(DeviceEvents(), IsEmpty());
}

TEST_F(AbilityDebugTest, AStopIsSentForAnyDebugIdOfAnOnlineRobot) {
  // A busy robot may still stop a debug task.
  store::RobotPilot busy = Pilot("p1", "r1");
  busy.robot_status = "busy";
  busy.revision = 2;
  // Replaces p1's stored record while its session stays open, so the robot is online and busy at
  // once, a state in which a start would be refused.
  SavePilot(busy);

  auto record = svc_.StopAbilityDebug("r1", "debug-unknown");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(core::Marshal(*record), R"({"id":"debug-unknown","robot_id":"r1","status":"stopping","revision":2})");
  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].type, "ability.debug.stop");
  // The pilot gets the id alone; the record with status and revision goes to the caller and into
  // the event.
  EXPECT_EQ(core::Marshal(commands[0].payload), R"({"debug_id":"debug-unknown"})");
  auto events = DeviceEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ability_debug.stopping");
  EXPECT_EQ(events[0].resource_id, "debug-unknown");
  EXPECT_EQ(events[0].resource_revision, 2);
  EXPECT_EQ(events[0].payload, (core::Json{{"debug", *record}}));

  auto missing = svc_.StopAbilityDebug("r9", "debug-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), store::ErrNotFound));
  // The stored pilot outlives its session, so the lookup still succeeds and the error is
  // ErrPilotOffline, unlike the ErrNotFound for r9 above.
  reg_.disconnect();
  auto offline = svc_.StopAbilityDebug("r1", "debug-1");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(core::Is(offline.error(), ErrPilotOffline));
  EXPECT_THAT(Commands(), IsEmpty());
}

// Reports enter through HandlePilotEvent, so this also tests that the event type is routed to the
// status handler.
TEST_F(AbilityDebugTest, StatusReportsBecomeDeviceEvents) {
  const char* report = R"({"debug":{"id":"debug-1","robot_id":"r1","status":"running","revision":7.9,"extra":[1]}})";
  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "ability.debug.status", 3, J(report)));
  // An empty robot_id is accepted; a revision that is no number is 1.
  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "ability.debug.status", 4,
                                    J(R"({"debug":{"id":"debug-1","robot_id":"","status":"failed","revision":"x"}})")));
  auto events = DeviceEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].resource_type, "ability_debug");
  EXPECT_EQ(events[0].resource_id, "debug-1");
  EXPECT_EQ(events[0].type, "ability_debug.running");
  EXPECT_EQ(events[0].resource_revision, 7);
  EXPECT_EQ(core::Marshal(events[0].payload), core::Marshal(J(report)));  // the object exactly as received
  EXPECT_EQ(events[1].type, "ability_debug.failed");
  EXPECT_EQ(events[1].resource_revision, 1);

  struct Case {
    const char* pilot;
    const char* payload;
    const char* want;
  };
  // Each row gets past the checks before the one it aims at: the rows without a robot_id pass the
  // robot check and fail on id or status, where the number 7 counts as an empty id. The p9 payload
  // is well formed, so its error comes from the pilot lookup.
  const Case refused[] = {
      {"p1", "null", "ability.debug.status 缺少 debug"},
      {"p1", R"({"debug":"debug-1"})", "ability.debug.status 缺少 debug"},
      {"p1", R"({"debug":{"id":"debug-1","robot_id":"r2","status":"running"}})",
       "Ability debug 不属于当前 Pilot Robot"},
      {"p1", R"({"debug":{"id":"debug-1","status":""}})", "Ability debug 状态缺少 id 或 status"},
      {"p1", R"({"debug":{"id":7,"status":"running"}})", "Ability debug 状态缺少 id 或 status"},
      {"p9", R"({"debug":{"id":"debug-1","status":"running"}})", "记录不存在"},
  };
  for (const Case& c : refused) {
    auto handled = svc_.HandlePilotEvent(c.pilot, "ability.debug.status", 5, J(c.payload));
    ASSERT_FALSE(handled) << c.payload;
    EXPECT_EQ(handled.error().Message(), c.want) << c.payload;
  }
  // The two accepted events were drained above, so an event found here would come from a refused
  // report.
  EXPECT_THAT(DeviceEvents(), IsEmpty());
}

}  // namespace
}  // namespace talveron::robot::ability_debug_test
