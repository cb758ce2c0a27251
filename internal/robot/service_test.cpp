// Pilot sessions: registration, heartbeats, the end of a session and the
// execution marks, with the project events and device events they publish.
#include "internal/robot/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/enrollments.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the report that the tests start from. The two abilities show health in different ways, a1
// by a flag and a2 by the state "Running", so a view that understands both counts 2 healthy. The
// framework is "starting", so a test that wants the availability notice must set "ready" itself.
// No revision is set here.
store::RobotPilot Pilot(const std::string& id, const std::string& robot) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_model = "arm-7";
  p.backend = "mujoco";
  p.pilot_version = "1.0.0";
  p.robot_status = "idle";
  p.ability_framework_status = "starting";
  p.abilities = core::Json::array({{{"id", "a1"}, {"healthy", true}}, {{"id", "a2"}, {"state", "Running"}}});
  return p;
}

// Each test gets its own store, fake clock and service. The service is driven through its public
// calls, and the results are checked in three places: the stored row, the project events in sink_
// and the device events of a subscription.
class RobotService : public ::testing::Test {
 protected:
  // The types of the device events queued for sub, in order.
  static std::vector<std::string> Drain(const DeviceSubscription& sub) {
    // Receiving takes the events off the queue, so a second call on the same subscription would
    // return just what arrived in between.
    std::vector<std::string> types;
    while (auto e = sub.events->TryReceive()) types.push_back(e->type);
    return types;
  }
  // Subscribes from the current sequence, so events published earlier are not delivered. Where a
  // test calls this decides which events it sees: before a registration to catch its event, after
  // it to leave that out.
  DeviceSubscription Subscribe() {
    auto sub = svc_.SubscribeDevices(svc_.DeviceSequence());
    EXPECT_TRUE(sub) << sub.error().Message();
    return *sub;
  }
  // Reads the row from the store, not from the service, so the checks prove what was written and
  // not what a session holds in memory. A failed read fails the test and yields an empty record.
  store::RobotPilot Stored(const std::string& id) {
    auto p = store::RobotPilots(*ts_).GetRobotPilot(id);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : store::RobotPilot{};
  }
  // Registers a pilot that is expected to be accepted. On refusal the test is marked failed and an
  // empty registration comes back, so tests that need to be refused call Connect directly.
  PilotRegistration Register(store::RobotPilot p) {
    auto reg = svc_.Connect(std::move(p));
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : PilotRegistration{};
  }

  // The order of these members matters: svc_ is built from the clock, the sink and the areas, so
  // it comes last. It is also destroyed first, while the observer and the store it was using still
  // exist.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  RecordingAvailabilityObserver observer_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
};

// The stored row says revision 7 and the new report carries none, so the result 8 shows that
// counting goes on from the store. The execution id is likewise missing from the report and must
// survive from the old row.
TEST_F(RobotService, RegistrationRaisesTheStoredRevisionAndPublishesOnline) {
  store::RobotPilot old = Pilot("p1", "r1");
  old.revision = 7;
  old.status = "offline";
  old.current_execution_id = "rex-kept";
  ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(old));
  // Subscribed before the registration, which makes its event the first one, with sequence 1.
  auto devices = Subscribe();

  PilotRegistration reg = Register(Pilot("p1", "r1"));
  ASSERT_TRUE(reg.commands);
  EXPECT_EQ(reg.commands->Capacity(), kPilotCommandQueueSize);
  EXPECT_FALSE(reg.closed.stop_requested());
  store::RobotPilot row = Stored("p1");
  EXPECT_EQ(row.status, "online");
  EXPECT_EQ(row.revision, 8);
  EXPECT_EQ(row.current_execution_id, "rex-kept");
  EXPECT_EQ(row.last_seen_at, clock_.Now());
  EXPECT_TRUE(svc_.IsOnline("p1"));

  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "pilot.online");
  EXPECT_EQ(events[0].resource_type, "pilot");
  EXPECT_EQ(events[0].resource_id, "p1");
  EXPECT_EQ(events[0].project_id, "");
  EXPECT_EQ(events[0].revision, 8);
  EXPECT_EQ(events[0].payload, store::ToJson(row));

  auto e = devices.events->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "pilot.online");
  // The same change is published under two keys: the project event names the pilot p1, while the
  // device event names the robot r1.
  EXPECT_EQ(e->resource_type, "robot");
  EXPECT_EQ(e->resource_id, "r1");
  EXPECT_EQ(e->resource_revision, 8);
  EXPECT_EQ(e->sequence, 1);
  EXPECT_EQ(e->payload["robot"]["robot_id"], "r1");
  // The id ends in the event's sequence, 1, after a timestamp; the fake clock is what makes the
  // whole string predictable.
  EXPECT_EQ(ToJson(*e)["id"], "device-event-20260101T000000.000000000-1");

  auto view = svc_.Device("r1");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ((*view)["status"], "idle");
  EXPECT_EQ((*view)["ability_framework"]["healthy_instances"], 2);

  // A first registration of revision 0 starts at 1.
  Register(Pilot("p9", "r9"));
  EXPECT_EQ(Stored("p9").revision, 1);
}

