// The device view, the snapshot and the device event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an instance whose kind, backend and revision are fixed, so that tests can compare them;
// revision 4 reappears in the runtime event test.
robotruntime::RuntimeInstance Instance(const std::string& id, const std::string& robot, robotruntime::State status,
                                       core::Time at) {
  robotruntime::RuntimeInstance inst;
  inst.instance_id = id;
  inst.pilot_instance_id = "pilot-" + robot;
  inst.robot_id = robot;
  inst.robot_model = "arm-7";
  inst.backend = "mujoco";
  inst.kind = "simulation";
  inst.status = std::move(status);
  inst.revision = 4;
  inst.created_at = inst.updated_at = at;
  return inst;
}

class Devices : public ::testing::Test {
 protected:
  // Raises the event counter by n. The sequence numbers go on from earlier calls, while the
  // revision starts again at 0 in each call.
  void Publish(int n) {
    for (int i = 0; i < n; ++i) svc_.PublishDevice("robot", "r1", "robot.busy", i, core::Json::object());
  }
  DeviceSubscription Subscribe(int64_t after) {
    auto sub = svc_.SubscribeDevices(after);
    EXPECT_TRUE(sub) << sub.error().Message();
    // The empty subscription after a failure lets the function return a value; its queue is null,
    // so a test should not go on to read from it.
    return sub ? *sub : DeviceSubscription{};
  }

  // The service is declared last because it refers to the members above it, and so it is destroyed
  // before them.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
};

TEST_F(Devices, EmptySystemSnapshot) {
  auto snap = svc_.GetDeviceSnapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  // Compares the text, which checks the order of the keys and that empty lists are written as []
  // and not as null.
  EXPECT_EQ(core::Marshal(ToJson(*snap)),
            R"({"snapshot_version":1,"event_sequence":0,"robots":[],"skill_packages":[],"executions":[]})");
  auto missing = svc_.Device("r1");
  ASSERT_FALSE(missing);
  // Neither a pilot nor a runtime exists for "r1", and the two lookups' separate errors come out
  // as the single store::ErrNotFound.
  EXPECT_TRUE(core::Is(missing.error(), store::ErrNotFound));
}

TEST_F(Devices, CursorRules) {
  // Subscribed before the first event, so it sees the whole sequence and serves as the contrast to
  // the later subscribers.
  auto fresh = Subscribe(0);
  Publish(10);
  // The table depends on this value: 10 is the current number, 11 lies beyond it, and 1, 7 and 9
  // are in the past. Refused cursors must not move the counter, or the event below would not be
  // number 11.
  EXPECT_EQ(svc_.DeviceSequence(), 10);
  struct Case {
    int64_t after;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, nullptr},
      {10, nullptr},
      {-1, "设备事件游标非法"},
      {11, "设备事件游标非法"},
      {INT64_MAX, "设备事件游标非法"},
      {1, "设备事件存在缺口，请重新读取快照"},
      {7, "设备事件存在缺口，请重新读取快照"},
      {9, "设备事件存在缺口，请重新读取快照"},
  };
  std::vector<DeviceSubscription> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto sub = svc_.SubscribeDevices(c.after);
    if (c.error == nullptr) {
      ASSERT_TRUE(sub) << sub.error().Message();
      EXPECT_EQ(sub->events->Size(), 0u);  // nothing is replayed
      accepted.push_back(*sub);
    } else {
      ASSERT_FALSE(sub);
      EXPECT_EQ(sub.error().Message(), c.error);
    }
  }
  Publish(1);
  // Both accepted cursors, 0 and 10, start with the next event. The one that asked for 0 does not
  // get events 1 to 10.
  for (const auto& sub : accepted) {
    auto e = sub.events->TryReceive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence, 11);
  }
  // Ten events before the table and one after it; the refused and accepted subscriptions did not
  // disturb this queue.
  EXPECT_EQ(fresh.events->Size(), 11u);
}

