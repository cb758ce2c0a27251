/*
 * Renders instance directories on a real file system and checks the bytes, permission modes and
 * error texts that result. A test writes a document with WriteDocument, passes its path to Render,
 * and reads the produced tree back. The fixture bundle serves the full layout, while
 * WriteTemplateBundle makes small bundles when a test needs its own template. Refusals and
 * failures are checked by comparing a Snapshot taken before the call with one taken after. The
 * refresh tests start from a directory rendered in SetUp, and a fake clock makes the time stamps
 * exact. The scratch folder and the instance lock also have tests of their own.
 */
#include "internal/robotlauncher/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/filelock/filelock.h"
#include "internal/robotlauncher/instance_lock.h"
#include "internal/robotlauncher/refresh_scratch.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robotlauncher {
namespace {

namespace fs = std::filesystem;
using robotinstance::ReadFile;
using robotinstance::TempDir;
using robotinstance::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The half second shows that fractions survive: the text comes back as "2026-03-01T08:00:00.5Z" in
// run/bundle.json.
const core::Time kRenderTime = *core::Time::ParseRFC3339("2026-03-01T08:00:00.5Z");

// Returns the permission bits together with setuid, setgid and sticky, so an unexpected special
// bit fails a comparison too. A path that cannot be examined gives 0, which matches none of the
// modes expected here, so a missing file shows up as a failed check.
unsigned Mode(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every entry below root with its mode and, for files, its bytes; the
// empty lock file that taking the instance lock may create is left out.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Ordered by relative path, so two snapshots compare equal whatever order the directory iterator
  // returns the entries in.
  std::map<std::string, std::string> out;
  // A root that is not a folder becomes a single entry named ".".
  if (!fs::is_directory(root)) {
    out["."] = std::to_string(Mode(root)) + " " + ReadFile(root);
    return out;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (rel == "run/instance.lock") continue;
    // The mode is printed in decimal, so 0640 reads "416"; that is enough because snapshots are
    // compared only with each other. Modification times are not recorded, so rewriting a file with
    // the same bytes and mode goes unnoticed.
    out[rel] = std::to_string(Mode(entry.path())) + (entry.is_directory() ? " dir" : " " + ReadFile(entry.path()));
  }
  return out;
}

// The names in folder that begin with the refresh's scratch prefix.
std::vector<std::string> ScratchLeft(const fs::path& folder) {
  std::vector<std::string> out;
  // Looks at direct entries only. The scratch document and folder are made beside the instance
  // directory, so callers pass its parent, not the instance directory itself.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kRefreshScratchPrefix)) out.push_back(name);
  }
  return out;
}

// The test document of robotinstance_testing for the fixture bundle, its
// ability framework listening on every address.
robotinstance::Config FixtureConfig() {
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.bundle = robot_bundle::FixtureRoot();
  config.body.ability_framework.listen_address = "0.0.0.0";
  return config;
}

// Saves the document and returns its path, so the call can be nested in the arguments of Render. A
// failed write is recorded with EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
std::string WriteDocument(const fs::path& path, const robotinstance::Config& config) {
  EXPECT_TRUE(robotinstance::WriteConfig(path.string(), config));
  return path.string();
}

// A bundle at root with the test manifest of robotinstance_testing, the
// given robotDeployment template text, default SDK options and, when
// registry is not empty, a model registry holding it.
void WriteTemplateBundle(const fs::path& root, const std::string& deployment_template,
                         const core::Json& defaults = nullptr, const std::string& registry = "") {
  robotinstance::Manifest manifest = robotinstance::TestManifest();
  manifest.body.robot.default_sdk_options = defaults;
  // The manifest has to name the registry before WriteBundle stores it; the registry file itself
  // is added at the end.
  if (!registry.empty()) manifest.body.templates.model_registry = "models/registry.json";
  robotinstance::WriteBundle(root, manifest);
  // Written after WriteBundle, so this text is what the template file holds whatever was put there
  // before.
  WriteFile(root / manifest.body.templates.robot_deployment, deployment_template);
  // Kept short and valid so that only the deployment template decides the outcome of a test. For
  // the test document it renders to "af inst-1".
  WriteFile(root / manifest.body.templates.ability_framework, "af {{.Instance.Metadata.Name}}\n");
  if (!registry.empty()) WriteFile(root / "models/registry.json", registry);
}