// An id made of blanks counts as missing. The cases cover an empty string, a space with a tab, and
// the ideographic space U+3000, which a check for ASCII blanks alone would let through.
TEST_F(RobotService, RegistrationNeedsBothIds) {
  for (auto [id, robot] : {std::pair{"", "r1"}, {"p1", " \t"}, {"\u3000", "r1"}}) {
    auto reg = svc_.Connect(Pilot(id, robot));
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(), "pilot_instance_id 和 robot_id 必填");
  }
  EXPECT_THAT(sink_.Events(), IsEmpty());
}

TEST_F(RobotService, AnotherPilotWithAnUnconfirmedExecutionRefusesAndNothingIsRemoved) {
  store::RobotPilot busy = Pilot("p1", "r1");
  // The reported execution id is what ties r1 to p1; compare the next test, where p1 reports none
  // and loses the robot.
  busy.current_execution_id = "rex-1";
  PilotRegistration first = Register(busy);
  // p2 already has a session for another robot; its refused move to r1
  // must leave that session open.
  PilotRegistration second = Register(Pilot("p2", "r2"));
  // Drops the two online events, so the check for an empty sink covers the refused call alone.
  sink_.Clear();

  auto refused = svc_.Connect(Pilot("p2", "r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Robot r1 尚有未确认执行: Robot 已有活动 Execution");
  // The message puts the robot's id in front of the cause, and core::Is still finds the cause, so
  // callers can test for it without comparing text.
  EXPECT_TRUE(core::Is(refused.error(), ErrRobotBusy));
  EXPECT_TRUE(svc_.IsOnline("p1"));
  EXPECT_TRUE(svc_.IsOnline("p2"));
  EXPECT_FALSE(first.closed.stop_requested());
  EXPECT_FALSE(second.closed.stop_requested());
  EXPECT_THAT(sink_.Events(), IsEmpty());
  // The row still names r2, so the refusal came before the new robot was saved.
  EXPECT_EQ(Stored("p2").robot_id, "r2");
}

TEST_F(RobotService, AnotherPilotWithoutExecutionEvictsTheSessionSilently) {
  PilotRegistration first = Register(Pilot("p1", "r1"));
  sink_.Clear();
  PilotRegistration second = Register(Pilot("p2", "r1"));
  EXPECT_TRUE(first.closed.stop_requested());
  EXPECT_FALSE(svc_.IsOnline("p1"));
  EXPECT_TRUE(svc_.IsOnline("p2"));
  // An evicted pilot learns of its loss here: its next heartbeat is refused as offline, even
  // though it names the same robot.
  EXPECT_EQ(svc_.Heartbeat("p1", Pilot("p1", "r1")).error().Message(), "Pilot 当前不在线");

  first.disconnect();  // the evicted connection ends later: no trace
  EXPECT_THAT(sink_.Types(), ElementsAre("pilot.online"));
  // Eviction writes nothing to p1's row, which goes on saying "online". Whether a session is open
  // must be asked of IsOnline, not read from the stored status.
  EXPECT_EQ(Stored("p1").status, "online");
  EXPECT_TRUE(svc_.IsOnline("p2"));
}

TEST_F(RobotService, RegisteringAgainReplacesTheSession) {
  PilotRegistration first = Register(Pilot("p1", "r1"));
  PilotRegistration again = Register(Pilot("p1", "r1"));
  EXPECT_TRUE(first.closed.stop_requested());
  EXPECT_FALSE(again.closed.stop_requested());
  EXPECT_NE(first.commands, again.commands);
  // The old connection's disconnect arrives after the new session has opened under the same pilot
  // id. It must end no session but its own, or a quick reconnect would be taken offline.
  first.disconnect();
  EXPECT_TRUE(svc_.IsOnline("p1"));
  EXPECT_THAT(sink_.Types(), ElementsAre("pilot.online", "pilot.online"));
  EXPECT_EQ(Stored("p1").revision, 2);
}

TEST_F(RobotService, SkillReportAndDesiredSkillsSeedOnce) {
  store::RobotPilot p = Pilot("p1", "r1");
  // The owner ids are left blank in both lists; the checks below expect them to be filled in as p1
  // for the reported skill and r1 for the desired one.
  p.desired_skills = {{"", "grasp", "1.0.0", true, {}}};
  store::RobotPilotSkill skill{"", "grasp", "1.0.0", true, "ready", "", {}};
  ASSERT_TRUE(svc_.ConnectWithSkillSnapshot(p, {skill}));
  auto skills = store::RobotPilots(*ts_).ListRobotPilotSkills("p1");
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].pilot_instance_id, "p1");
  EXPECT_EQ((*skills)[0].updated_at, clock_.Now());

  // The second registration treats the two lists differently. The desired skills stay at "grasp"
  // because r1 already has some, while the reported skills are replaced, so an empty snapshot
  // clears them.
  p.desired_skills = {{"", "place", "2.0.0", true, {}}};
  ASSERT_TRUE(svc_.ConnectWithSkillSnapshot(p, {}));
  auto desired = store::Enrollments(*ts_).ListRobotDesiredSkills("r1");
  ASSERT_TRUE(desired);
  ASSERT_EQ(desired->size(), 1u);
  EXPECT_EQ((*desired)[0].name, "grasp");
  EXPECT_EQ((*desired)[0].robot_id, "r1");
  EXPECT_THAT(*store::RobotPilots(*ts_).ListRobotPilotSkills("p1"), IsEmpty());
}