// A full queue refuses new events and keeps the old ones, and one slow subscriber does not affect
// another. The reader empties its queue after each event, so it gets all 300, while the idle one
// stops at 128 and loses 129 to 300.
TEST_F(Devices, ASubscriberThatNeverReadsKeepsTheFirst128) {
  auto idle = Subscribe(0);
  auto reader = Subscribe(0);
  std::vector<int64_t> read;
  for (int i = 0; i < 300; ++i) {
    Publish(1);
    while (auto e = reader.events->TryReceive()) read.push_back(e->sequence);
  }
  ASSERT_EQ(read.size(), 300u);
  EXPECT_EQ(read.back(), 300);
  ASSERT_EQ(idle.events->Size(), kDeviceQueueSize);
  // Checks the numbers and not just the size, since a queue that dropped its oldest entries would
  // also hold 128, but 173 to 300.
  for (int64_t want = 1; want <= 128; ++want) EXPECT_EQ(idle.events->TryReceive()->sequence, want);
  EXPECT_FALSE(idle.events->TryReceive());
}

// The second cancel must do nothing, as a client may end its subscription on more than one path.
// The event published afterwards must not reach the closed queue.
TEST_F(Devices, CancelRemovesAndClosesOnce) {
  auto sub = Subscribe(0);
  Publish(1);
  sub.cancel();
  sub.cancel();
  EXPECT_TRUE(sub.events->Closed());
  Publish(1);
  EXPECT_EQ(sub.events->Size(), 1u);  // queued before the cancel, still readable
  EXPECT_EQ(sub.events->Receive(core::Context::Background())->sequence, 1);
  // A closed queue still hands out what it holds and then reports the end at once, so a reader's
  // loop finishes instead of waiting.
  EXPECT_FALSE(sub.events->Receive(core::Context::Background()));  // closed and empty
}

TEST_F(Devices, EventJsonHasEveryKeyInOrder) {
  auto sub = Subscribe(0);
  // Pins the time, so that both the id and occurred_at can be compared as text. The nine digits of
  // the fraction are all different from zero, which would show a loss of precision.
  clock_.Set(*core::Time::ParseRFC3339("2026-01-15T08:30:00.123456789Z"));
  svc_.PublishDevice("robot_execution", "rex-1", "skill.started", 3, {{"execution", {{"id", "rex-1"}}}});
  auto e = sub.events->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(core::Marshal(ToJson(*e)),
            R"({"id":"device-event-20260115T083000.123456789-1","sequence":1,"resource_type":"robot_execution",)"
            R"("resource_id":"rex-1","resource_revision":3,"type":"skill.started",)"
            R"("occurred_at":"2026-01-15T08:30:00.123456789Z","payload":{"execution":{"id":"rex-1"}}})");
}

