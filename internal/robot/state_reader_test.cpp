// Robot state readings: the reasons, the freshness window, the reader's
// time limit and the JSON form with its null and left-out keys.
#include "internal/robot/state_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot::state_reader_test {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Drives Service::ReadRobotState against a test store, a fake clock and a stub reader, and
// compares the complete JSON text of the readings. The fixture's helpers save runtime instances,
// install a stub that records its calls, and build observations relative to the clock. A table
// walks through the reasons and the edges of the freshness window; further tests cover the
// reader's context and the replacement of one reader by another. Instances have to be saved before
// a read, because without one the reader is not reached.
constexpr const char* kSource = "simulation.robot_state";
const std::string kLimitation = kStateLimitation;

// One runtime instance, saved at the clock's start plus updated_after_s.
struct InstanceRow {
  // Saved as given by SaveInstance, so it has to be unique within the test's store.
  std::string id;
  std::string scene_instance_id;
  std::string project_id;
  int updated_after_s = 0;  // seconds after the clock's start
};

// What the stub reader answers: an observation or an error.
struct StubAnswer {
  // An empty StubAnswer, written {} in the tests, therefore stands for a failing reader.
  std::optional<StateObservation> observation;  // nothing: the read fails
};

// The arguments the stub reader was called with.
struct ReaderCall {
  std::string project_id;
  std::string scene_instance_id;
  std::string robot_id;
};

class StateReaderTest : public ::testing::Test {
 protected:
  // The instance is saved as stopped, so a test that gets an observation also shows that the
  // lookup does not depend on a running instance.
  void SaveInstance(const InstanceRow& row, const std::string& robot_id = "r1") {
    robotruntime::RuntimeInstance inst;
    inst.instance_id = row.id;
    inst.pilot_instance_id = "p1";
    inst.robot_id = robot_id;
    inst.scene_instance_id = row.scene_instance_id;
    inst.project_id = row.project_id;
    inst.status = robotruntime::kStateStopped;
    // Both times get the same value, so the instance with the larger updated_after_s is the newest
    // by either of them: 5 beats 0 in the table below.
    inst.created_at = inst.updated_at = clock_.Now().Add(seconds(row.updated_after_s));
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(store::RuntimeInstances(*ts_).SaveRuntimeInstance(core::Context::Background(), inst));
  }
  // Installs a stub that answers `answer` and records its calls.
  void InstallStub(StubAnswer answer) {
    // The answer is captured by value because the lambda outlives this call; this is captured to
    // reach calls_.
    svc_.SetRobotStateReader(
        kSource,
        [this, answer](const core::Context&, const std::string& project_id, const std::string& scene_instance_id,
                       const std::string& robot_id) -> core::Result<StateObservation> {
          calls_.push_back({project_id, scene_instance_id, robot_id});
          if (!answer.observation) return core::Fail("仿真服务不可用");
          return *answer.observation;
        });
  }
  // Returns the whole text, so a comparison also covers the order of the keys and which of them
  // are left out.
  std::string Read(const std::string& project_id, const std::string& robot_id = "r1") {
    return core::Marshal(ToJson(svc_.ReadRobotState(core::Context::Background(), project_id, robot_id)));
  }
  // An observation of r1 taken age before the clock's now.
  StateObservation Observation(core::Duration age) {
    StateObservation o;
    o.robot_id = "r1";
    // A negative age puts the observation ahead of the clock: -11 s gives now plus 11 s.
    o.observed_at = clock_.Now().Add(-age);
    o.generation = 4;
    o.holding_object = "cup-1";
    o.in_hold = true;
    return o;
  }

  // The order of the members matters: the store is opened with the clock, the areas are built over
  // the store, and the service takes areas, sink and clock. Destruction runs in reverse, so the
  // service goes before what it was built from.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  std::vector<ReaderCall> calls_;
};

// A usable instance is saved, so the missing reader is the one cause left for the reading. The
// expected text has no "generation" key at all, while the other absent values are written as null.
TEST_F(StateReaderTest, WithoutAReaderNothingIsReadAndNoGenerationIsWritten) {
  SaveInstance({"runtime-1", "scene-1", "proj-1", 0});
  EXPECT_EQ(Read("proj-1"), R"({"status":"unavailable","source":"unconfigured","observed_at":null,)"
                            R"("holding_object":null,"in_hold":null,"reason":"state_reader_not_configured",)"
                            R"("limitation":")" +
                                kLimitation + R"("})");
}