TEST_F(RobotService, RuntimeInstanceDecidesWhetherThePilotMayRegister) {
  robotruntime::RuntimeInstance inst;
  inst.instance_id = "runtime-1";
  inst.pilot_instance_id = "p1";
  inst.robot_id = "r1";
  // The stored instance belongs to p1 and is stopping, which is enough to refuse the pilot. Saving
  // the same instance as ready lets it in below.
  inst.status = robotruntime::kStateStopping;
  inst.revision = 3;
  inst.created_at = inst.updated_at = clock_.Now();
  store::RuntimeInstances runtimes(*ts_);
  ASSERT_TRUE(runtimes.SaveRuntimeInstance(core::Context::Background(), inst));
  auto refused = svc_.Connect(Pilot("p1", "r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Runtime Instance 不接受 Pilot 注册: stopping");
  EXPECT_FALSE(svc_.IsOnline("p1"));

  inst.status = robotruntime::kStateReady;
  ASSERT_TRUE(runtimes.SaveRuntimeInstance(core::Context::Background(), inst));
  store::RobotPilot p = Pilot("p1", "r1");
  // The pilot's own claim about its instance is overridden: the row must name the instance from
  // the store, runtime-1.
  p.runtime_instance = robotruntime::RuntimeInstance{};
  p.runtime_instance->instance_id = "runtime-claimed-by-pilot";
  Register(p);
  ASSERT_TRUE(Stored("p1").runtime_instance);
  EXPECT_EQ(Stored("p1").runtime_instance->instance_id, "runtime-1");
}

TEST_F(RobotService, HeartbeatsMergeAndPublishOnlyChanges) {
  svc_.SetAvailabilityObserver(&observer_);
  store::RobotPilot p = Pilot("p1", "r1");
  p.skill_catalog_revision = 5;
  p.configuration = {{"speed", 1}};
  Register(p);
  auto devices = Subscribe();
  sink_.Clear();

  // Only the time moves: same revision, nothing published.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(svc_.Heartbeat("p1", p));
  EXPECT_EQ(Stored("p1").revision, 1);
  EXPECT_EQ(Stored("p1").last_seen_at, clock_.Now());
  EXPECT_THAT(sink_.Events(), IsEmpty());
  EXPECT_THAT(Drain(devices), IsEmpty());

  // Ready on an idle robot: one notice; the same report again: none.
  store::RobotPilot ready = p;
  // Going from "starting" to "ready" while the robot is idle is the change that makes r1 available
  // and causes the notice.
  ready.ability_framework_status = "ready";
  ready.abilities = nullptr;         // keeps the abilities
  ready.configuration = nullptr;     // clears the configuration
  ready.skill_catalog_revision = 2;  // the larger one stays
  ASSERT_TRUE(svc_.Heartbeat("p1", ready));
  ASSERT_TRUE(svc_.Heartbeat("p1", ready));
  // Notices are delivered in the background, so the test waits before it looks at the observer.
  svc_.WaitBackgroundTasks();
  EXPECT_THAT(observer_.Robots(), ElementsAre("r1"));
  store::RobotPilot row = Stored("p1");
  // Registration gave revision 1 and the first ready report 2; the repeated report adds nothing.
  EXPECT_EQ(row.revision, 2);
  EXPECT_EQ(row.abilities, p.abilities);
  EXPECT_TRUE(row.configuration.is_null());
  EXPECT_EQ(row.skill_catalog_revision, 5);
  EXPECT_THAT(sink_.Types(), ElementsAre("pilot.status"));
  EXPECT_THAT(Drain(devices), ElementsAre("pilot.status"));

  auto offline = svc_.Heartbeat("nobody", p);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(core::Is(offline.error(), ErrPilotOffline));
}

TEST_F(RobotService, DisconnectWritesOfflineAndTheViewMarksAbilities) {
  PilotRegistration reg = Register(Pilot("p1", "r1"));
  auto devices = Subscribe();
  sink_.Clear();
  // Moves the time on, so that last_seen_at can be told apart from the time of registration.
  clock_.Advance(std::chrono::seconds(1));
  reg.disconnect();
  reg.disconnect();  // the second call finds no session of its own

  EXPECT_TRUE(reg.closed.stop_requested());
  EXPECT_FALSE(svc_.IsOnline("p1"));
  store::RobotPilot row = Stored("p1");
  EXPECT_EQ(row.status, "offline");
  EXPECT_EQ(row.robot_status, "offline");
  EXPECT_EQ(row.ability_framework_status, "offline");
  // Registration wrote 1 and the disconnect 2; a second write by the repeated call would show as
  // 3.
  EXPECT_EQ(row.revision, 2);
  EXPECT_EQ(row.last_seen_at, clock_.Now());
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "pilot.offline");
  EXPECT_EQ(events[0].resource_type, "pilot");
  EXPECT_THAT(Drain(devices), ElementsAre("pilot.offline"));

  auto view = svc_.Device("r1");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["status"], "offline");
  EXPECT_EQ((*view)["pilot"]["status"], "offline");
  // Both abilities still count in the total, but neither counts as healthy once the pilot is
  // offline, although a1 was reported with a healthy flag.
  EXPECT_EQ((*view)["ability_framework"],
            core::Json({{"status", "offline"}, {"healthy_instances", 0}, {"total_instances", 2}}));
  for (const auto& a : (*view)["abilities"]) {
    EXPECT_EQ(a["status"], "offline");
    EXPECT_EQ(a["health"], "unknown");
    EXPECT_EQ(a["state"], "Unknown");
    EXPECT_EQ(a["healthy"], false);
  }
  // The stored record keeps its abilities as reported.
  EXPECT_EQ(row.abilities, Pilot("p1", "r1").abilities);
}