TEST_F(Devices, SnapshotShowsEachRobotOnceWithItsLastSeenPilotOrItsRuntime) {
  store::RobotPilots pilots(*ts_);
  store::RobotPilot older;
  older.pilot_instance_id = "p-a";
  older.robot_id = "r2";
  older.status = "online";
  older.backend = "real";
  older.last_seen_at = clock_.Now();
  // Two pilots of one robot differ in id and in last_seen_at by one second. The newer is saved
  // first, so the order of saving does not favor it.
  store::RobotPilot newer = older;
  newer.pilot_instance_id = "p-b";
  newer.last_seen_at = clock_.Now().Add(std::chrono::seconds(1));
  ASSERT_TRUE(pilots.SaveRobotPilot(newer));
  ASSERT_TRUE(pilots.SaveRobotPilot(older));
  store::RuntimeInstances runtimes(*ts_);
  ASSERT_TRUE(runtimes.SaveRuntimeInstance(core::Context::Background(),
                                           Instance("runtime-1", "r1", robotruntime::kStateInterrupted, clock_.Now())));
  store::RobotExecution exec;
  exec.id = "rex-1";
  exec.project_id = "proj-1";
  exec.robot_id = "r2";
  exec.pilot_instance_id = "p-b";
  // The pilots leave current_execution_id empty, so this execution can become the current one by
  // its active status alone.
  exec.status = "running";
  exec.stage = "grasp";
  exec.progress = 0.5;
  exec.task_id = "task-1";
  exec.revision = 1;
  exec.created_at = exec.updated_at = clock_.Now();
  ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));

  auto snap = svc_.GetDeviceSnapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  // Three records, two pilots and a runtime, make two robots. "r1" comes first by id although
  // pilots are added before runtimes.
  ASSERT_EQ(snap->robots.size(), 2u);
  const core::Json& runtime = snap->robots[0];
  EXPECT_EQ(runtime["robot_id"], "r1");
  EXPECT_EQ(runtime["status"], "interrupted");
  EXPECT_EQ(runtime["pilot"]["status"], "offline");
  EXPECT_EQ(runtime["environment"], "simulation");
  EXPECT_FALSE(runtime.contains("configuration"));
  const core::Json& real = snap->robots[1];
  EXPECT_EQ(real["pilot"]["instance_id"], "p-b");
  EXPECT_EQ(real["environment"], "real");
  EXPECT_EQ(real["status"], "offline");  // no live session
  // These four values come from the execution. They are shown although the robot is offline,
  // because the session affects the statuses and the abilities, not the execution's fields.
  EXPECT_EQ(real["project_id"], "proj-1");
  EXPECT_EQ(real["task_id"], "task-1");
  EXPECT_EQ(real["current_stage"], "grasp");
  EXPECT_EQ(real["progress"], 0.5);
  ASSERT_EQ(snap->executions.size(), 1u);

  std::vector<std::string> keys;
  for (auto it = real.begin(); it != real.end(); ++it) keys.push_back(it.key());
  // "progress" keeps its early place although its value is set last, and the three keys added for
  // the execution follow at the end. There is no conversation run, so "current_run", "run_id" and
  // "conversation_id" are absent.
  EXPECT_THAT(keys,
              ElementsAre("robot_id", "display_name", "model", "backend", "environment", "status", "revision", "pilot",
                          "ability_framework", "skill_catalog_revision", "ability_catalog_revision", "installed_skills",
                          "desired_skills", "abilities", "sensors", "configuration", "runtime_instance",
                          "current_execution_id", "progress", "project_id", "task_id", "current_stage"));
}

TEST_F(Devices, RuntimeEventsReachTheProjectStreamOnlyWithAProject) {
  auto sub = Subscribe(0);
  // The third value is the project id. Left empty, it keeps the event out of the project stream
  // while device subscribers still get it.
  robotruntime::Event event{"robot.runtime.ready", "r1", "",
                            Instance("runtime-1", "r1", robotruntime::kStateReady, clock_.Now())};
  ASSERT_TRUE(svc_.PublishRuntimeEvent(core::Context::Background(), event));
  EXPECT_THAT(sink_.Events(), IsEmpty());
  event.project_id = "proj-1";
  ASSERT_TRUE(svc_.PublishRuntimeEvent(core::Context::Background(), event));
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].project_id, "proj-1");
  EXPECT_EQ(events[0].resource_type, "robot_runtime_instance");
  EXPECT_EQ(events[0].resource_id, "runtime-1");
  EXPECT_EQ(events[0].revision, 4);
  EXPECT_EQ(events[0].payload["robot_id"], "r1");
  // Both calls reached the device stream, the one without a project and the one with it.
  ASSERT_EQ(sub.events->Size(), 2u);
  auto device = sub.events->TryReceive();
  EXPECT_EQ(device->resource_type, "robot_runtime_instance");
  EXPECT_EQ(device->type, "robot.runtime.ready");
  // This is the first device event and events[0] came from the second call. They match because the
  // payload holds the instance and the robot id but not the project.
  EXPECT_EQ(device->payload, events[0].payload);
}

}  // namespace
}  // namespace talveron::robot
