/*
 * Checks the record types through their public functions: which state texts count as active, what
 * the two error values say, and how an instance looks as JSON. The JSON test first pins the exact
 * text of a record with its optional fields unset, then fills those fields and goes through JSON
 * and back, and last feeds in a value of the wrong type.
 */
#include "internal/robotruntime/records/types.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::robotruntime {
namespace {

// Besides the seven known states, the table tries an empty text and "Ready", which fails because
// case matters.
TEST(StateTest, ActiveTable) {
  struct Case {
    const char* state;
    bool active;
  } cases[] = {
      {"starting", true}, {"ready", true},   {"degraded", true}, {"stopping", true}, {"interrupted", true},
      {"stopped", false}, {"failed", false}, {"", false},        {"Ready", false},
  };
  for (const auto& c : cases) EXPECT_EQ(State(c.state).Active(), c.active) << c.state;
  EXPECT_TRUE(kStateReady == State("ready"));
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(ErrInstanceNotFound.Message(), "Robot Runtime Instance 不存在");
  EXPECT_EQ(ErrPortUnavailable.Message(), "AbilityFramework 端口不可用");
  EXPECT_FALSE(ErrInstanceNotFound.SameIdentity(ErrPortUnavailable));
}

TEST(RuntimeInstanceJsonTest, OmitsEmptyKeysAndRoundTrips) {
  RuntimeInstance inst;
  inst.instance_id = "runtime-1";
  inst.pilot_instance_id = "pilot-1";
  inst.robot_id = "robot-1";
  inst.bundle_name = "b";
  inst.bundle_version = "1.0";
  inst.robot_model = "m";
  inst.backend = "sim";
  inst.kind = "arm";
  inst.backend_profile = "p";
  inst.status = kStateStarting;
  inst.revision = 2;
  // The second argument is in nanoseconds: 1800000000 seconds is 2027-01-15T08:00:00Z, and
  // 500000000 adds the ".5" expected below.
  inst.created_at = core::Time::FromUnix(1800000000, 500000000);
  inst.updated_at = inst.created_at;
  EXPECT_EQ(core::Marshal(ToJson(inst)),
            R"({"instance_id":"runtime-1","pilot_instance_id":"pilot-1","robot_id":"robot-1","bundle_name":"b",)"
            R"("bundle_version":"1.0","robot_model":"m","backend":"sim","kind":"arm","backend_profile":"p",)"
            R"("status":"starting","revision":2,"created_at":"2027-01-15T08:00:00.5Z",)"
            R"("updated_at":"2027-01-15T08:00:00.5Z"})");

  inst.scene_instance_id = "scene-1";
  inst.failure_reason = "boom";
  inst.ability_framework_port = 18100;
  inst.ability_framework_endpoint = "http://127.0.0.1:18100";
  inst.data_directory = "/data";
  inst.project_id = "proj-1";
  core::Json j = ToJson(inst);
  RuntimeInstance back;
  ASSERT_TRUE(FromJson(j, back));
  // Comparing the marshalled texts covers every written key at once, so a field lost while reading
  // shows up here.
  EXPECT_EQ(core::Marshal(ToJson(back)), core::Marshal(j));
  EXPECT_EQ(back.ability_framework_port, 18100);
  EXPECT_EQ(back.status, kStateStarting);

  RuntimeInstance bad;
  // The error text starts with the table's record name and the key, so renaming either changes
  // this message.
  auto s = FromJson(core::Json{{"ability_framework_port", "x"}}, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "RuntimeInstance.ability_framework_port: expected a whole number within 32 bits, got a string");
}

}  // namespace
}  // namespace talveron::robotruntime