// Follows one session through busy, interrupted and idle. Each mark raises the revision by one: 1
// at registration, then 2, 3 and 4. A nonempty execution id makes the robot busy and an empty one
// makes it idle.
TEST_F(RobotService, ExecutionMarksUpdateTheSessionAndNotifyOnlyWhenIdle) {
  svc_.SetAvailabilityObserver(&observer_);
  store::RobotPilot p = Pilot("p1", "r1");
  p.ability_framework_status = "ready";
  p.current_execution_id = "rex-0";  // not available at registration
  Register(p);
  auto devices = Subscribe();
  sink_.Clear();

  svc_.SetPilotExecution("rex-1", Stored("p1"));
  // Waiting matters for the empty result too: without it, a notice sent by mistake could arrive
  // after the check and go unseen.
  svc_.WaitBackgroundTasks();
  EXPECT_THAT(observer_.Robots(), IsEmpty());
  EXPECT_EQ(Stored("p1").robot_status, "busy");
  EXPECT_EQ(Stored("p1").current_execution_id, "rex-1");

  store::RobotPilot interrupted = Stored("p1");
  interrupted.robot_status = "busy";
  svc_.SetPilotInterrupted("rex-1", interrupted);
  EXPECT_EQ(Stored("p1").robot_status, "interrupted");

  svc_.SetPilotExecution("", Stored("p1"));
  svc_.WaitBackgroundTasks();
  EXPECT_THAT(observer_.Robots(), ElementsAre("r1"));
  store::RobotPilot row = Stored("p1");
  EXPECT_EQ(row.robot_status, "idle");
  EXPECT_EQ(row.revision, 4);
  EXPECT_THAT(Drain(devices), ElementsAre("robot.busy", "robot.interrupted", "robot.idle"));
  // Execution marks reach the device subscribers but publish no project event, unlike
  // registration, status changes and disconnects.
  EXPECT_THAT(sink_.Events(), IsEmpty());
  // The session holds the mark: a heartbeat without an execution id keeps
  // the idle copy and changes nothing.
  ASSERT_TRUE(svc_.Heartbeat("p1", row));
  EXPECT_EQ(Stored("p1").revision, 4);
}

// The pilot is ready and gets marked idle, the case that sends a notice in the test above. With no
// observer set, the mark and the wait must still finish and leave the session open.
TEST_F(RobotService, NoObserverMeansNoNotice) {
  store::RobotPilot p = Pilot("p1", "r1");
  p.ability_framework_status = "ready";
  Register(p);
  svc_.SetPilotExecution("", Stored("p1"));
  svc_.WaitBackgroundTasks();
  EXPECT_TRUE(svc_.IsOnline("p1"));
}

}  // namespace
}  // namespace talveron::robot