// Unlike FixtureConfig, this leaves the listen address as the test document has it; tests that
// check the host set it themselves.
robotinstance::Config ConfigFor(const fs::path& bundle) {
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.bundle = bundle.string();
  return config;
}

TEST(RenderTest, ANewOrEmptyFolderGetsTheWholeLayout) {
  // Both starting points must give the same result, so the whole set of checks runs once for each.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing empty folder" : "new path");
    TempDir dir;
    core::FakeClock clock(kRenderTime);
    const std::string doc = WriteDocument(dir.Path() / "i.yaml", FixtureConfig());
    // In the first pass not even "a" exists, so Render has to create the missing parents of the
    // instance directory as well.
    const fs::path inst = dir.Path() / "a" / "inst";
    if (exists) fs::create_directories(inst);

    auto state = Render(doc, inst.string(), clock);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->instance_name, "inst-1");
    EXPECT_EQ(state->robot_id, "arm-1");
    EXPECT_EQ(state->status, "rendered");
    EXPECT_EQ(state->revision, 1);
    EXPECT_EQ(state->updated_at, kRenderTime);
    EXPECT_TRUE(state->started_at.IsZero());
    // The returned state must encode to exactly the bytes on disk, so callers may use it in place
    // of reading the file again.
    EXPECT_EQ(robotinstance::EncodeState(*state), ReadFile(inst / "run/state.json"));

    int folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(inst)) {
      if (!entry.is_directory()) continue;
      ++folders;
      // Walking the tree also covers parents that kInstanceFolders only implies, which need the
      // same mode as the listed folders.
      EXPECT_EQ(Mode(entry.path()), 0750u) << entry.path();
    }
    // The 15 listed folders plus three parents that are not listed themselves: pilot, pilot/skills
    // and ability-framework. An extra folder would raise the count.
    EXPECT_EQ(folders, 18);
    // The count alone would accept a wrongly named folder, so the names are checked separately.
    for (const auto folder : kInstanceFolders) EXPECT_TRUE(fs::is_directory(inst / folder)) << folder;
    EXPECT_EQ(Mode(inst / "instance.yaml"), 0600u);
    for (const char* file : {"robot-deployment.yaml", "model-registry.json", "ability-framework/config.yaml",
                             "run/bundle.json", "run/state.json"}) {
      EXPECT_EQ(Mode(inst / file), 0640u) << file;
    }

    // The document as loaded, its bundle made absolute and defaults filled.
    auto loaded = robotinstance::LoadConfig(doc);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ReadFile(inst / "instance.yaml"), *robotinstance::EncodeConfig(*loaded));
    // Compares the whole text, which pins the key order, the indentation and the final newline as
    // well as the values.
    EXPECT_EQ(ReadFile(inst / "run/bundle.json"), "{\n  \"bundle_name\": \"fixture-arm\",\n  \"bundle_root\": \"" +
                                                      robot_bundle::FixtureRoot() +
                                                      "\",\n  \"bundle_version\": \"1.0.0\",\n  \"rendered_at\": "
                                                      "\"2026-03-01T08:00:00.5Z\"\n}\n");
    EXPECT_EQ(ReadFile(inst / "model-registry.json"),
              ReadFile(fs::path(robot_bundle::FixtureRoot()) / "models/model-registry.json"));

    // The fixture's templates give a deployment the pilot can read.
    auto deployment = robotdeploy::LoadRobotDeployment((inst / "robot-deployment.yaml").string());
    ASSERT_TRUE(deployment) << deployment.error().Message();
    EXPECT_EQ(deployment->robot.id, "arm-1");
    EXPECT_EQ(deployment->robot.sdk.package, "arm_sdk");
    EXPECT_EQ(deployment->robot.sdk.options, core::Json::parse(R"({"control_rate_hz": 50, "simulated": true})"));
    EXPECT_EQ(deployment->pilot.robot_skill_directory, (inst / "pilot/skills").string());
    EXPECT_EQ(deployment->ability_framework.endpoint, "http://127.0.0.1:9400");
    const std::string af = ReadFile(inst / "ability-framework/config.yaml");
    EXPECT_THAT(af, HasSubstr("listen:\n  host: \"0.0.0.0\"\n  port: 9400\n"));
    EXPECT_THAT(af, HasSubstr("model_registry: \"" + (inst / "model-registry.json").string() + "\""));
    EXPECT_THAT(af, HasSubstr("state_path: \"" + (inst / "pilot/robot-state.sqlite").string() + "\""));
  }
}

