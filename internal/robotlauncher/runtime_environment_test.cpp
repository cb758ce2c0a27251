/*
 * Checks the environment lists entry by entry: replacement by exact name, the order and content of
 * the instance's settings, the PATH rules, and which variables are dropped. Most tests work on
 * literal lists and compare the returned list, with configuration and manifest taken from shared
 * fixtures in which one field is varied. The last test works on a real temporary folder, because
 * the function it calls creates folders.
 */
#include "internal/robotlauncher/runtime_environment.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotlauncher::runtime_environment_test {
namespace {

namespace fs = std::filesystem;
using robotinstance::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

using Env = std::vector<std::string>;

TEST(SetEnvironmentTest, ReplacesEveryEntryOfTheExactNameAndKeepsItsInput) {
  // The input holds a duplicate (A twice), a longer name with the same start (AB), a name
  // differing only in case (Path) and a bare name without '=' (PATH). Only the two A entries may
  // go in the first call.
  const Env before = {"A=1", "Path=/x", "B=2", "A=3", "AB=4", "PATH"};
  const Env after = SetEnvironment(before, "A", "new");
  EXPECT_THAT(after, ElementsAre("Path=/x", "B=2", "AB=4", "PATH", "A=new"));
  EXPECT_THAT(before, ElementsAre("A=1", "Path=/x", "B=2", "A=3", "AB=4", "PATH"));
  // Names are case-sensitive here: Path is another variable than PATH.
  EXPECT_THAT(SetEnvironment(before, "PATH", "/bin"), ElementsAre("A=1", "Path=/x", "B=2", "A=3", "AB=4", "PATH=/bin"));
  // An empty value still yields an entry: the variable is set to nothing, not removed.
  EXPECT_THAT(SetEnvironment({}, "EMPTY", ""), ElementsAre("EMPTY="));
}

// An empty sdk_endpoint stands for a document without one, which makes RuntimeEnvironment skip
// that variable.
robotinstance::Config Document(std::string sdk_endpoint) {
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.robot.sdk_endpoint = std::move(sdk_endpoint);
  return config;
}

// Only whether model_registry is empty matters to RuntimeEnvironment; its text does not reach the
// result, which names a fixed file in the instance folder.
robotinstance::Manifest Bundle(std::string model_registry) {
  robotinstance::Manifest manifest = robotinstance::TestManifest();
  manifest.body.templates.model_registry = std::move(model_registry);
  return manifest;
}

TEST(RuntimeEnvironmentTest, SetsTheInstancesVariablesInOrderOverTheOwnEnvironment) {
  // PYTHONPATH, PATH and TALVERON_ROBOT_CONFIG are inherited with other values to show that they
  // are replaced, not doubled. HOME is set by nothing here and so keeps its place at the front.
  const Env own = {"HOME=/home/op", "PYTHONPATH=/site", "PATH=/usr/bin:/bin", "TALVERON_ROBOT_CONFIG=/old"};
  const Env env = RuntimeEnvironment(own, "/srv/D", "/b/python/bin/python3", Document("http://127.0.0.1:7000"),
                                     Bundle("models/registry.json"));
  // ElementsAre compares the full list in order, so adding, removing or moving a setting in
  // RuntimeEnvironment means changing this list too. PATH comes last because it is taken out and
  // appended again.
  EXPECT_THAT(env, ElementsAre("HOME=/home/op", "TALVERON_ROBOT_CONFIG=/srv/D/robot-deployment.yaml",
                               "TALVERON_ABILITY_EXECUTION_ROOT=/srv/D/executions",
                               "TALVERON_ABILITY_ARTIFACT_ROOT=/srv/D/ability-framework/artifact-exchange",
                               "TALVERON_ABILITY_PYTHON=/b/python/bin/python3",
                               "TALVERON_PILOT_STOP_REPORT=/srv/D/pilot/stop-result.json", "PYTHONDONTWRITEBYTECODE=1",
                               "PYTHONPATH=", "PYTHONNOUSERSITE=1", "PYTHONPYCACHEPREFIX=/srv/D/pilot/python-cache",
                               "TALVERON_ROBOT_SDK_ENDPOINT=http://127.0.0.1:7000",
                               "MODEL_REGISTRY_PATH=/srv/D/model-registry.json", "PATH=/b/python/bin:/usr/bin:/bin"));
}

TEST(RuntimeEnvironmentTest, OptionalVariablesAndPathRules) {
  // Entries in present must all occur in the result and those in absent must not; other entries
  // are allowed.
  struct Case {
    const char* name;
    Env own;
    std::string python;
    Env present;
    Env absent;
  };
  const std::vector<Case> cases = {
      {"no sdk endpoint or model registry", {"PATH=/bin"}, "/b/py/python3", {"PATH=/b/py:/bin"}, {}},
      {"a relative python leaves PATH alone", {"PATH=/bin"}, "py/python3", {"PATH=/bin"}, {}},
      {"no PATH of its own: the python folder alone", {}, "/b/py/python3", {"PATH=/b/py"}, {}},
      {"an empty PATH adds no working folder", {"PATH="}, "/b/py/python3", {"PATH=/b/py"}, {"PATH=/b/py:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Document and registry are empty in every case, so the loop below can demand that neither
    // optional variable appears.
    const Env env = RuntimeEnvironment(c.own, "/srv/D", c.python, Document(""), Bundle(""));
    EXPECT_THAT(env, IsSupersetOf(c.present));
    for (const auto& entry : c.absent) EXPECT_THAT(env, Not(Contains(entry)));
    for (const auto& entry : env) {
      EXPECT_FALSE(entry.starts_with("TALVERON_ROBOT_SDK_ENDPOINT=")) << entry;
      EXPECT_FALSE(entry.starts_with("MODEL_REGISTRY_PATH=")) << entry;
    }
  }
}

// The server starts the launcher with its whole environment; the children
// (outside code among them) never see the server's secrets, nor the
// operator's join code, nor a pilot credential the launcher itself was
// given.
TEST(RuntimeEnvironmentTest, DropsTheServersSecrets) {
  // Near misses are mixed in on purpose: the two _HINT names and TALVERON_LLM_API_BASE begin like
  // withheld names but must survive. The key prefix with nothing after it must be dropped.
  const Env own = {
      "TALVERON_LLM_API_KEY_OPENAI=sk-1",      "TALVERON_LLM_API_KEY_=x",    "TALVERON_ADMIN_PASSWORD=pw",
      "TALVERON_ADMIN_PASSWORD_HINT=kept",     "TALVERON_LLM_API_BASE=kept", "KEEP=1",
      "TALVERON_PILOT_ACCESS_TOKEN=pilot_abc", "TALVERON_JOIN_CODE=123456",  "TALVERON_JOIN_CODE_HINT=kept"};
  const Env env = RuntimeEnvironment(own, "/srv/D", "/b/py/python3", Document(""), Bundle(""));
  EXPECT_THAT(env, IsSupersetOf({"TALVERON_ADMIN_PASSWORD_HINT=kept", "TALVERON_LLM_API_BASE=kept", "KEEP=1",
                                 "TALVERON_JOIN_CODE_HINT=kept"}));
  for (const auto& entry : env) {
    // This check leaves out '=' to catch every name with the prefix. The next three include it, or
    // the kept _HINT entries would trip them.
    EXPECT_FALSE(entry.starts_with("TALVERON_LLM_API_KEY_")) << entry;
    EXPECT_FALSE(entry.starts_with("TALVERON_ADMIN_PASSWORD=")) << entry;
    EXPECT_FALSE(entry.starts_with("TALVERON_PILOT_ACCESS_TOKEN=")) << entry;
    EXPECT_FALSE(entry.starts_with("TALVERON_JOIN_CODE=")) << entry;
  }
  EXPECT_TRUE(WithheldFromChildren("TALVERON_LLM_API_KEY_X"));
  EXPECT_TRUE(WithheldFromChildren("TALVERON_JOIN_CODE"));
  // The comparison is exact, so a lower-case spelling is a different variable.
  EXPECT_FALSE(WithheldFromChildren("talveron_admin_password"));
}

TEST(AbilityFrameworkEnvironmentTest, AddsItsOwnTemporaryFolder) {
  TempDir dir;
  const std::string instance = dir.At("D");
  // The inherited TMPDIR has to disappear from its first place and come back after A with the new
  // folder.
  auto env = AbilityFrameworkEnvironment(instance, {"TMPDIR=/tmp", "A=1"});
  ASSERT_TRUE(env) << env.error().Message();
  const std::string temp = instance + "/ability-framework/tmp";
  EXPECT_THAT(*env, ElementsAre("A=1", "TMPDIR=" + temp, "TMP=" + temp, "TEMP=" + temp));
  struct stat info{};
  ASSERT_EQ(::stat(temp.c_str(), &info), 0);
  // The mask keeps the permission and special bits and drops the file type that st_mode also
  // carries.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  // The instance folder is a parent of the temporary one; its mode shows that parents get 0750 as
  // well.
  ASSERT_EQ(::stat(instance.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  // A regular file stands where the instance folder should be, so no folder can be made beneath it
  // and the call must return the error.
  robotinstance::WriteFile(dir.Path() / "F", "a file");
  auto blocked = AbilityFrameworkEnvironment(dir.At("F"), {});
  EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace talveron::robotlauncher::runtime_environment_test