TEST_F(StateReaderTest, ReasonsAndFreshness) {
  // Ends inside the opened "reason" string; unavailable() adds the reason, closes the quote and
  // appends the limitation.
  const std::string prefix = R"({"status":"unavailable","source":"simulation.robot_state","observed_at":null,)"
                             R"("holding_object":null,"in_hold":null,"reason":")";
  auto unavailable = [&](const std::string& reason) {
    return prefix + reason + R"(","limitation":")" + kLimitation + R"("})";
  };
  // observed_at of an observation taken age before the clock's start.
  auto at = [&](core::Duration age) { return clock_.Now().Add(-age).FormatRFC3339Nano(); };
  // observed_at is inserted as raw JSON, so callers pass either null or a time with its own
  // quotes. An empty reason drops the key.
  auto filled = [&](const std::string& status, const std::string& observed_at, const std::string& reason) {
    std::string out = R"({"status":")" + status + R"(","source":"simulation.robot_state","observed_at":)" +
                      observed_at + R"(,"generation":4,"holding_object":"cup-1","in_hold":true,)";
    if (!reason.empty()) out += R"("reason":")" + reason + R"(",)";
    return out + R"("limitation":")" + kLimitation + R"("})";
  };
  StateObservation untimed = Observation(seconds(0));
  // A default Time is the zero time, which the reading treats as unknown and writes as null.
  untimed.observed_at = core::Time();
  StateObservation empty_hands = Observation(seconds(0));
  // Zero and false are real values here: they must appear in the JSON as 0 and false, unlike a
  // generation that was not read.
  empty_hands.generation = 0;
  empty_hands.holding_object.reset();
  empty_hands.in_hold = false;

  struct Case {
    const char* name;
    std::vector<InstanceRow> instances;
    std::string project_id;
    StubAnswer answer;
    std::string want;
    // The cases that stop before the reader set this to false. They still carry a fresh answer, so
    // a reader called by mistake would change the result.
    bool read = true;          // whether the reader is called
    bool other_robot = false;  // the observation names the robot with a blank after it
  };
  // The expected times are computed here, before the loop, from the same clock the service uses,
  // so the exact comparisons need a clock that does not move in between.
  const std::vector<Case> cases = {
      {"no runtime instance", {}, "proj-1", {Observation(seconds(0))}, unavailable("runtime_state_unavailable"), false},
      {"the newest instance has no scene, an older one had",
       {{"runtime-1", "scene-1", "proj-1", 0}, {"runtime-2", "", "proj-1", 5}},
       "proj-1",
       {Observation(seconds(0))},
       unavailable("runtime_state_unavailable"),
       false},
      {"no project id, instance without project",
       {{"runtime-1", "scene-1", "", 0}},
       "",
       {Observation(seconds(0))},
       unavailable("robot_outside_project"),
       false},
      {"instance of another project",
       {{"runtime-1", "scene-1", "proj-2", 0}},
       "proj-1",
       {Observation(seconds(0))},
       unavailable("robot_outside_project"),
       false},
      {"reader error", {{"runtime-1", "scene-1", "proj-1", 0}}, "proj-1", {}, unavailable("state_read_failed")},
      {"another robot (not trimmed)",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {Observation(seconds(1))},
       unavailable("state_robot_mismatch"),
       true,
       true},
      {"no observation time",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {untimed},
       filled("stale", "null", "observation_timestamp_missing")},
      {"exactly 10 s old",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {Observation(seconds(10))},
       filled("observed", "\"" + at(seconds(10)) + "\"", "")},
      {"10 s and 1 ns old",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {Observation(seconds(10) + nanoseconds(1))},
       filled("stale", "\"" + at(seconds(10) + nanoseconds(1)) + "\"", "observation_timestamp_out_of_range")},
      {"exactly 10 s ahead",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {Observation(-seconds(10))},
       filled("observed", "\"" + at(-seconds(10)) + "\"", "")},
      {"11 s ahead",
       {{"runtime-1", "scene-1", "proj-1", 0}},
       "proj-1",
       {Observation(-seconds(11))},
       filled("stale", "\"" + at(-seconds(11)) + "\"", "observation_timestamp_out_of_range")},
      {"instance without project, any named project",
       {{"runtime-1", "scene-1", "", 0}},
       "proj-9",
       {empty_hands},
       R"({"status":"observed","source":"simulation.robot_state","observed_at":")" + at(seconds(0)) +
           R"(","generation":0,"holding_object":null,"in_hold":false,"limitation":")" + kLimitation + R"("})"},
  };
  // Each case reads a robot of its own in the one store.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A robot of its own keeps the instances of earlier cases out of the lookup of the newest one.
    const std::string robot = "robot-" + std::to_string(i);
    calls_.clear();
    for (InstanceRow row : c.instances) {
      // The table reuses ids such as "runtime-1"; the suffix makes them distinct in the shared
      // store, for example "runtime-1-robot-3".
      row.id += "-" + robot;
      SaveInstance(row, robot);
    }
    StubAnswer answer = c.answer;
    // The observation has to name the case's own robot to pass the identity check. For other_robot
    // it is "robot-5 " against "robot-5", which shows that the comparison is exact.
    if (answer.observation) answer.observation->robot_id = c.other_robot ? robot + " " : robot;
    InstallStub(answer);
    EXPECT_EQ(Read(c.project_id, robot), c.want);
    if (!c.read) {
      EXPECT_TRUE(calls_.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index the first call.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].project_id, c.project_id);
    EXPECT_EQ(calls_[0].scene_instance_id, "scene-1");
    EXPECT_EQ(calls_[0].robot_id, robot);
  }
}