TEST(RenderTest, RefusesAFolderThatIsNotEmptyAndAFile) {
  TempDir dir;
  core::FakeClock clock;
  const std::string doc = WriteDocument(dir.Path() / "i.yaml", FixtureConfig());
  WriteFile(dir.Path() / "used" / "note.txt", "keep");
  WriteFile(dir.Path() / "file", "plain");
  // Taken once, before the three refused calls, so the comparison at the end covers all of them.
  const auto before = Snapshot(dir.Path());

  // The trailing "/./" checks that the path is normalized before it is reported: the message names
  // plain "used".
  auto used = Render(doc, dir.At("used/./"), clock);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "实例目录必须为空，拒绝覆盖: " + dir.At("used"));
  auto file = Render(doc, dir.At("file"), clock);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "实例路径不是目录: " + dir.At("file"));
  // Below a regular file the lookup fails with "Not a directory" rather than "No such file or
  // directory". Render must report that and not take the path for a new one it may create.
  auto under_file = Render(doc, dir.At("file/inst"), clock);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "stat " + dir.At("file/inst") + ": Not a directory");
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(RenderTest, DocumentAndBundleFailuresComeFirst) {
  TempDir dir;
  core::FakeClock clock;
  robotinstance::Config other_model = FixtureConfig();
  // The bundle is for model "arm", so the document is readable but does not fit its bundle.
  other_model.body.robot.model = "leg";
  auto unsupported = Render(WriteDocument(dir.Path() / "leg.yaml", other_model), dir.At("inst"), clock);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "bundle Robot 型号为 arm，实例请求 leg");

  robotinstance::Config no_bundle = FixtureConfig();
  no_bundle.body.bundle = dir.At("nowhere");
  auto missing = Render(WriteDocument(dir.Path() / "nb.yaml", no_bundle), dir.At("inst"), clock);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr(dir.At("nowhere/bundle.yaml")));

  auto no_document = Render(dir.At("none.yaml"), dir.At("inst"), clock);
  ASSERT_FALSE(no_document);
  // All three failed calls name the same target, so one check shows that none of them got as far
  // as creating it.
  EXPECT_FALSE(fs::exists(dir.Path() / "inst"));
}

