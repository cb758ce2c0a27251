/*
 * Checks the pilot's lenient reading of a deployment document and the three views derived from it.
 * Most cases start from kMinimal, which is edited or extended, decoded, and then either refused
 * with a given message or passed on to DesiredAbilities, DeviceConfiguration or DesiredSkills.
 * Decoding also consults the process environment for the SDK endpoint, so the test of that
 * override sets the variable through a scoped helper that puts the old value back.
 */
#include "pkg/robotdeploy/pilot_view.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotdeploy/robotdeploy_testing.h"

namespace talveron::robotdeploy {
namespace {

using ::testing::StartsWith;

// What the pilot needs and nothing more.
const char* kMinimal =
    "api_version: 1\n"
    "robot:\n"
    "  id: arm-1\n"
    "  model: arm\n"
    "ability_framework:\n"
    "  endpoint: http://127.0.0.1:9400\n";

std::string Edited(const std::string& from, const std::string& to) { return testing::Edit(kMinimal, from, to); }

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // old_ is looked up before the constructor body sets the new value, so it holds what was there
  // earlier. A failed Set is recorded by EXPECT, as ASSERT cannot be used in a constructor.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(core::env::Lookup(name_)) {
    EXPECT_TRUE(core::env::Set(name_, value));
  }
  ~ScopedEnv() {
    // Without an earlier value the variable is removed, not set to "", so later code sees it as it
    // was.
    if (old_) {
      (void)core::env::Set(name_, *old_);  // restoring; a failure shows in the next test
    } else {
      (void)core::env::Unset(name_);
    }
  }

 private:
  // Declared before old_ because members are initialised in declaration order and old_ is looked
  // up through name_; swapping the two would read a string not yet constructed.
  std::string name_;
  std::optional<std::string> old_;
};