// Checks both ends of the reader's context: the 3 s limit under a caller without a deadline, and a
// caller's shorter deadline, which must win.
TEST_F(StateReaderTest, TheReaderRunsWithinThreeSecondsOfTheCallersContext) {
  SaveInstance({"runtime-1", "scene-1", "proj-1", 0});
  auto [caller, cancel] = core::Context::WithCancel(core::Context::Background());
  std::optional<core::Time> deadline;
  std::optional<core::Context> given;
  // The init capture copies cancel, because before C++20 a lambda cannot capture a structured
  // binding through [&].
  svc_.SetRobotStateReader(kSource,
                           [&, cancel = cancel](const core::Context& ctx, const std::string&, const std::string&,
                                                const std::string&) -> core::Result<StateObservation> {
                             deadline = ctx.Deadline();
                             given = ctx;
                             // A reader that waits for its context: the caller's end reaches it
                             // here instead of the 3 s limit, so that the test does not wait.
                             cancel();
                             ctx.Wait();
                             // Wait has returned, so the context has ended and Err holds the
                             // cause.
                             return core::Fail(*ctx.Err());
                           });
  // The real clock, not clock_, because the deadline is compared with real time. The reading sets
  // it somewhere between before and after, so it must lie between before + 3 s and after + 3 s.
  const core::Time before = core::Time::Now();
  StateReading reading = svc_.ReadRobotState(caller, "proj-1", "r1");
  const core::Time after = core::Time::Now();
  EXPECT_EQ(reading.status, "unavailable");
  EXPECT_EQ(reading.reason, "state_read_failed");
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before.Add(kStateReadLimit));
  EXPECT_LE(*deadline, after.Add(kStateReadLimit));
  EXPECT_EQ(kStateReadLimit, seconds(3));

  // A caller's deadline before the limit is kept, and the limit ends with
  // the reading.
  auto [short_lived, release] = core::Context::WithTimeout(core::Context::Background(), seconds(1));
  // One second is less than the 3 s limit, so the child context must report exactly this deadline.
  const core::Time short_deadline = *short_lived.Deadline();
  svc_.SetRobotStateReader(kSource,
                           [&](const core::Context& ctx, const std::string&, const std::string&,
                               const std::string&) -> core::Result<StateObservation> {
                             deadline = ctx.Deadline();
                             given = ctx;
                             StateObservation o;
                             o.robot_id = "r1";
                             o.observed_at = clock_.Now();
                             return o;
                           });
  EXPECT_EQ(svc_.ReadRobotState(short_lived, "proj-1", "r1").status, "observed");
  EXPECT_EQ(deadline, short_deadline);
  ASSERT_TRUE(given);
  // The kept context is the child made for the read, which is released once the reader returns.
  // The caller's own context must stay open, which holds as long as its one second has not run
  // out.
  EXPECT_TRUE(given->Done());
  EXPECT_FALSE(short_lived.Done());
  release();
}

TEST_F(StateReaderTest, ANewReaderReplacesTheOldOneAndItsLabel) {
  SaveInstance({"runtime-1", "scene-1", "proj-1", 0});
  // This first stub would fail the read and record a call, so an observed status and an empty
  // calls_ together show that it was replaced.
  InstallStub({});
  svc_.SetRobotStateReader(
      "other.source",
      [&](const core::Context&, const std::string&, const std::string&,
          const std::string&) -> core::Result<StateObservation> { return Observation(seconds(0)); });
  StateReading reading = svc_.ReadRobotState(core::Context::Background(), "proj-1", "r1");
  EXPECT_EQ(reading.source, "other.source");
  EXPECT_EQ(reading.status, "observed");
  EXPECT_TRUE(calls_.empty());

  // Installing no reader is the same as never installing one.
  svc_.SetRobotStateReader("ignored", nullptr);
  reading = svc_.ReadRobotState(core::Context::Background(), "proj-1", "r1");
  EXPECT_EQ(reading.source, "unconfigured");
  EXPECT_EQ(reading.reason, "state_reader_not_configured");
}

}  // namespace
}  // namespace talveron::robot::state_reader_test