TEST(RenderTest, TheModelRegistryIsOptionalAndCopiedBeforeTheTemplates) {
  TempDir dir;
  core::FakeClock clock;
  // The brackets make an empty path visible: without a registry the template yields "registry=[]"
  // and not an error about a missing field.
  WriteTemplateBundle(dir.Path() / "plain", "registry=[{{.ModelRegistryPath}}]\n");
  ASSERT_TRUE(Render(WriteDocument(dir.Path() / "p.yaml", ConfigFor(dir.Path() / "plain")), dir.At("p"), clock));
  EXPECT_EQ(ReadFile(dir.Path() / "p/robot-deployment.yaml"), "registry=[]\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "p/model-registry.json"));

  // The copy is made even though the template then fails.
  WriteTemplateBundle(dir.Path() / "reg", "{{.Nope}}", nullptr, "{\"models\": []}\n");
  auto failed = Render(WriteDocument(dir.Path() / "r.yaml", ConfigFor(dir.Path() / "reg")), dir.At("r"), clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadFile(dir.Path() / "r/model-registry.json"), "{\"models\": []}\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "r/robot-deployment.yaml"));
  // The document copy and the state come after the templates, so a template failure leaves
  // neither. The registry copy stays because Render does not undo its work, and since the folder
  // is then no longer empty, a second Render into it would be refused.
  EXPECT_FALSE(fs::exists(dir.Path() / "r/instance.yaml"));
  EXPECT_FALSE(fs::exists(dir.Path() / "r/run/state.json"));
}

// One template text with its outcome; ok decides whether expected is the file's content or the
// error message. The template lies in a temporary folder whose path is known only at run time,
// hence the marker in the error texts.
struct TemplateCase {
  const char* name;
  const char* text;
  bool ok;
  std::string expected;  // the rendered file, or the error ("@TEMPLATE@" standing for the template's path)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class RenderTemplateTableTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(RenderTemplateTableTest, RendersTheDeploymentTemplate) {
  const TemplateCase& c = GetParam();
  TempDir dir;
  core::FakeClock clock;
  const fs::path bundle = dir.Path() / "bundle";
  // The defaults {"a": 1, "b": 2} meet the document's {"b": 3} below. The merge keeps a, lets the
  // document win on b, and gives {"a":1,"b":3}; the document's own options stay {"b": 3}.
  WriteTemplateBundle(bundle, c.text, core::Json::parse(R"({"a": 1, "b": 2})"));
  robotinstance::Config config = ConfigFor(bundle);
  config.body.robot.options = core::Json::parse(R"({"b": 3})");
  config.body.ability_framework.listen_address = "0.0.0.0";
  const std::string doc = WriteDocument(dir.Path() / "i.yaml", config);

  auto rendered = Render(doc, dir.At("inst"), clock);
  const fs::path target = dir.Path() / "inst" / "robot-deployment.yaml";
  if (c.ok) {
    ASSERT_TRUE(rendered) << rendered.error().Message();
    EXPECT_EQ(ReadFile(target), c.expected);
    return;
  }
  ASSERT_FALSE(rendered);
  std::string expected = c.expected;
  // 10 is the length of the marker. An error case without the marker would make find return npos
  // and replace throw std::out_of_range, so a new error case has to contain it.
  expected.replace(expected.find("@TEMPLATE@"), 10, (bundle / "templates/robot-deployment.yaml.tmpl").string());
  EXPECT_EQ(rendered.error().Message(), expected);
  // The output must not exist even in part, including for MissingField, where the text "ok"
  // precedes the failing action.
  EXPECT_FALSE(fs::exists(target));
}

// Parse and execution failures carry different prefixes. UnknownFunction and UnclosedAction fail
// while parsing, so their unknown fields .Name and .X are not what gets reported. MissingField
// puts its action on the second line to show that the error counts lines. The lambda supplies the
// test names, which must be unique and made only of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTemplateTableTest,
    ::testing::Values(
        TemplateCase{"MergedOptions", "{{json .SDKOptions}}", true, R"({"a":1,"b":3})"},
        TemplateCase{"DocumentFields", "{{.Instance.Spec.Robot.ID}} {{.Instance.Spec.Pilot.ID}} {{.Instance.Kind}}",
                     true, "arm-1 pilot-arm-1 RobotInstance"},
        TemplateCase{"Endpoint", "{{.AFHost}}:{{.AFPort}}", true, "0.0.0.0:9400"},
        TemplateCase{"Quote", R"({{quote "a\"b\n"}})", true, R"("a\"b\n")"},
        TemplateCase{"OptionsOfTheDocument", "{{range $k, $v := .Instance.Spec.Robot.Options}}{{$k}}={{$v}}{{end}}",
                     true, "b=3"},
        TemplateCase{"MissingOption", "{{.SDKOptions.zzz}}", false,
                     "render 模板 @TEMPLATE@: robot-deployment.yaml.tmpl:1: <.SDKOptions.zzz>: map 中没有键 \"zzz\""},
        TemplateCase{"MissingField", "ok\n{{.Instance.Nope}}", false,
                     "render 模板 @TEMPLATE@: robot-deployment.yaml.tmpl:2: <.Instance.Nope>: 没有字段 Nope"},
        TemplateCase{"UnknownFunction", "{{printf \"%s\" .Name}}", false,
                     "解析模板 @TEMPLATE@: robot-deployment.yaml.tmpl:1: 未定义的函数 \"printf\""},
        TemplateCase{"UnclosedAction", "{{.X", false, "解析模板 @TEMPLATE@: robot-deployment.yaml.tmpl:1: 动作未闭合"}),
    [](const ::testing::TestParamInfo<TemplateCase>& info) { return std::string(info.param.name); });

