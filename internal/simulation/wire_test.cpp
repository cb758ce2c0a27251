/*
 * Checks that a decoded snapshot keeps its list items as received, and that records leave out
 * empty optional keys and find keys in another case.
 */
#include "internal/simulation/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DecodeSceneSnapshot, KeepsItemsAsReceived) {
  // "Objects" is found only by ignoring case, and the null regions must give an empty list, not an
  // error.
  auto s = DecodeSceneSnapshot(
      R"({"scene_key":"k","generation":3,"Objects":[{"source_id":"a","extent":[1.50, 2e0]}],)"
      R"("robots":[ {"robot_id" : "r"} ],"regions":null,"observed_at":"2026-12-16T10:00:00.5+01:00"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->generation, 3);
  // The space after the comma and the spelling 1.50 survive, which a written-out number need not
  // keep.
  EXPECT_THAT(s->objects, ElementsAre(R"({"source_id":"a","extent":[1.50, 2e0]})"));
  EXPECT_THAT(s->robots, ElementsAre(R"({"robot_id" : "r"})"));
  EXPECT_THAT(s->regions, IsEmpty());
  // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC.
  EXPECT_EQ(s->observed_at.FormatRFC3339Nano(), "2026-12-16T09:00:00.5Z");
  // Written out again, each item is embedded as its own (compacted) text.
  EXPECT_EQ(core::Marshal(ToJson(*s)["objects"]), R"([{"source_id":"a","extent":[1.50,2e0]}])");
}

TEST(WireRecords, OptionalKeysAreLeftOut) {
  RobotDebugCommand command;
  command.command_id = "c";
  command.type = kCommandJointTrajectory;
  // The point has no velocities, so the expected body lacks that key, yet scene_generation appears
  // with its 0.
  command.joint_trajectory = JointTrajectory{{"arm"}, "base", {TrajectoryPoint{0.5, {{"j1", 1.0}}, {}}}};
  EXPECT_EQ(core::Marshal(ToJson(command)),
            R"({"command_id":"c","scene_generation":0,"type":"joint_trajectory","joint_trajectory":)"
            R"({"resources":["arm"],"frame_id":"base","points":[{"time_from_start_seconds":0.5,)"
            R"("positions":{"j1":1}}]}})");
  SceneInstance inst;
  inst.instance_id = "i";
  auto j = ToJson(inst);
  EXPECT_FALSE(j.contains("runtime_id"));
  EXPECT_FALSE(j.contains("progress"));
  EXPECT_FALSE(j.contains("failure_reason"));
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");
  RobotCommandRecord record;
  auto parsed = core::Parse(R"({"command_id":"c","details":{"b":1,"a":[2]},"PROGRESS":0.5})");
  ASSERT_TRUE(FromJson(*parsed, record));
  // b stays before a: the keys are not sorted.
  EXPECT_EQ(record.details, R"({"b":1,"a":[2]})");
  EXPECT_EQ(record.progress, 0.5);
}

}  // namespace
}  // namespace talveron::simulation