// The rows follow the reader's own texts, which differ from the strict ones: an absent api_version
// is reported as 0, the record's initial value, and a document without backend or sdk gets past
// the checks. The two endpoint rows with host and port but no scheme are both refused, even the
// one whose host name could pass for a URI scheme.
TEST(LenientRobotDeployment, RefusesDocumentsWithThePilotsTexts) {
  // prefix marks the rows whose message is compared by its start alone, leaving the rest of the
  // text free to change.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"api_version 2", Edited("api_version: 1", "api_version: 2"), "不支持 RobotDeployment api_version 2"},
      {"no api_version", Edited("api_version: 1\n", ""), "不支持 RobotDeployment api_version 0"},
      {"robot id of blanks", Edited("  id: arm-1\n", "  id: '  '\n"), "RobotDeployment robot.id 和 robot.model 必填"},
      {"no model", Edited("  model: arm\n", ""), "RobotDeployment robot.id 和 robot.model 必填"},
      {"empty endpoint", Edited("http://127.0.0.1:9400", "''"),
       "RobotDeployment ability_framework.endpoint 无效: 地址为空"},
      {"endpoint without a scheme", Edited("http://127.0.0.1:9400", "127.0.0.1:9400"),
       "RobotDeployment ability_framework.endpoint 无效: \"127.0.0.1:9400\" 既不是绝对 URI 也不是绝对路径"},
      {"endpoint that is no request target", Edited("http://127.0.0.1:9400", "localhost:9400"),
       "RobotDeployment ability_framework.endpoint 无效: \"localhost:9400\" 既不是绝对 URI 也不是绝对路径"},
      {"relative endpoint", Edited("http://127.0.0.1:9400", "framework/api"),
       "RobotDeployment ability_framework.endpoint 无效: ", true},
      {"a list where a map is expected", std::string(kMinimal) + "pilot: [1, 2]\n",
       "解析 RobotDeployment 失败: 第 7 行：pilot: 无法把 !!seq 读作映射"},
      {"known key of the wrong type", std::string(kMinimal) + "pilot:\n  heartbeat_interval_seconds: soon\n",
       "解析 RobotDeployment 失败: 第 8 行：pilot.heartbeat_interval_seconds: 无法把 !!str \"soon\" 读作整数"},
      {"instance id that is no text", std::string(kMinimal) + "abilities:\n  arm: {instance_id: [a]}\n",
       "解析 RobotDeployment 失败: 第 8 行：abilities.arm.instance_id: 无法把 !!seq 读作字符串"},
      {"skills that are no list", std::string(kMinimal) + "robot_skills: {name: pick}\n",
       "解析 RobotDeployment 失败: ", true},
      {"syntax error", std::string(kMinimal) + "robot: [\n", "解析 RobotDeployment 失败: yaml 语法错误", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRobotDeploymentLeniently(c.text);
    // Stops the test here if a document is accepted, since there would be no error to compare.
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The text mixes unknown keys at several depths with a second document that has api_version 2 and
// an unclosed list. Either of those would fail if it were read, so success shows that reading ends
// at the "---" line.
TEST(LenientRobotDeployment, IgnoresUnknownKeysAndLaterDocumentsAndKeepsValuesAsWritten) {
  const std::string text =
      "api_version: 1\n"
      "colour: blue\n"
      "robot:\n"
      "  id: ' arm-1 '\n"
      "  model: arm\n"
      "  serial: 7\n"
      "  sdk: {package: '', endpoint: http://sdk:1, vendor: x}\n"
      "  tools:\n"
      "    - {tool_ref: gripper, side: left, extra: [1]}\n"
      "ability_framework:\n"
      "  endpoint: /framework\n"
      "  token: secret\n"
      "abilities:\n"
      "  arm: {instance_id: 42, weight: 3}\n"
      "  grip:\n"
      "pilot: {id: '', allow_ability_debug: true, future: {a: 1}}\n"
      "robot_skills:\n"
      "  - {name: pick, version: 1.0, enabled: true, note: x}\n"
      "---\n"
      "api_version: 2\n"
      "robot: [not, read\n";
  auto d = DecodeRobotDeploymentLeniently(text);
  ASSERT_TRUE(d) << d.error().Message();
  // Nothing trimmed, nothing defaulted.
  EXPECT_EQ(d->robot.id, " arm-1 ");
  // The strict reader would fill this from robot.id; here the absent key leaves the text empty.
  // The same goes for backend_profile and pilot.id below.
  EXPECT_EQ(d->robot.display_name, "");
  EXPECT_EQ(d->robot.backend, "");
  EXPECT_EQ(d->robot.sdk.backend_profile, "");
  EXPECT_EQ(d->pilot.id, "");
  // Expects the variable named by kSDKEndpointVariable to be unset or blank while this test runs,
  // as it would otherwise replace the document's value.
  EXPECT_EQ(d->robot.sdk.endpoint, "http://sdk:1");
  // An absolute path is accepted as endpoint besides an absolute URI.
  EXPECT_EQ(d->ability_framework.endpoint, "/framework");
  ASSERT_EQ(d->robot.tools.size(), 1u);
  EXPECT_EQ(d->robot.tools[0].side, "left");
  EXPECT_TRUE(d->pilot.allow_ability_debug);
  // Scalars read as texts keep the text as written.
  ASSERT_EQ(d->robot_skills.size(), 1u);
  // Unquoted 1.0 is a number in YAML; going through a double could have turned it into "1" and so
  // changed the version.
  EXPECT_EQ(d->robot_skills[0].version, "1.0");
  auto abilities = DesiredAbilities(*d);
  ASSERT_EQ(abilities.size(), 2u);
  // The document has the number 42. DesiredAbilities takes nothing but a text, so this would be ""
  // if the reader had kept a number.
  EXPECT_EQ(abilities.at("arm").instance_id, "42");
  // A role without settings is still a desired role, with no particular instance asked for.
  EXPECT_EQ(abilities.at("grip").instance_id, "");

  // The launcher's reader stays strict about the same document.
  EXPECT_FALSE(DecodeRobotDeployment(text));
}

// Two blocks, so that the first ScopedEnv is destroyed, and the variable restored, before the
// second one sets its own value.
TEST(LenientRobotDeployment, TheEnvironmentReplacesTheSDKEndpoint) {
  const std::string text = std::string(kMinimal) + "  managed_by_instance: true\n";
  {
    ScopedEnv env(std::string(kSDKEndpointVariable), " http://10.0.0.5:9 ");
    auto d = DecodeRobotDeploymentLeniently(Edited("  model: arm\n", "  model: arm\n  sdk: {endpoint: http://a:1}\n"));
    ASSERT_TRUE(d) << d.error().Message();
    // The document has another endpoint; the variable wins and loses its surrounding blanks.
    EXPECT_EQ(d->robot.sdk.endpoint, "http://10.0.0.5:9");
    // The replacement is made in the record while decoding, so the reported configuration carries
    // it without reading the environment itself.
    EXPECT_EQ(ToJson(DeviceConfiguration(*d))["sdk"]["endpoint"], "http://10.0.0.5:9");
  }
  {
    // A blank and a tab trim to nothing, which counts as not set, so the document's endpoint
    // stays.
    ScopedEnv env(std::string(kSDKEndpointVariable), " \t ");
    auto d = DecodeRobotDeploymentLeniently(Edited("  model: arm\n", "  model: arm\n  sdk: {endpoint: http://a:1}\n"));
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->robot.sdk.endpoint, "http://a:1");
  }
}

TEST(LenientRobotDeployment, LoadsAFileAndReturnsReadFailuresUnchanged) {
  // kMinimal suffices here although the strict loader would refuse it for its missing backend and
  // SDK package.
  testing::ExpectLoadsAFileAndReturnsReadFailuresUnchanged(LoadRobotDeploymentLeniently, kMinimal, "robotdeploy-pilot");
}

TEST(DeviceConfiguration, HasExactlyTheSevenKeysWithNullsForAbsentMaps) {
  auto minimal = DecodeRobotDeploymentLeniently(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().Message();
  // Comparing text pins the key order along with the values. The absent texts of sdk show as "",
  // whereas providers, options, frames, tools, kinematics and safety show as null.
  EXPECT_EQ(ToJson(DeviceConfiguration(*minimal)).dump(),
            R"({"sdk":{"package":"","endpoint":"","backend_profile":"","firmware_profile":"","scene_instance_id":"",)"
            R"("providers":null,"options":null},"frames":null,"tools":null,"kinematics":null,"safety":null,)"
            R"("ability_framework":{"managed_by_instance":false},"pilot":{"allow_ability_debug":false}})");

  auto full = DecodeRobotDeploymentLeniently(
      "api_version: 1\n"
      "robot:\n"
      "  id: r1\n"
      "  model: r1pro\n"
      "  sdk:\n"
      "    package: r1_sdk\n"
      "    endpoint: http://127.0.0.1:7000\n"
      "    backend_profile: mujoco-v2\n"
      "    firmware_profile: fw-3\n"
      "    scene_instance_id: scene-1\n"
      "    providers: {arm: left_arm_provider}\n"
      "    options: {anything: {goes: [1, true]}}\n"
      "  frames: {base: {parent: world}}\n"
      "  tools:\n"
      "    - {tool_ref: gripper, side: left, kind: parallel, frame: tool0, joint: finger, travel_m: 0.04,\n"
      "       normal_force_n: 20, maximum_force_n: 35.5}\n"
      "  kinematics: {urdf_path: /opt/r1.urdf, named_postures: {home: {j1: 0}}}\n"
      "  safety: {max_speed: 0.5}\n"
      "ability_framework: {endpoint: http://127.0.0.1:9400, managed_by_instance: true}\n"
      "pilot: {allow_ability_debug: true}\n");
  ASSERT_TRUE(full) << full.error().Message();
  // Numbers of typed fields come out as doubles: 20 turns into 20.0 and the posture value 0 into
  // 0.0, while the 1 inside the free options map stays an integer. kinematics lists just the two
  // keys the document sets, its empty ones being left out.
  EXPECT_EQ(ToJson(DeviceConfiguration(*full)).dump(),
            R"({"sdk":{"package":"r1_sdk","endpoint":"http://127.0.0.1:7000","backend_profile":"mujoco-v2",)"
            R"("firmware_profile":"fw-3","scene_instance_id":"scene-1","providers":{"arm":"left_arm_provider"},)"
            R"("options":{"anything":{"goes":[1,true]}}},"frames":{"base":{"parent":"world"}},)"
            R"("tools":[{"tool_ref":"gripper","side":"left","kind":"parallel","frame":"tool0","joint":"finger",)"
            R"("travel_m":0.04,"normal_force_n":20.0,"maximum_force_n":35.5}],)"
            R"("kinematics":{"urdf_path":"/opt/r1.urdf","named_postures":{"home":{"j1":0.0}}},)"
            R"("safety":{"max_speed":0.5},"ability_framework":{"managed_by_instance":true},)"
            R"("pilot":{"allow_ability_debug":true}})");
}

// Of the four entries the second has a blank version and the third an empty name, so pick and wave
// remain, in document order.
TEST(DesiredSkills, SkipsBlankNamesOrVersionsAndKeepsTheRestAsWritten) {
  auto d = DecodeRobotDeploymentLeniently(std::string(kMinimal) +
                                          "robot_skills:\n"
                                          "  - {name: ' pick ', version: 1.0.0, enabled: true}\n"
                                          "  - {name: place, version: '  '}\n"
                                          "  - {name: '', version: '2'}\n"
                                          "  - {name: wave, version: '2'}\n");
  ASSERT_TRUE(d) << d.error().Message();
  core::Json got = core::Json::array();
  for (const auto& skill : DesiredSkills(*d)) got.push_back(ToJson(skill));
  // " pick " keeps its blanks because trimming decides about skipping and nothing else. wave has
  // no enabled key and is reported as false, and updated_at is the zero time since nothing sets
  // it.
  EXPECT_EQ(
      got.dump(),
      R"([{"robot_id":"arm-1","name":" pick ","version":"1.0.0","enabled":true,"updated_at":"0001-01-01T00:00:00Z"},)"
      R"({"robot_id":"arm-1","name":"wave","version":"2","enabled":false,"updated_at":"0001-01-01T00:00:00Z"}])");
}

}  // namespace
}  // namespace talveron::robotdeploy