TEST(RenderTemplateTest, JsonOfTheDocumentIsItsOwnJsonForm) {
  TempDir dir;
  core::FakeClock clock;
  WriteTemplateBundle(dir.Path() / "bundle", "{{json .Instance}}");
  robotinstance::Config config = ConfigFor(dir.Path() / "bundle");
  config.body.robot.tools = {{"gripper", "left", "parallel", "tool0", "j7", 0.08, 20, 40.5}};
  // Covers nesting, a mixed array, keys out of alphabetical order, and angle brackets, which some
  // JSON writers escape.
  config.body.robot.options = core::Json::parse(R"({"z": [1, "<x>"], "a": {"k": true}})");
  const std::string doc = WriteDocument(dir.Path() / "i.yaml", config);
  ASSERT_TRUE(Render(doc, dir.At("inst"), clock));
  auto loaded = robotinstance::LoadConfig(doc);
  ASSERT_TRUE(loaded);
  // The expected text comes from the same marshaller, so this pins that the template's json
  // function agrees with ToJson on the loaded document, not one particular spelling of the output.
  EXPECT_EQ(ReadFile(dir.Path() / "inst/robot-deployment.yaml"), core::Marshal(robotinstance::ToJson(*loaded)));
}

TEST(RenderTemplateTest, AFileThatHoldsTheAccessTokenIsPrivate) {
  TempDir dir;
  core::FakeClock clock;
  WriteTemplateBundle(dir.Path() / "bundle", "token: {{quote .Instance.Spec.TalveronServer.AccessToken}}\n");
  const std::string doc = WriteDocument(dir.Path() / "i.yaml", ConfigFor(dir.Path() / "bundle"));
  auto state = Render(doc, dir.At("inst"), clock);
  ASSERT_TRUE(state) << state.error().Message();
  const fs::path inst = dir.Path() / "inst";
  EXPECT_EQ(ReadFile(inst / "robot-deployment.yaml"), "token: \"pilot_secret\"\n");
  EXPECT_EQ(Mode(inst / "robot-deployment.yaml"), 0600u);
  // The mode is chosen file by file: this template prints only the instance name, so its output
  // keeps the ordinary mode although its neighbour is private.
  EXPECT_EQ(Mode(inst / "ability-framework/config.yaml"), 0640u);
  // The state and the bundle record are group-readable files, so the token must not reach them.
  EXPECT_THAT(core::Marshal(robotinstance::ToJson(*state)), Not(HasSubstr("pilot_secret")));
  EXPECT_THAT(ReadFile(inst / "run/state.json"), Not(HasSubstr("pilot_secret")));
  EXPECT_THAT(ReadFile(inst / "run/bundle.json"), Not(HasSubstr("pilot_secret")));
}

TEST(ParseHTTPEndpointTest, NeedsAnHTTPURLWithAPort) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: parses
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9400", nullptr, "9400"},
      {"https://[::1]:8443/base", nullptr, "8443"},
      {"http://robot.local:09400", nullptr, "09400"},
      {"http://[::1]", "AbilityFramework endpoint 必须包含端口: http://[::1]", nullptr},
      {"http://robot.local", "AbilityFramework endpoint 必须包含端口: http://robot.local", nullptr},
      {"http://robot.local:", "AbilityFramework endpoint 必须包含端口: http://robot.local:", nullptr},
      {"HTTP://robot.local:1", "HTTP endpoint 无效: HTTP://robot.local:1", nullptr},
      {"ws://robot.local:1", "HTTP endpoint 无效: ws://robot.local:1", nullptr},
      {"http://:80", "HTTP endpoint 无效: http://:80", nullptr},
      {"robot.local:80", "HTTP endpoint 无效: robot.local:80", nullptr},
      {"http://a b:80", "HTTP endpoint 无效: http://a b:80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseHTTPEndpoint(c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->port, c.port);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
}

