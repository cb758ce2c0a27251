/*
 * Tests the robot instance document from text to record and back. Most cases start from the valid
 * text of InstanceText, change one spot with EditedInstance and compare the exact message or the
 * decoded values. Records are compared through ToJson, which puts all their fields into one
 * comparable value. The file tests work in a temporary folder and go through LoadConfig and
 * WriteConfig. Messages that give a line number depend on the layout of InstanceText, so a line
 * added there shifts them.
 */
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotinstance {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// InstanceText with the first occurrence of from replaced by to.
std::string EditedInstance(const std::string& from, const std::string& to) {
  std::string text = InstanceText();
  const auto pos = text.find(from);
  // A mismatch is reported but does not stop the test, so a case whose from text has vanished from
  // InstanceText shows up here first, with that text in the message.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Ten times the previous anchor, level after level, under the body's robot.options.
std::string AliasBomb() {
  // l0 holds 10 scalars, and each further level holds ten aliases of the one before: l1 stands for
  // 100, l2 for 1000 and l5 for 1000000. Six short lines thus pass the limit of 100000 nodes while
  // staying far below 1 MiB, so it is the node limit that answers, not the size limit.
  std::string options = "    options:\n      l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 6; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    options += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The comma goes before every alias but the first, giving "[*l0, *l0, …]".
    for (int k = 0; k < 10; ++k) options += (k ? ", " : "") + prev;
    options += "]\n";
  }
  // The options go right behind firmwareProfile with the same indent, which makes them a key of
  // spec.robot.
  return EditedInstance("    firmwareProfile: fw-1\n", "    firmwareProfile: fw-1\n" + options);
}

// A whole line with indent and line break, so that it can take the place of "    backend: fake\n".
// As a plain pointer it has to be wrapped in std::string before more text can be added with +.
const char* kMujoco = "    backend: mujoco\n";

TEST(DecodeConfigTest, RefusesDocumentsWithTheirTexts) {
  const std::string version(kManifestAPIVersion);
  // A wrong kind and a wrong apiVersion give the same message, which names both expected values.
  const std::string kind_error = "RobotInstance 必须使用 apiVersion=" + version + "、kind=RobotInstance";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the whole message, or its beginning when prefix
    // Rows that leave it out are compared in full.
    bool prefix = false;
  } cases[] = {
      {"empty input", "", "解析 RobotInstance 失败: 内容为空，没有 YAML 文档"},
      {"unknown key under spec.robot", EditedInstance("    id: arm-1\n", "    id: arm-1\n    colour: red\n"),
       "解析 RobotInstance 失败: 第 9 行：未知字段 \"spec.robot.colour\""},
      {"display name key in small letters", EditedInstance("displayName", "displayname"),
       "解析 RobotInstance 失败: 第 9 行：未知字段 \"spec.robot.displayname\""},
      {"unknown top-level key", InstanceText() + "status: ready\n",
       "解析 RobotInstance 失败: 第 22 行：未知字段 \"status\""},
      {"repeated key", EditedInstance("    id: arm-1\n", "    id: arm-1\n    id: arm-2\n"),
       "解析 RobotInstance 失败: 第 9 行：映射键 \"id\" 已在第 8 行定义"},
      {"value of the wrong type",
       EditedInstance("    endpoint: http://127.0.0.1:9400\n",
                      "    endpoint: http://127.0.0.1:9400\n    managed: \"yes\"\n"),
       "解析 RobotInstance 失败: 第 16 行：spec.abilityFramework.managed: 无法把 !!str \"yes\" 读作布尔值"},
      {"mapping where a text belongs", EditedInstance("  name: inst-1\n", "  name: [inst-1]\n"),
       "解析 RobotInstance 失败: 第 4 行：metadata.name: 无法把 !!seq 读作字符串"},
      {"options that are not a mapping",
       EditedInstance("    firmwareProfile: fw-1\n", "    firmwareProfile: fw-1\n    options: [1]\n"),
       "解析 RobotInstance 失败: 第 14 行：spec.robot.options: 无法把 !!seq 读作映射"},
      {"alias expanding too far", AliasBomb(), "解析 RobotInstance 失败: YAML 文档展开后超过 100000 个节点"},
      {"over 1 MiB", InstanceText() + "# " + std::string(1024 * 1024, 'x') + "\n",
       "解析 RobotInstance 失败: 内容过大：", true},
      {"two documents", InstanceText() + "---\nkind: RobotInstance\n", "RobotInstance 只能包含一个 YAML 文档"},
      {"an empty second document", InstanceText() + "---\n", "RobotInstance 只能包含一个 YAML 文档"},
      {"kind in small letters", EditedInstance("kind: RobotInstance", "kind: robotinstance"), kind_error},
      {"another apiVersion", EditedInstance(version, "talveron.io/v1"), kind_error},
      {"robot id of spaces", EditedInstance("    id: arm-1\n", "    id: '   '\n"), "spec.robot.id 必填"},
      {"missing access token", EditedInstance("    accessToken: pilot_secret\n", ""),
       "spec.talveronServer.accessToken 必填"},
      {"blank pilot id", EditedInstance("    id: pilot-arm-1\n", "    id: \"\\t\"\n"), "spec.pilot.id 必填"},
      {"endpoint without port", EditedInstance("http://127.0.0.1:9400", "http://127.0.0.1"),
       "AbilityFramework endpoint 必须包含端口: http://127.0.0.1"},
      {"endpoint with an empty port", EditedInstance("http://127.0.0.1:9400", "'http://127.0.0.1:'"),
       "AbilityFramework endpoint 必须包含端口: http://127.0.0.1:"},
      {"IPv6 endpoint without port", EditedInstance("http://127.0.0.1:9400", "http://[::1]"),
       "AbilityFramework endpoint 必须包含端口: http://[::1]"},
      {"endpoint of another scheme", EditedInstance("http://127.0.0.1:9400", "ftp://127.0.0.1:21"),
       "spec.abilityFramework.endpoint 必须使用 http 或 https"},
      {"endpoint without scheme", EditedInstance("http://127.0.0.1:9400", "127.0.0.1:9400"),
       "spec.abilityFramework.endpoint 不是有效 URL"},
      {"endpoint without host", EditedInstance("http://127.0.0.1:9400", "http:///path"),
       "spec.abilityFramework.endpoint 不是有效 URL"},
      {"websocket URL over http", EditedInstance("ws://127.0.0.1:8081/ws/pilot", "http://127.0.0.1:8081/ws/pilot"),
       "spec.talveronServer.websocketURL 必须使用 ws 或 wss"},
      {"http URL over ws", EditedInstance("http://127.0.0.1:8080", "ws://127.0.0.1:8080"),
       "spec.talveronServer.httpURL 必须使用 http 或 https"},
      {"sdk endpoint of another scheme",
       EditedInstance("    firmwareProfile: fw-1\n",
                      "    firmwareProfile: fw-1\n    sdkEndpoint: tcp://127.0.0.1:7000\n"),
       "spec.robot.sdkEndpoint 必须使用 http 或 https"},
      {"mujoco without sdk endpoint", EditedInstance("    backend: fake\n", kMujoco),
       "MuJoCo 实例必须配置 spec.robot.sdkEndpoint"},
      {"mujoco without scene",
       EditedInstance("    backend: fake\n", std::string(kMujoco) + "    sdkEndpoint: http://127.0.0.1:7000\n"),
       "MuJoCo 实例必须配置 spec.robot.sceneInstanceId"},
      {"mujoco without tools",
       EditedInstance("    backend: fake\n",
                      std::string(kMujoco) + "    sdkEndpoint: http://127.0.0.1:7000\n    sceneInstanceId: scene-1\n"),
       "MuJoCo 实例必须携带 Runtime Robot Profile 的工具描述"},
      {"mujoco without urdf",
       EditedInstance("    backend: fake\n",
                      std::string(kMujoco) + "    sdkEndpoint: http://127.0.0.1:7000\n    sceneInstanceId: scene-1\n"
                                             "    tools:\n      - toolRef: gripper\n"),
       "R1 Pro MuJoCo 本地 IK 必须配置 spec.robot.urdfPath"},
  };
  // The assertion inside ends the whole test at the first text that is accepted, so the cases
  // after it do not run then.
  for (const auto& c : cases) {
    // Adds the name of the case to a failure, which otherwise would show only the line in the
    // loop.
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.text);
    ASSERT_FALSE(r);
    // The message for a text that is too large goes on after the part given in want, so only its
    // beginning is compared.
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(DecodeConfigTest, AcceptsWhatTheRulesAllowAndFillsTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"the base document", InstanceText()},
      {"websocket scheme in capitals", EditedInstance("ws://127.0.0.1", "WS://127.0.0.1")},
      {"https endpoint with IPv6 and port", EditedInstance("http://127.0.0.1:9400", "HTTPS://[::1]:9400/base")},
      {"MuJoCo in mixed case skips the MuJoCo checks", EditedInstance("    backend: fake\n", "    backend: MuJoCo\n")},
      {"a complete mujoco robot",
       EditedInstance("    backend: fake\n",
                      std::string(kMujoco) + "    sdkEndpoint: http://127.0.0.1:7000\n    sceneInstanceId: scene-1\n"
                                             "    urdfPath: /opt/r1.urdf\n    tools:\n      - toolRef: gripper\n")},
      {"free keys inside options",
       EditedInstance("    firmwareProfile: fw-1\n",
                      "    firmwareProfile: fw-1\n    options: {anything: [1, {deep: true}]}\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.text);
    ASSERT_TRUE(r) << r.error().Message();
    // None of the texts above sets listenAddress, so the value can only come from the default that
    // Validate fills in.
    EXPECT_EQ(r->body.ability_framework.listen_address, "127.0.0.1");
    EXPECT_TRUE(r->body.robot.options.is_object());
  }

  auto base = DecodeConfig(InstanceText());
  ASSERT_TRUE(base);
  // Ties the two fixtures together: InstanceConfig must describe the same document as
  // InstanceText, default listen address included. Change one and the other has to follow.
  EXPECT_EQ(ToJson(*base), ToJson(InstanceConfig()));
  EXPECT_EQ(base->body.robot.options, core::Json::object());
  EXPECT_EQ(base->body.bundle, "/opt/bundles/arm");  // not resolved by DecodeConfig

  // Values are validated, never rewritten.
  auto padded = DecodeConfig(EditedInstance("    id: arm-1\n", "    id: ' arm-1 '\n"));
  ASSERT_TRUE(padded) << padded.error().Message();
  // The spaces are ignored when testing for blankness but kept in the value.
  EXPECT_EQ(padded->body.robot.id, " arm-1 ");
  auto listen = DecodeConfig(EditedInstance("    endpoint: http://127.0.0.1:9400\n",
                                            "    endpoint: http://127.0.0.1:9400\n    listenAddress: 0.0.0.0\n"));
  ASSERT_TRUE(listen) << listen.error().Message();
  // The default replaces an empty address only; a written one stays.
  EXPECT_EQ(listen->body.ability_framework.listen_address, "0.0.0.0");
}

// Covers both kinds of bundle path and both kinds of failure: an open error arrives bare, a syntax
// error with the prefix of the parse step.
TEST(LoadConfigTest, ResolvesTheBundleAgainstTheDocumentsFolder) {
  TempDir dir;
  // The document lies in d, so "../b" leads from there to b in the temporary folder, whatever
  // folder the test runs in.
  WriteFile(dir.Path() / "d" / "i.yaml", EditedInstance("  bundle: /opt/bundles/arm\n", "  bundle: ../b\n"));
  auto relative = LoadConfig(dir.At("d/i.yaml"));
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(relative->body.bundle, dir.At("b"));

  // An absolute bundle is not joined to d; it is only cleaned, with the double slash, the ".." and
  // the final slash gone.
  WriteFile(dir.Path() / "d" / "j.yaml", EditedInstance("  bundle: /opt/bundles/arm\n", "  bundle: /x//y/../z/\n"));
  auto absolute = LoadConfig(dir.At("d/j.yaml"));
  ASSERT_TRUE(absolute) << absolute.error().Message();
  EXPECT_EQ(absolute->body.bundle, "/x/z");

  auto missing = LoadConfig(dir.At("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.At("none.yaml") + ": No such file or directory");

  // The open bracket is never closed, so the text fails in the YAML parser before any key is
  // looked at.
  WriteFile(dir.Path() / "bad.yaml", "kind: [");
  auto bad = LoadConfig(dir.At("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("解析 RobotInstance 失败: yaml 语法错误: "));
}

// Fills the optional keys and meets the extra demands of "mujoco", so that DecodeConfig accepts
// the encoded text. Many values are chosen because plain YAML would read them as something else:
// "~" and "null" as null, and ": " inside the path as the end of a key. They survive only if the
// writer quotes them.
Config FullConfig() {
  Config c = InstanceConfig();
  c.body.robot.backend = "mujoco";
  c.body.robot.sdk_endpoint = "http://127.0.0.1:7000";
  c.body.robot.firmware_profile = "1.0";         // reads as a number when not quoted
  c.body.talveron_server.access_token = "true";  // reads as a boolean when not quoted
  c.body.robot.urdf_path = "/opt/r1: pro.urdf";
  c.body.robot.package_directories = {"/opt/pkgs", "~"};
  c.body.robot.options = core::Json{{"gains", {1, 2.5, -3}}, {"mode", "null"}, {"nested", {{"x", {{"y", true}}}}}};
  c.body.robot.scene_instance_id = "场景-1";
  // The numbers stand in field order: travel 0.04, normal force 20, maximum force 35.5. The second
  // tool is empty throughout, to show that its keys are written and read back all the same.
  c.body.robot.tools = {{"gripper", "left", "parallel", "tool0", "finger", 0.04, 20, 35.5},
                        {"", "", "", "", "", 0, 0, 0}};
  c.body.ability_framework.managed = true;
  c.body.ability_framework.listen_address = "0.0.0.0";
  return c;
}

// Checks the round trip first, then the text itself, since a key misspelled alike in writer and
// reader would survive the round trip unnoticed.
TEST(EncodeConfigTest, WritesWhatTheReaderReadsBackWithTheDocumentsKeys) {
  const Config full = FullConfig();
  auto text = EncodeConfig(full);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = DecodeConfig(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  EXPECT_EQ(ToJson(*back), ToJson(full)) << *text;
  // Both would come back changed or be refused as the wrong type if they were written without
  // quotes.
  EXPECT_EQ(back->body.robot.firmware_profile, "1.0");
  EXPECT_EQ(back->body.talveron_server.access_token, "true");
  EXPECT_EQ(back->body.robot.tools[0].maximum_force_n, 35.5);
  // Fixes the key order too: id before displayName is not alphabetical, so sorted output would
  // fail here.
  EXPECT_THAT(*text, StartsWith("apiVersion: " + std::string(kManifestAPIVersion) +
                                "\nkind: RobotInstance\nmetadata:\n  name: inst-1\nspec:\n  bundle: /opt/bundles/arm\n"
                                "  robot:\n    id: arm-1\n    displayName: Arm One\n"));
  for (const char* key :
       {"sdkEndpoint:", "firmwareProfile:", "urdfPath:", "packageDirectories:", "options:", "sceneInstanceId:",
        "tools:", "toolRef:", "travelM:", "normalForceN:", "maximumForceN:", "abilityFramework:", "managed: true",
        "listenAddress:", "talveronServer:", "websocketURL:", "httpURL:", "accessToken:", "pilot:"}) {
    EXPECT_THAT(*text, HasSubstr(key));
  }

  // Empty optional keys are left out, unless the server's form asks for the
  // profile keys.
  Config minimal = InstanceConfig();
  // Without a firmware profile the config can still be encoded but not decoded, so the texts made
  // from it are only searched.
  minimal.body.robot.firmware_profile.clear();
  minimal.body.ability_framework.listen_address.clear();
  auto plain = EncodeConfig(minimal);
  ASSERT_TRUE(plain);
  for (const char* key : {"sdkEndpoint", "firmwareProfile", "urdfPath", "packageDirectories", "options",
                          "sceneInstanceId", "tools", "listenAddress"}) {
    // The keys are searched without a colon, so these words must not occur anywhere in the text,
    // values included.
    EXPECT_THAT(*plain, ::testing::Not(HasSubstr(key))) << *plain;
  }
  // managed is not an optional key; false is written out.
  EXPECT_THAT(*plain, HasSubstr("managed: false"));
  auto server_form = EncodeConfig(minimal, {.always_write_profile_keys = true});
  ASSERT_TRUE(server_form);
  EXPECT_THAT(*server_form,
              HasSubstr("    backendProfile: fake-v1\n    sdkEndpoint: \"\"\n    firmwareProfile: \"\"\n"));
  EXPECT_THAT(*server_form, HasSubstr("    managed: false\n    listenAddress: \"\"\n"));
  // Restores the one required value that was cleared, so that the server's form can be read back.
  minimal.body.robot.firmware_profile = "fw-1";
  auto server_text = EncodeConfig(minimal, {.always_write_profile_keys = true});
  ASSERT_TRUE(server_text);
  auto server_back = DecodeConfig(*server_text);
  ASSERT_TRUE(server_back) << server_back.error().Message();
  // The form holds sdkEndpoint and listenAddress as empty texts. Reading treats them like missing
  // keys: the URL check is skipped and the address gets its default.
  EXPECT_EQ(server_back->body.ability_framework.listen_address, "127.0.0.1");
}

TEST(WriteConfigTest, WritesAPrivateFileInAFolderItCreates) {
  TempDir dir;
  // The folder does not exist yet, so WriteConfig has to create it.
  const std::string path = dir.At(".instance-configs/inst-1.yaml");
  ASSERT_TRUE(WriteConfig(path, InstanceConfig()));
  struct stat file{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  // The mask 0777 drops the file type bits and leaves the permissions.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folder{};
  ASSERT_EQ(::stat(dir.At(".instance-configs").c_str(), &folder), 0);
  // The bits 0027 are group write and everything for others, none of which 0750 grants. An exact
  // comparison could fail, because the umask may take away further bits.
  EXPECT_EQ(folder.st_mode & 0027, 0u);  // no more than 0750
  auto back = LoadConfig(path);
  ASSERT_TRUE(back) << back.error().Message();
  // Loading changes nothing here, since the bundle of InstanceConfig is already absolute and
  // clean.
  EXPECT_EQ(ToJson(*back), ToJson(InstanceConfig()));
}

}  // namespace
}  // namespace talveron::robotinstance
