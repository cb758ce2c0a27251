/*
 * Pins the strict reading and the writing of the robot deployment document. Two fixture texts feed
 * the cases: kBase holds the required values and is edited or extended to provoke defaults and
 * refusals, while kFull sets the optional ones too. Many refusals are compared by a message that
 * names a line, so a change to the layout of kBase shifts the expected texts. The encoder is
 * checked against an exact text and also by decoding its output again, which ties the two
 * directions together.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotdeploy/robotdeploy_testing.h"

namespace talveron::robotdeploy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kBase =
    "api_version: 1\n"
    "robot:\n"
    "  id: arm-1\n"
    "  model: arm\n"
    "  backend: fake\n"
    "  sdk:\n"
    "    package: arm_sdk\n"
    "ability_framework:\n"
    "  endpoint: http://127.0.0.1:9400\n";

// Derives a case's text from kBase by swapping one fragment; an empty replacement drops a key. The
// fragments that remove or add whole lines carry their indentation and line end, so the result is
// still well-formed YAML.
std::string EditedDeployment(const std::string& from, const std::string& to) { return testing::Edit(kBase, from, to); }

// The values differ from what the defaults would give, so a default that overwrote a written value
// would show: backend mujoco alone would yield mujoco-v1 where the text says mujoco-v2, and id
// r1-7 would yield pilot-r1-7 where it says pilot-7. The role grip has no value at all, which YAML
// reads as null.
const char* kFull =
    "api_version: 1\n"
    "robot:\n"
    "  id: r1-7\n"
    "  display_name: R1 七号\n"
    "  model: r1pro\n"
    "  backend: mujoco\n"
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
    "    - tool_ref: gripper\n"
    "      side: left\n"
    "      kind: parallel\n"
    "      frame: tool0\n"
    "      joint: finger\n"
    "      travel_m: 0.04\n"
    "      normal_force_n: 20\n"
    "      maximum_force_n: 35.5\n"
    "  kinematics:\n"
    "    urdf_path: /opt/r1.urdf\n"
    "    package_directories: [/opt/pkgs]\n"
    "    controlled_joint_groups: {left_arm: [j1, j2]}\n"
    "    disabled_collision_pairs: [[link1, link2]]\n"
    "    named_postures: {home: {j1: 0, j2: -1.5}}\n"
    "  safety: {max_speed: 0.5}\n"
    "ability_framework:\n"
    "  endpoint: http://127.0.0.1:9400\n"
    "  managed_by_instance: true\n"
    "abilities:\n"
    "  arm: {instance_id: ai-1}\n"
    "  grip:\n"
    "pilot:\n"
    "  id: pilot-7\n"
    "  robot_skill_directory: /data/pilot/skills\n"
    "  worker_timeout_seconds: 30\n"
    "  heartbeat_interval_seconds: 2\n"
    "  allow_ability_debug: true\n"
    "robot_skills:\n"
    "  - {name: pick, version: 1.0.0, enabled: true}\n";

TEST(DecodeRobotDeploymentTest, ReadsEveryKey) {
  auto d = DecodeRobotDeployment(kFull);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->robot.display_name, "R1 七号");
  EXPECT_EQ(d->robot.sdk.backend_profile, "mujoco-v2");
  EXPECT_EQ(d->robot.sdk.providers.at("arm"), "left_arm_provider");
  // Comparing the dumped text covers nesting and value types together: 1 must stay a number and
  // true a boolean.
  EXPECT_EQ(d->robot.sdk.options.dump(), R"({"anything":{"goes":[1,true]}})");
  ASSERT_EQ(d->robot.tools.size(), 1u);
  EXPECT_EQ(d->robot.tools[0].maximum_force_n, 35.5);
  // The document writes a plain integer here; a field of type double has to accept it.
  EXPECT_EQ(d->robot.tools[0].normal_force_n, 20);
  EXPECT_EQ(d->robot.kinematics.controlled_joint_groups.at("left_arm"), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(d->robot.kinematics.disabled_collision_pairs, (std::vector<std::vector<std::string>>{{"link1", "link2"}}));
  EXPECT_EQ(d->robot.kinematics.named_postures.at("home").at("j2"), -1.5);
  EXPECT_EQ(d->robot.safety.dump(), R"({"max_speed":0.5})");
  EXPECT_TRUE(d->ability_framework.managed_by_instance);
  EXPECT_EQ(d->abilities.at("arm").dump(), R"({"instance_id":"ai-1"})");
  // The null under grip becomes an empty object, so the role stays in the map and its settings are
  // still an object.
  EXPECT_EQ(d->abilities.at("grip"), core::Json::object());
  EXPECT_EQ(d->pilot.id, "pilot-7");
  EXPECT_EQ(d->pilot.worker_timeout_seconds, 30);
  EXPECT_TRUE(d->pilot.allow_ability_debug);
  ASSERT_EQ(d->robot_skills.size(), 1u);
  EXPECT_EQ(d->robot_skills[0].version, "1.0.0");
  EXPECT_TRUE(d->robot_skills[0].enabled);
}

// kBase leaves out the three values checked first, and they are built from their neighbours: id
// arm-1 gives pilot-arm-1 and the display name arm-1, backend fake gives fake-v1.
TEST(DecodeRobotDeploymentTest, FillsDefaultsOfEmptyValues) {
  auto d = DecodeRobotDeployment(kBase);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->pilot.id, "pilot-arm-1");
  EXPECT_EQ(d->robot.display_name, "arm-1");
  EXPECT_EQ(d->robot.sdk.backend_profile, "fake-v1");

  // Only the first document is read.
  auto first = DecodeRobotDeployment(std::string(kBase) + "---\nanything: else\n");
  // The second document holds a key the strict reader does not know, so success shows that it was
  // not decoded.
  ASSERT_TRUE(first) << first.error().Message();
}

TEST(DecodeRobotDeploymentTest, RefusesDocumentsWithTheirTexts) {
  // One text serves every row where a required value is absent or blank, and also the row with
  // api_version 2; it does not tell which value was at fault.
  const std::string missing = "RobotDeployment 缺少 api_version、Robot、SDK package 或 AbilityFramework endpoint";
  // This text lacks api_version and other required values as well, yet its row expects the message
  // about expansion: the node limit applies while decoding, before the required values are
  // checked.
  std::string bomb = "robot:\n  sdk:\n    options:\n      l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one below it ten times: l0 has 10 scalars, l1 stands for 100, l2 for 1000
  // and l5 for 1000000. That is far over the 100000 nodes named in the expected message, from a
  // text of a few hundred bytes.
  for (int i = 1; i < 6; ++i) {
    bomb += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // want is the whole message unless prefix is set, as for the oversized text, where the start
  // alone is compared. That row pads kBase with a YAML comment, so its size is the sole reason for
  // the refusal.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"api_version 2", EditedDeployment("api_version: 1", "api_version: 2"), missing},
      {"no api_version", EditedDeployment("api_version: 1\n", ""), missing},
      {"model of blanks", EditedDeployment("  model: arm\n", "  model: '   '\n"), missing},
      {"no sdk package", EditedDeployment("    package: arm_sdk\n", ""), missing},
      {"no endpoint", EditedDeployment("  endpoint: http://127.0.0.1:9400\n", ""), missing},
      {"empty document", "", "解析 RobotDeployment: 内容为空，没有 YAML 文档"},
      {"unknown key under robot", EditedDeployment("  model: arm\n", "  model: arm\n  colour: red\n"),
       "解析 RobotDeployment: 第 5 行：未知字段 \"robot.colour\""},
      {"unknown pilot key", std::string(kBase) + "pilot: {allow_ability_debug: true, debug: 1}\n",
       "解析 RobotDeployment: 第 10 行：未知字段 \"pilot.debug\""},
      {"repeated key", EditedDeployment("  model: arm\n", "  model: arm\n  model: arm2\n"),
       "解析 RobotDeployment: 第 5 行：映射键 \"model\" 已在第 4 行定义"},
      {"api_version as text", EditedDeployment("api_version: 1", "api_version: one"),
       "解析 RobotDeployment: 第 1 行：api_version: 无法把 !!str \"one\" 读作整数"},
      {"switch as text", std::string(kBase) + "  managed_by_instance: \"yes\"\n",
       "解析 RobotDeployment: 第 10 行：ability_framework.managed_by_instance: 无法把 !!str \"yes\" 读作布尔值"},
      {"fractional seconds", std::string(kBase) + "pilot:\n  worker_timeout_seconds: 1.5\n",
       "解析 RobotDeployment: 第 11 行：pilot.worker_timeout_seconds: 无法把 !!float \"1.5\" 读作整数"},
      {"posture value as text",
       EditedDeployment("  backend: fake\n", "  backend: fake\n  kinematics: {named_postures: {home: {j1: up}}}\n"),
       "解析 RobotDeployment: 第 6 行：robot.kinematics.named_postures.home.j1: 无法把 !!str \"up\" 读作有限数值"},
      {"joint group that is no list",
       EditedDeployment("  backend: fake\n", "  backend: fake\n  kinematics: {controlled_joint_groups: {arm: j1}}\n"),
       "解析 RobotDeployment: 第 6 行：robot.kinematics.controlled_joint_groups.arm: 无法把 !!str \"j1\" "
       "读作字符串列表"},
      {"ability settings that are no mapping", std::string(kBase) + "abilities: {arm: [1]}\n",
       "解析 RobotDeployment: 第 10 行：abilities.arm: 无法把 !!seq 读作映射"},
      {"alias expanding too far", bomb, "解析 RobotDeployment: YAML 文档展开后超过 100000 个节点"},
      {"over 1 MiB", std::string(kBase) + "# " + std::string(1024 * 1024, 'x') + "\n",
       "解析 RobotDeployment: 内容过大：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRobotDeployment(c.text);
    // ASSERT leaves the test at once, so a row that is wrongly accepted is not asked for an error
    // it does not have; the rows after it then do not run.
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // Any key inside the free maps is accepted.
  auto free = DecodeRobotDeployment(
      EditedDeployment("    package: arm_sdk\n", "    package: arm_sdk\n    options: {whatever: 1, nested: {x: y}}\n"));
  EXPECT_TRUE(free) << free.error().Message();
}

// The fields that have defaults are left empty on purpose: the encoder does not fill them, and
// decoding its output does.
TEST(EncodeRobotDeploymentTest, WritesEmptyAbilitiesAndSkillsAndReadsBackTheDefaults) {
  RobotDeployment d;
  d.api_version = 1;
  d.robot.id = "arm-1";
  d.robot.model = "arm";
  d.robot.backend = "fake";
  d.robot.sdk.package = "arm_sdk";
  d.ability_framework.endpoint = "http://127.0.0.1:9400";
  auto text = EncodeRobotDeployment(d);
  ASSERT_TRUE(text) << text.error().Message();
  // The exact text fixes the key order and which empty values disappear: sdk.endpoint,
  // backend_profile and the zero timeouts are left out, whereas display_name, firmware_profile and
  // pilot.id appear as empty texts and the false switches are written.
  EXPECT_EQ(*text,
            "api_version: 1\n"
            "robot:\n"
            "  id: arm-1\n"
            "  display_name: \"\"\n"
            "  model: arm\n"
            "  backend: fake\n"
            "  sdk:\n"
            "    package: arm_sdk\n"
            "    firmware_profile: \"\"\n"
            "ability_framework:\n"
            "  endpoint: http://127.0.0.1:9400\n"
            "  managed_by_instance: false\n"
            "abilities: {}\n"
            "pilot:\n"
            "  id: \"\"\n"
            "  allow_ability_debug: false\n"
            "robot_skills: []\n");
  auto back = DecodeRobotDeployment(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // An empty text counts like an absent key, so the id written as "" comes back as "pilot-" plus
  // robot.id.
  EXPECT_EQ(back->pilot.id, "pilot-arm-1");
  EXPECT_TRUE(back->abilities.empty());
  EXPECT_TRUE(back->robot_skills.empty());
}

TEST(EncodeRobotDeploymentTest, AFullDocumentReadsBackTheSame) {
  auto d = DecodeRobotDeployment(kFull);
  ASSERT_TRUE(d) << d.error().Message();
  auto text = EncodeRobotDeployment(*d);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = DecodeRobotDeployment(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  // The records declare no equality operator, so they are compared through ToJson. A value lost in
  // writing would be missing from the JSON of the second reading.
  EXPECT_EQ(ToJson(*back), ToJson(*d)) << *text;
  EXPECT_THAT(*text, HasSubstr("  kinematics:\n    urdf_path: /opt/r1.urdf\n"));
  EXPECT_THAT(*text, HasSubstr("pilot:\n  id: pilot-7\n  robot_skill_directory: /data/pilot/skills\n"
                               "  worker_timeout_seconds: 30\n  heartbeat_interval_seconds: 2\n"
                               "  allow_ability_debug: true\n"));
  // Null in kFull, an empty object after decoding, and therefore {} in the written text.
  EXPECT_THAT(*text, HasSubstr("  grip: {}\n"));
}

// The loader is passed as a function, so the pilot's tests can hold the lenient loader to the same
// behaviour with the same helper.
TEST(LoadRobotDeploymentTest, ReadsAFileAndReturnsReadFailuresUnchanged) {
  testing::ExpectLoadsAFileAndReturnsReadFailuresUnchanged(LoadRobotDeployment, kBase, "robotdeploy-test");
}

}  // namespace
}  // namespace talveron::robotdeploy