TEST(CopyFileTest, CopiesTheBytesWithTheModeIntoAFolderItCreates) {
  TempDir dir;
  std::string bytes(200000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, zero
  // included; index 37, for example, gives 259, which wraps to 3. A copy that treated the data as
  // text would be caught.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteFile(dir.Path() / "src.bin", bytes);
  ASSERT_TRUE(CopyFile(dir.At("src.bin"), dir.At("a/b/dst.bin"), 0640));
  EXPECT_EQ(ReadFile(dir.Path() / "a/b/dst.bin"), bytes);
  EXPECT_EQ(Mode(dir.Path() / "a/b/dst.bin"), 0640u);
  EXPECT_EQ(Mode(dir.Path() / "a/b"), 0750u);

  WriteFile(dir.Path() / "short", "x");
  // The target now exists, is longer and has another mode. The one-byte result shows that it is
  // truncated, and 0600 shows that the mode is set explicitly, since the mode given to open counts
  // only when a file is created.
  ASSERT_TRUE(CopyFile(dir.At("short"), dir.At("a/b/dst.bin"), 0600));
  EXPECT_EQ(ReadFile(dir.Path() / "a/b/dst.bin"), "x");
  EXPECT_EQ(Mode(dir.Path() / "a/b/dst.bin"), 0600u);

  auto missing = CopyFile(dir.At("none"), dir.At("c/dst"), 0640);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.At("none") + ": No such file or directory");
  // The source is opened before the target's folder is made, so a missing source leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(dir.Path() / "c"));
}

// A rendered instance directory <dir>/inst of the fixture bundle whose
// state says status.
class RefreshTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on a
  // completely rendered directory.
  void SetUp() override {
    const std::string doc = WriteDocument(dir_.Path() / "i.yaml", FixtureConfig());
    ASSERT_TRUE(Render(doc, inst_.string(), clock_));
    // Render does not make this file; it stands for the other files in the directory that a
    // refresh has to leave alone.
    robotinstance::WriteFile(inst_ / "connection.yaml", "credential: kept\n");
  }

  // Rewrites the stored state directly, without going through a supervisor. Revision 7 differs
  // from the 1 that Render writes, so a refresh that replaced the state with a fresh one would be
  // noticed.
  void SetStatus(std::string_view status) {
    auto state = robotinstance::ReadState(inst_.string());
    ASSERT_TRUE(state);
    state->status = std::string(status);
    state->revision = 7;
    robotinstance::WriteStateFile(inst_, *state);
  }

  // Must stay declared before inst_, whose initializer reads it; members are initialized in
  // declaration order.
  TempDir dir_;
  fs::path inst_ = dir_.Path() / "inst";
  core::FakeClock clock_{kRenderTime};
};

