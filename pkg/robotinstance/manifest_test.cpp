/*
 * Checks how manifests are read, refused, queried, written and opened from disk. The decoding
 * tests start from the valid text of ManifestText and change it in one place, through
 * EditedManifest, WithSpec or appended text, so a row fails for one known reason. The remaining
 * tests start mainly from the record of TestManifest, and the last one works on real files in a
 * temporary folder. Expected messages are mostly compared in full, so rewording an error or moving
 * lines in ManifestText means updating them here.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/manifest.h"
#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotinstance {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

// ManifestText with the first occurrence of from replaced by to.
std::string EditedManifest(const std::string& from, const std::string& to) {
  std::string text = ManifestText();
  const auto pos = text.find(from);
  // An EXPECT, because gtest's fatal ASSERT macros can be used only in functions returning void. A
  // fragment that no longer occurs fails the test and prints the fragment, instead of quietly
  // testing the unedited text.
  EXPECT_NE(pos, std::string::npos) << from;
  // The guard matters: replace with npos as position would throw std::out_of_range.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// This and the next two are whole lines of ManifestText, with their indentation and line end. They
// must match it exactly, and text put after them starts on a fresh line.
const char* kPilot = "    pilot: bin/talveron-pilot\n";
const char* kAbility =
    "      - role: arm\n        template: arm-template\n        abilityName: ArmAbility\n        file: "
    "abilities/arm.zip\n";
const char* kTemplates = "  templates:\n";

// Places extra just before the templates mapping, as a sibling of it inside spec. extra therefore
// needs an indentation of two spaces and a final line break.
std::string WithSpec(const std::string& extra) { return EditedManifest(kTemplates, extra + kTemplates); }

// Ten times the previous anchor, level after level, under
// The body's robot.defaultSDKOptions.
std::string ManifestBomb() {
  // The list l0 holds 10 texts, l1 holds 10 aliases of l0 and so 100 texts, and so on up to l5
  // with 1,000,000. That is far beyond the 100000 nodes named in the expected message, although
  // the text itself stays small and passes the size limit.
  std::string options = "    defaultSDKOptions:\n      l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 6; ++i) {
    options += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The first element gets no comma, so level 1 reads "[*l0, *l0, ...]". The parentheses keep
    // the choice of separator apart from the number appended to it.
    for (int k = 0; k < 10; ++k) options += (k ? ", *l" : "*l") + std::to_string(i - 1);
    options += "]\n";
  }
  return EditedManifest("    sdkPackage: arm_sdk\n", "    sdkPackage: arm_sdk\n" + options);
}

TEST(DecodeManifestTest, RefusesManifestsWithTheirTexts) {
  // Shared by two rows, because Validate tests version and kind in one condition with one message.
  const std::string kind_error =
      "bundle 必须使用 apiVersion=" + std::string(kManifestAPIVersion) + "、kind=RobotRuntimeBundle";
  // The architecture message quotes the host, so the expected text is built from HostArch to hold
  // on other build targets.
  const std::string host_arch(HostArch());
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    // Set for rows whose message ends in details not fixed here, such as the parser's own account
    // of a syntax error; those are compared by their beginning.
    bool prefix = false;
  } cases[] = {
      {"empty input", "", "解析 bundle.yaml 失败: 内容为空，没有 YAML 文档"},
      {"unknown key in artifacts", EditedManifest(kPilot, std::string(kPilot) + "    viewer: bin/viewer\n"),
       "解析 bundle.yaml 失败: 第 17 行：未知字段 \"spec.artifacts.viewer\""},
      {"unknown key in an ability",
       EditedManifest("        file: abilities/arm.zip\n", "        file: abilities/arm.zip\n        size: 1\n"),
       "解析 bundle.yaml 失败: 第 24 行：未知字段 \"spec.artifacts.abilities[0].size\""},
      {"repeated key", EditedManifest(kPilot, std::string(kPilot) + kPilot),
       "解析 bundle.yaml 失败: 第 17 行：映射键 \"pilot\" 已在第 16 行定义"},
      {"label of the wrong type", EditedManifest("  version: 1.0.0\n", "  version: 1.0.0\n  labels: {team: [a]}\n"),
       "解析 bundle.yaml 失败: 第 6 行：metadata.labels.team: 无法把 !!seq 读作字符串"},
      {"alias expanding too far", ManifestBomb(), "解析 bundle.yaml 失败: YAML 文档展开后超过 100000 个节点"},
      {"over 1 MiB", ManifestText() + "# " + std::string(1024 * 1024, 'x') + "\n", "解析 bundle.yaml 失败: 内容过大：",
       true},
      {"a second document", ManifestText() + "---\nkind: RobotRuntimeBundle\n", "bundle.yaml 只能包含一个 YAML 文档"},
      {"text after the document that is not YAML", ManifestText() + "---\n[unclosed\n",
       "解析 bundle.yaml 结尾失败: yaml 语法错误: ", true},
      {"another kind", EditedManifest("kind: RobotRuntimeBundle", "kind: RobotBundle"), kind_error},
      {"another apiVersion", EditedManifest(std::string(kManifestAPIVersion), "talveron.io/v1"), kind_error},
      {"blank version", EditedManifest("  version: 1.0.0\n", "  version: ' '\n"),
       "bundle metadata.name 和 metadata.version 必填"},
      {"no sdk package", EditedManifest("    sdkPackage: arm_sdk\n", ""),
       "bundle spec.robot.model、sdkPackage 和 backendProfiles 必填"},
      {"empty profile list", EditedManifest("      - backend: fake\n        profile: fake-v1\n", "      []\n"),
       "bundle spec.robot.model、sdkPackage 和 backendProfiles 必填"},
      {"repeated profile padded with spaces",
       EditedManifest("        profile: fake-v1\n",
                      "        profile: fake-v1\n      - {backend: ' fake', profile: 'fake-v1 '}\n"),
       "bundle robot.backendProfiles 不能包含空值或重复组合"},
      {"blank profile", EditedManifest("        profile: fake-v1\n", "        profile: ''\n"),
       "bundle robot.backendProfiles 不能包含空值或重复组合"},
      {"windows platform", WithSpec("  platform:\n    os: windows\n"), "bundle 只支持 windows，当前系统为 linux"},
      {"another architecture", WithSpec("  platform:\n    os: linux\n    arch: s390x\n"),
       "bundle 只支持 s390x，当前架构为 " + host_arch},
      {"pilot climbing out", EditedManifest(kPilot, "    pilot: ../../x\n"),
       "artifacts.pilot 必须是 bundle 内的相对路径"},
      {"pilot climbing out through a folder", EditedManifest(kPilot, "    pilot: bin/../../x\n"),
       "artifacts.pilot 必须是 bundle 内的相对路径"},
      {"pilot as the root itself", EditedManifest(kPilot, "    pilot: bin/..\n"),
       "artifacts.pilot 必须是 bundle 内的相对路径"},
      {"absolute pilot", EditedManifest(kPilot, "    pilot: /usr/bin/pilot\n"),
       "artifacts.pilot 必须是 bundle 内的相对路径"},
      {"blank pilot", EditedManifest(kPilot, "    pilot: ' '\n"), "artifacts.pilot 必填"},
      {"template climbing out",
       EditedManifest("    robotDeployment: templates/robot-deployment.yaml.tmpl\n",
                      "    robotDeployment: ../t.tmpl\n"),
       "templates.robotDeployment 必须是 bundle 内的相对路径"},
      {"model registry climbing out", ManifestText() + "    modelRegistry: ../registry.json\n",
       "templates.modelRegistry 必须是 bundle 内的相对路径"},
      {"second wheel climbing out",
       EditedManifest(kPilot, std::string(kPilot) + "    pythonWheels: [w/a.whl, ../b.whl]\n"),
       "artifacts.pythonWheels[1] 必须是 bundle 内的相对路径"},
      {"no abilities", EditedManifest(kAbility, "      []\n"), "bundle 至少需要一个 Ability 包"},
      {"ability without template",
       EditedManifest(kAbility, std::string(kAbility) + "      - {role: grip, abilityName: G, file: g.zip}\n"),
       "artifacts.abilities[1] 的 role、template、abilityName 必填"},
      {"abilities sharing only their abilityName",
       EditedManifest(kAbility, std::string(kAbility) +
                                    "      - {role: grip, template: g, abilityName: ArmAbility, file: g.zip}\n"),
       "Ability role、template 和 abilityName 必须分别唯一: grip"},
      {"ability file climbing out", EditedManifest("file: abilities/arm.zip", "file: ../arm.zip"),
       "artifacts.abilities[0].file 必须是 bundle 内的相对路径"},
      {"zero readiness time-out", WithSpec("  runtime:\n    readinessTimeout: 0s\n"),
       "runtime.readinessTimeout 必须是正数时间长度"},
      {"negative readiness time-out", WithSpec("  runtime:\n    readinessTimeout: -5s\n"),
       "runtime.readinessTimeout 必须是正数时间长度"},
      {"readiness time-out that is no duration", WithSpec("  runtime:\n    readinessTimeout: soon\n"),
       "runtime.readinessTimeout 必须是正数时间长度"},
      {"shutdown time-out without unit", WithSpec("  runtime:\n    shutdownTimeout: 10\n"),
       "runtime.shutdownTimeout 必须是正数时间长度"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeManifest(c.text);
    // Fatal, since the lines below read r.error(), which exists only on failure. A row that
    // decodes by mistake ends the test, and the trace above names it.
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The counterpart of the refusals: values close to a refused one that must still pass, such as a
// path that leaves a folder and returns to it. The second half looks at the values read.
TEST(DecodeManifestTest, AcceptsFreeMapsPathsInsideTheBundleAndThisPlatform) {
  // Taken from the same functions Validate compares against, so the row passes on whichever
  // architecture the tests are built for.
  const std::string platform =
      "  platform:\n    os: " + std::string(HostOS()) + "\n    arch: " + std::string(HostArch()) + "\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"the base manifest", ManifestText()},
      {"free keys in default options",
       EditedManifest("    sdkPackage: arm_sdk\n",
                      "    sdkPackage: arm_sdk\n    defaultSDKOptions: {any: {deep: [1, x]}}\n")},
      {"this platform", WithSpec(platform)},
      {"a path that climbs into a folder and back", EditedManifest(kPilot, "    pilot: bin/../bin/./talveron-pilot\n")},
      {"positive time-outs", WithSpec("  runtime:\n    readinessTimeout: 1m30s\n    shutdownTimeout: 500ms\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeManifest(c.text);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // tier is a YAML number; reading it as the text "2" shows that label values are converted and
  // not refused.
  auto labelled =
      DecodeManifest(EditedManifest("  version: 1.0.0\n", "  version: 1.0.0\n  labels: {team: arm, tier: 2}\n"));
  ASSERT_TRUE(labelled) << labelled.error().Message();
  EXPECT_EQ(labelled->metadata.labels.at("tier"), "2");

  // Only one of the two durations is set, which shows that they fall back separately: 1m30s gives
  // 90 seconds, while shutdown keeps its default.
  auto timed = DecodeManifest(WithSpec("  runtime:\n    readinessTimeout: 1m30s\n"));
  ASSERT_TRUE(timed);
  EXPECT_EQ(ReadinessTimeout(*timed), 90s);
  EXPECT_EQ(ShutdownTimeout(*timed), 10s);
  auto plain = DecodeManifest(ManifestText());
  ASSERT_TRUE(plain);
  EXPECT_EQ(ReadinessTimeout(*plain), 30s);
  EXPECT_EQ(ShutdownTimeout(*plain), 10s);
}

// The pilot is listed again as a wheel and two abilities share one archive, so both paths must
// appear twice. The count is seven fixed paths, two wheels, two ability files and the registry,
// twelve in all. Validate does not run here.
TEST(ManifestTest, ListsReferencedFilesSortedWithDuplicates) {
  Manifest m = TestManifest();
  m.body.artifacts.python_wheels = {"wheels/b.whl", "bin/talveron-pilot"};
  m.body.artifacts.abilities.push_back({"grip", "g", "G", "abilities/arm.zip"});
  m.body.templates.model_registry = "models/registry.json";
  EXPECT_EQ(ReferencedFiles(m), (std::vector<std::string>{
                                    "abilities/arm.zip",
                                    "abilities/arm.zip",
                                    "bin/ability-framework",
                                    "bin/talveron-pilot",
                                    "bin/talveron-pilot",
                                    "bin/talveron-robot-instance",
                                    "models/registry.json",
                                    "python/bin/python3",
                                    "sdk/robot_skill_sdk.whl",
                                    "templates/ability-framework.yaml.tmpl",
                                    "templates/robot-deployment.yaml.tmpl",
                                    "wheels/b.whl",
                                }));
}

// One difference at a time: another model, a profile differing in case, a backend with a trailing
// space. The model case uses a supported pair, so the failure can come only from the model.
TEST(ManifestTest, SupportsComparesExactly) {
  const Manifest m = TestManifest();
  EXPECT_TRUE(Supports(m, "arm", "fake", "fake-v1"));
  auto model = Supports(m, "r1", "fake", "fake-v1");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().Message(), "bundle Robot 型号为 arm，实例请求 r1");
  auto profile = Supports(m, "arm", "fake", "Fake-V1");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().Message(), "bundle arm 不支持 backend/profile fake/Fake-V1");
  EXPECT_FALSE(Supports(m, "arm", "fake ", "fake-v1"));
}

// Sets the optional parts, so that their keys pass through both the writer and the reader.
TEST(EncodeManifestTest, WritesWhatTheReaderReadsBack) {
  Manifest m = TestManifest();
  m.metadata.description = "An arm";
  m.metadata.labels = {{"team", "arm"}, {"tier", "2"}};
  // "true" is a text and 100 a number. The writer must quote the text, or it would come back as a
  // boolean and the comparison below would fail.
  m.body.robot.default_sdk_options = core::Json{{"mode", "true"}, {"rate", 100}};
  // Must be the host's own values, since DecodeManifest validates what it reads and refuses
  // another platform.
  m.body.platform = {std::string(HostOS()), std::string(HostArch())};
  m.body.artifacts.python_wheels = {"wheels/a.whl"};
  m.body.templates.model_registry = "models/registry.json";
  m.body.runtime = {"45s", "5s"};
  auto text = EncodeManifest(m);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = DecodeManifest(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  // Compared as JSON because Manifest declares no equality operator. A new field has to be written
  // by ToJson before this comparison can notice it.
  EXPECT_EQ(ToJson(*back), ToJson(m)) << *text;

  // With the optional parts unset, their keys must be absent. The search covers the whole text and
  // is case-sensitive, so "runtime" does not match the kind RobotRuntimeBundle.
  auto minimal = EncodeManifest(TestManifest());
  ASSERT_TRUE(minimal);
  for (const char* key :
       {"description", "labels", "defaultSDKOptions", "platform", "pythonWheels", "modelRegistry", "runtime"}) {
    EXPECT_THAT(*minimal, ::testing::Not(::testing::HasSubstr(key))) << *minimal;
  }
  // Pins the block layout of lists: items indented below their key, with the keys of an entry on
  // lines of their own.
  EXPECT_THAT(*minimal, ::testing::HasSubstr("      - role: arm\n        template: arm-template\n"));
}

TEST(OpenBundleTest, RequiresEveryReferencedFileAsARegularFile) {
  TempDir dir;
  Manifest m = TestManifest();
  m.body.artifacts.python_wheels = {"wheels/a.whl"};
  WriteBundle(dir.Path() / "arm", m);
  // The untidy spelling "arm/./" is deliberate: the root must come out cleaned, equal to the plain
  // path.
  auto bundle = OpenBundle(dir.At("arm/./"));
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->root, dir.At("arm"));
  EXPECT_EQ(bundle->manifest.metadata.name, "arm");
  EXPECT_EQ(bundle->Path("bin/../bin/talveron-pilot"), dir.At("arm/bin/talveron-pilot"));

  // Removes a file after a successful open, so the missing wheel is the one thing that changed.
  std::filesystem::remove(dir.Path() / "arm" / "wheels" / "a.whl");
  auto missing = OpenBundle(dir.At("arm"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "bundle 缺少 wheels/a.whl: stat " + dir.At("arm/wheels/a.whl") + ": No such file or directory");

  // Puts the wheel back, which leaves the ability archive as the sole fault in the next step.
  WriteFile(dir.Path() / "arm" / "wheels" / "a.whl", "wheel");
  std::filesystem::remove(dir.Path() / "arm" / "abilities" / "arm.zip");
  // A folder under the file's name lets stat succeed, so the failure comes from the file type
  // check and not from the one for missing files.
  std::filesystem::create_directories(dir.Path() / "arm" / "abilities" / "arm.zip");
  auto folder = OpenBundle(dir.At("arm"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "bundle 文件不是普通文件: abilities/arm.zip");

  // A folder that does not exist is noticed when bundle.yaml is opened, and that error arrives
  // without an added prefix.
  auto none = OpenBundle(dir.At("nothing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open " + dir.At("nothing/bundle.yaml") + ": No such file or directory");
}

}  // namespace
}  // namespace talveron::robotinstance