TEST_F(RefreshTest, ReplacesTheConfigurationOfAStoppedInstance) {
  SetStatus("stopped");
  const std::string state_before = ReadFile(inst_ / "run/state.json");
  WriteTemplateBundle(dir_.Path() / "next", "display {{.Instance.Spec.Robot.DisplayName}} in {{.InstanceDirectory}}\n");
  robotinstance::Config next = ConfigFor(dir_.Path() / "next");
  next.body.robot.display_name = "Arm Two";
  // Moved on from the time of the first render, so the new rendered_at can be told from the old
  // one.
  clock_.Set(*core::Time::ParseRFC3339("2026-03-02T09:00:00Z"));

  ASSERT_TRUE(RefreshRenderedConfiguration(inst_.string(), next, clock_));
  EXPECT_EQ(ReadFile(inst_ / "run/state.json"), state_before);
  EXPECT_EQ(ReadFile(inst_ / "connection.yaml"), "credential: kept\n");
  // Templates see the instance directory, not the scratch folder they were rendered in.
  EXPECT_EQ(ReadFile(inst_ / "robot-deployment.yaml"), "display Arm Two in " + inst_.string() + "\n");
  EXPECT_EQ(ReadFile(inst_ / "ability-framework/config.yaml"), "af inst-1\n");
  auto document = robotinstance::DecodeConfig(ReadFile(inst_ / "instance.yaml"));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->body.robot.display_name, "Arm Two");
  EXPECT_EQ(Mode(inst_ / "instance.yaml"), 0600u);
  EXPECT_EQ(Mode(inst_ / "robot-deployment.yaml"), 0640u);
  auto bundle = robotinstance::ReadRenderedBundle(inst_.string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundle_root, (dir_.Path() / "next").string());
  EXPECT_EQ(bundle->rendered_at.FormatRFC3339Nano(), "2026-03-02T09:00:00Z");
  // The new bundle names no model registry: the old copy goes.
  EXPECT_FALSE(fs::exists(inst_ / "model-registry.json"));
  EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());

  // A refresh whose render holds the token keeps that file private.
  WriteTemplateBundle(dir_.Path() / "secret", "{{.Instance.Spec.TalveronServer.AccessToken}}", nullptr, "{}");
  // Runs on the result of the first refresh, so the deployment file goes from 0640 to 0600: the
  // replacement takes the mode of the newly rendered file, not that of the file it replaces.
  ASSERT_TRUE(RefreshRenderedConfiguration(inst_.string(), ConfigFor(dir_.Path() / "secret"), clock_));
  EXPECT_EQ(Mode(inst_ / "robot-deployment.yaml"), 0600u);
  // The previous refresh removed the registry; it returns because this bundle names one again.
  EXPECT_EQ(ReadFile(inst_ / "model-registry.json"), "{}");
  EXPECT_EQ(ReadFile(inst_ / "run/state.json"), state_before);
  EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());
}

TEST_F(RefreshTest, RefusesASupervisedOrLockedInstanceAndChangesNothing) {
  for (const char* status : {"starting", "running", "stopping"}) {
    SetStatus(status);
    // Taken after SetStatus, which itself rewrites run/state.json.
    const auto before = Snapshot(inst_);
    auto refused = RefreshRenderedConfiguration(inst_.string(), FixtureConfig(), clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), std::string("实例当前状态为 ") + status + "，拒绝刷新运行中的配置");
    EXPECT_EQ(Snapshot(inst_), before);
    EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());
  }

  // This status does not block a refresh, so only the lock can cause the next refusal.
  SetStatus("interrupted");
  // The lock is held by the test's own process, so this relies on two acquisitions conflicting
  // even within one process.
  auto held = InstanceLock::Acquire(inst_.string());
  ASSERT_TRUE(held) << held.error().Message();
  const auto before = Snapshot(inst_);
  auto locked = RefreshRenderedConfiguration(inst_.string(), FixtureConfig(), clock_);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "实例已由另一个 talveron-robot-instance 进程管理");
  // The message is worded for the user, yet the lock's own error must remain recognizable through
  // core::Is for callers that test for it.
  EXPECT_TRUE(core::Is(locked.error(), ports::filelock::ErrBusy));
  EXPECT_EQ(Snapshot(inst_), before);
  EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());

  ASSERT_TRUE(held->Release());
  // The same call succeeds once the lock is released, which shows that the lock alone had stopped
  // it.
  EXPECT_TRUE(RefreshRenderedConfiguration(inst_.string(), FixtureConfig(), clock_));
}

TEST_F(RefreshTest, AFailedRenderLeavesTheInstanceAsItWas) {
  // The state is still "rendered" from SetUp, so the refresh is admitted and gets as far as
  // rendering.
  const auto before = Snapshot(inst_);
  WriteTemplateBundle(dir_.Path() / "broken", "{{.Instance.Nope}}");
  auto failed = RefreshRenderedConfiguration(inst_.string(), ConfigFor(dir_.Path() / "broken"), clock_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              StartsWith("render 模板 " + (dir_.Path() / "broken/templates/robot-deployment.yaml.tmpl").string()));
  EXPECT_EQ(Snapshot(inst_), before);
  EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());

  robotinstance::Config invalid = FixtureConfig();
  // Fails on the mismatch with the bundle's model, a different point from the template error
  // above, and must clean up just the same.
  invalid.body.robot.model = "leg";
  ASSERT_FALSE(RefreshRenderedConfiguration(inst_.string(), invalid, clock_));
  EXPECT_EQ(Snapshot(inst_), before);
  EXPECT_THAT(ScratchLeft(dir_.Path()), ::testing::IsEmpty());

  // The state is read before the lock is taken: the error names run/state.json, whereas trying the
  // lock first would have named run/instance.lock.
  auto never_rendered = RefreshRenderedConfiguration(dir_.At("other"), FixtureConfig(), clock_);
  ASSERT_FALSE(never_rendered);
  EXPECT_EQ(never_rendered.error().Message(),
            "open " + dir_.At("other/run/state.json") + ": No such file or directory");
}

TEST(RefreshScratchTest, HoldsTheDocumentPrivatelyAndRemovesEverything) {
  TempDir dir;
  // Declared outside the block so that the paths are still known after the scratch object is
  // destroyed.
  std::string document, folder;
  {
    RefreshScratch scratch;
    ASSERT_TRUE(scratch.Create(dir.Path().string(), "accessToken: s\n"));
    document = scratch.Document();
    folder = scratch.Folder();
    // Spelled out instead of using kRefreshScratchPrefix, so that a change of the constant is
    // noticed here.
    EXPECT_THAT(fs::path(document).filename().string(), StartsWith(".robot-instance-refresh-"));
    EXPECT_THAT(document, ::testing::EndsWith(".yaml"));
    EXPECT_THAT(fs::path(folder).filename().string(), StartsWith(".robot-instance-refresh-"));
    EXPECT_EQ(fs::path(document).parent_path(), dir.Path());
    EXPECT_EQ(ReadFile(document), "accessToken: s\n");
    EXPECT_EQ(Mode(document), 0600u);
    EXPECT_EQ(Mode(folder), 0700u);
    // Fills the folder with a nested file, so the destructor has to remove a whole tree and not
    // just an empty folder.
    WriteFile(fs::path(folder) / "run" / "state.json", "{}");
  }
  EXPECT_FALSE(fs::exists(document));
  EXPECT_FALSE(fs::exists(folder));

  // Create does not make a missing parent folder. The object is then destroyed with nothing
  // created, which its destructor has to cope with.
  RefreshScratch failed;
  auto missing = failed.Create(dir.At("none"), "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("open " + dir.At("none/.robot-instance-refresh-")));
}

TEST(InstanceLockTest, AdmitsOneHolderAtATime) {
  TempDir dir;
  // Acquire creates the lock file but not its folder, as the last case of this test shows.
  fs::create_directories(dir.Path() / "run");
  auto first = InstanceLock::Acquire(dir.Path().string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(fs::exists(InstanceLockPath(dir.Path().string())));
  auto second = InstanceLock::Acquire(dir.Path().string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "实例已由另一个 talveron-robot-instance 进程管理");
  {
    // Moving hands the lock over without releasing it, so another attempt is still refused while
    // the new owner lives.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::Acquire(dir.Path().string()));
  }
  // The lock ended with the inner block although first still exists, so the moved-from object
  // holds nothing. The lock taken here is a temporary and is given up at the end of the statement.
  EXPECT_TRUE(InstanceLock::Acquire(dir.Path().string()));

  auto no_run = InstanceLock::Acquire(dir.At("other"));
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error().Message(), "open " + dir.At("other/run/instance.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace talveron::robotlauncher
