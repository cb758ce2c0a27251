// Preparing skill environments: the commands with and without uv, the
// marker, hashed environment folders, failures, the preparation lock, and
// one real environment made offline by Python's own venv and pip.
#include "internal/pilot/skills/venv_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/pilot/skills/environment_lock.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/ports/filelock/filelock.h"
#include "internal/ports/process/process.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::pilot::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// The arguments of every call a log of JSON lines records.
std::vector<Args> LoggedCalls(const fs::path& log) {
  std::vector<Args> calls;
  std::istringstream lines(ReadTestFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto parsed = core::Parse(line);
    // A line that does not parse fails the running test but is left out, so the list can be
    // shorter than the log.
    EXPECT_TRUE(parsed) << line;
    if (parsed) calls.push_back((*parsed)["args"].get<Args>());
  }
  return calls;
}

// ASSERT_TRUE returns only from this helper: a failed set marks the test as failed, yet the caller
// runs on.
void SetEnv(const char* name, const std::string& value) { ASSERT_TRUE(core::env::Set(name, value)); }

// Gives each test its own temporary folder with a valid skill "pick" 1.0.0, a wheel path and a log
// that the fake uv writes to. The paths below all derive from root_. The environment variables
// belong to the whole process, so TearDown clears them lest one test's failure setting reach the
// next.
class VenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSkillFiles(skill_dir(), ValidSkillFiles("pick", "1.0.0"));
    auto def = LoadSkillDefinition(skill_dir().string());
    ASSERT_TRUE(def) << def.error().Message();
    def_ = *def;
    // Plain text is enough here because the fake uv tests only look at the path; the test with
    // real pip swaps in a proper wheel.
    skillarchive::WriteTestFile(sdk(), "wheel");
    SetEnv("FAKE_UV_LOG", log().string());
    SetEnv(kSkillUVVariable, FAKE_UV_BIN);
    (void)core::env::Unset(kSkillEnvironmentRootVariable);  // not set is the aim
  }
  void TearDown() override {
    for (const char* name :
         {"FAKE_UV_LOG", "FAKE_UV_FAIL", "FAKE_UV_FAIL_OUTPUT", kSkillUVVariable, kSkillEnvironmentRootVariable}) {
      (void)core::env::Unset(name);  // the next test sets what it needs
    }
  }

  fs::path skill_dir() const { return root_.path() / "skill"; }
  fs::path base() const { return root_.path() / "environments"; }
  fs::path sdk() const { return root_.path() / "sdk/talveron_robot_skill_sdk-1.0-py3-none-any.whl"; }
  fs::path log() const { return root_.path() / "uv.log"; }
  // The plain layout, base/name/version, which holds only while the environment root variable is
  // unset.
  fs::path env() const { return base() / "pick/1.0.0"; }

  // The uv path is taken from the process environment at this moment, so a test must set or unset
  // its variables before it calls this.
  VenvSkillInstaller Installer(const std::string& wheelhouse = "") const {
    return VenvSkillInstaller::FromEnvironment(base().string(), "/usr/bin/python3", sdk().string(), wheelhouse);
  }

  // Waits without a deadline; a test that needs one calls the installer's own Prepare with its
  // context.
  core::Result<PreparedSkillEnvironment> Prepare(const VenvSkillInstaller& installer) const {
    return installer.Prepare(core::Context::Background(), def_);
  }

  TestFolder root_;
  SkillDefinition def_;
};

TEST_F(VenvTest, WithUVThreeCallsMakeTheEnvironmentOnce) {
  const VenvSkillInstaller installer = Installer();
  EXPECT_EQ(installer.uv_executable, FAKE_UV_BIN);
  auto prepared = Prepare(installer);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->python_executable, env().string() + "/bin/python");
  EXPECT_THAT(prepared->python_paths, IsEmpty());
  const std::string python = env().string() + "/bin/python";
  // The order matters: the environment has to exist before anything is installed into it. Both
  // installs name the environment's own python, so the packages land there and not in
  // /usr/bin/python3.
  EXPECT_THAT(LoggedCalls(log()), ElementsAre(Args{"--no-config", "venv", "--allow-existing", "--system-site-packages",
                                                   "--python", "/usr/bin/python3", env().string()},
                                              Args{"--no-config", "pip", "install", "--python", python, sdk().string()},
                                              Args{"--no-config", "pip", "install", "--python", python, "-r",
                                                   (skill_dir() / "requirements.lock").string()}));
  EXPECT_EQ(ReadTestFile(env() / kReadyMarker), "pick@1.0.0\n");
  EXPECT_TRUE(fs::is_regular_file(prepared->python_executable));

  // The marker from the first run makes the second return the same interpreter without calling uv,
  // so the log stays at three calls.
  auto again = Prepare(installer);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->python_executable, prepared->python_executable);
  EXPECT_EQ(LoggedCalls(log()).size(), 3u);
}

TEST_F(VenvTest, AWheelhouseKeepsBothInstallsOffTheIndex) {
  const fs::path wheels = root_.path() / "wheels";
  fs::create_directories(wheels);
  ASSERT_TRUE(Prepare(Installer(wheels.string())));
  const auto calls = LoggedCalls(log());
  ASSERT_EQ(calls.size(), 3u);
  const std::string python = env().string() + "/bin/python";
  // calls[0] made the environment and needs no package source. Both installs after it must carry
  // --no-index as well as --find-links, since --find-links alone would only add the folder to the
  // index as a source.
  EXPECT_EQ(calls[1], (Args{"--no-config", "pip", "install", "--python", python, "--no-index", "--find-links",
                            wheels.string(), sdk().string()}));
  EXPECT_EQ(calls[2], (Args{"--no-config", "pip", "install", "--python", python, "--no-index", "--find-links",
                            wheels.string(), "-r", (skill_dir() / "requirements.lock").string()}));
}

TEST_F(VenvTest, AFailedStepLeavesNoMarkerAndTheNextCallStartsOver) {
  // The value names the step at which the fake uv fails; the variable below sets the text it
  // prints.
  SetEnv("FAKE_UV_FAIL", "pip-install");
  SetEnv("FAKE_UV_FAIL_OUTPUT", "no matching distribution for numpy");
  auto failed = Prepare(Installer());
  ASSERT_FALSE(failed);
  // The message joins the step, the exit status and the program's output, so the cause can be read
  // without a separate log.
  EXPECT_EQ(failed.error().Message(),
            "install skill dependencies with bundled uv: exit status 2: no matching distribution for numpy");
  // The exit state must stay reachable through the wrapping, not just appear in the text.
  EXPECT_TRUE(failed.error().As<ports::process::ExitState>() != nullptr);
  // A marker here would make the next call accept an environment that lacks its packages.
  EXPECT_FALSE(fs::exists(env() / kReadyMarker));

  SetEnv("FAKE_UV_FAIL", "venv");
  SetEnv("FAKE_UV_FAIL_OUTPUT", "python not found");
  auto create_failed = Prepare(Installer());
  ASSERT_FALSE(create_failed);
  EXPECT_EQ(create_failed.error().Message(), "create skill venv with bundled uv: exit status 2: python not found");

  (void)core::env::Unset("FAKE_UV_FAIL");  // the third call succeeds
  ASSERT_TRUE(Prepare(Installer()));
  const auto calls = LoggedCalls(log());
  // The first run logs venv and the failed install (0 and 1), the second only the failed venv (2),
  // the third all three steps (3 to 5). That makes six, with venv at 0, 2 and 3: each run starts
  // again from the first step.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0][1], "venv");
  EXPECT_EQ(calls[2][1], "venv");
  EXPECT_EQ(calls[3][1], "venv");
}

TEST_F(VenvTest, TheLockFileIsCheckedEvenForAReadyEnvironment) {
  ASSERT_TRUE(Prepare(Installer()));
  // def_ was loaded before this write, so the refusal shows that Prepare reads the lock file
  // afresh on each call, ahead of trusting the marker.
  WriteSkillFiles(skill_dir(), {{"requirements.lock", "numpy>=1.0\n"}});
  auto refused = Prepare(Installer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "requirement is not exactly pinned: numpy>=1.0");
}

TEST_F(VenvTest, AnyMarkerMeansReady) {
  fs::create_directories(env());
  // Only the marker's presence counts, not its text. The folder holds no interpreter either, and
  // still uv is not called.
  skillarchive::WriteTestFile(env() / kReadyMarker, "anything");
  ASSERT_TRUE(Prepare(Installer()));
  EXPECT_THAT(LoggedCalls(log()), IsEmpty());
}

TEST_F(VenvTest, RefusesWhatItCannotPlace) {
  VenvSkillInstaller no_sdk = Installer();
  // Cleared after construction, so the check has to sit in Prepare and not only in
  // FromEnvironment.
  no_sdk.sdk_source.clear();
  auto refused = Prepare(no_sdk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "venv base directory and SDK source are required");

  // As a path part, ".." would climb out: base/../1 lies beside the base directory, and
  // base/pick/.. is the base directory itself. Either field alone must be enough for a refusal.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{{"..", "1"}, {"pick", ".."}}) {
    SkillDefinition bad = def_;
    bad.name = name;
    bad.version = version;
    auto prepared = Installer().Prepare(core::Context::Background(), bad);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(core::Is(prepared.error(), ErrSkillInvalid));
  }
  // A slash in a name is replaced instead of refused: "my/skill" becomes the single folder
  // my_skill, so it cannot add a level to the layout.
  SkillDefinition slashed = def_;
  slashed.name = "my/skill";
  auto dir = Installer().EnvironmentDirectory(slashed);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (base() / "my_skill/1.0.0").string());
  // Covers the whole test: every refusal above came before any uv call.
  EXPECT_THAT(LoggedCalls(log()), IsEmpty());
}

TEST_F(VenvTest, AnEnvironmentRootHashesThePlainPath) {
  const fs::path hashed = root_.path() / "hashed";
  SetEnv(kSkillEnvironmentRootVariable, hashed.string());
  VenvSkillInstaller installer = Installer();
  const std::string plain = base().string() + "/pick/1.0.0";
  // The folder name is the first 24 hex digits of the SHA-256 of the plain path, which keeps it
  // short and of fixed length however long the base, name and version are.
  const std::string want = (hashed / core::Sha256Hex(plain).substr(0, 24)).string();
  auto prepared = Prepare(installer);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->python_executable, want + "/bin/python");
  EXPECT_TRUE(fs::exists(fs::path(want) / kReadyMarker));
  // The plain path serves only as hash input, so nothing may be created there.
  EXPECT_FALSE(fs::exists(base()));

  // The trailing slash must not double: the hashed text is "relative/envs/pick/1.0.0". It also
  // stays relative, so the working directory has no part in the hash.
  installer.base_directory = "relative/envs/";
  EXPECT_EQ(*installer.EnvironmentDirectory(def_),
            (hashed / core::Sha256Hex("relative/envs/pick/1.0.0").substr(0, 24)).string());
  // Installers with different base directories can share one root without sharing an environment.
  installer.base_directory = "/other";
  EXPECT_NE(*installer.EnvironmentDirectory(def_), want);
}

TEST_F(VenvTest, TwoPreparationsAtOnceMakeTheEnvironmentOnce) {
  const VenvSkillInstaller installer = Installer();
  // Holds each thread until both have arrived, so that the two calls really overlap.
  std::latch start(2);
  core::Result<PreparedSkillEnvironment> results[2];
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Capturing result by reference binds to the array element, not to the loop variable, so it
    // stays valid after the iteration ends. Each thread writes only its own element, and the main
    // thread reads them after the joins.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      result = installer.Prepare(core::Context::Background(), def_);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) ASSERT_TRUE(result) << result.error().Message();
  const auto calls = LoggedCalls(log());
  // Three calls in total mean that the thread which came second waited, then found the marker and
  // ran nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Args& a) { return a[1] == "venv"; }), 1);
}

TEST_F(VenvTest, APreparationWaitsForTheLockAnotherProgramHolds) {
  // The lock file lies inside the environment folder, so the folder has to exist before the lock
  // can be taken.
  fs::create_directories(env());
  const std::string lock_path = (env() / kEnvironmentLockFile).string();
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ports::filelock::TryLock(fd, lock_path));

  // The lock is not released during this call, so the deadline is what ends the wait; with a
  // background context it would not return.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto waited = Installer().Prepare(ctx, def_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "context deadline exceeded");
  // No step may run before the lock is held, as it could change an environment that the holder is
  // still building.
  EXPECT_THAT(LoggedCalls(log()), IsEmpty());

  ::close(fd);  // the other program is done
  // Closing the descriptor released the lock. The folder and its lock file already exist, but
  // without a marker all three steps still run.
  ASSERT_TRUE(Prepare(Installer()));
  EXPECT_EQ(LoggedCalls(log()).size(), 3u);
}

TEST_F(VenvTest, WithoutUVVenvEnsurepipAndPipRunInOrder) {
  // A stand-in interpreter that records its arguments; "-m venv" makes the
  // environment with a copy of itself as bin/python.
  const fs::path python = root_.path() / "bin/python-stand-in";
  const fs::path calls_log = root_.path() / "python.log";
  // Each run appends its arguments as one line. The loop leaves the last argument in $last, which
  // for "-m venv" is the environment folder. Because the script copies itself there, calls to the
  // environment's python land in the same log.
  skillarchive::WriteTestFile(
      python,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> '" +
          calls_log.string() +
          "'\n"
          "for a; do last=$a; done\n"
          "case \"$1 $2\" in\n"
          "  '-m venv') mkdir -p \"$last/bin\" && cp \"$0\" \"$last/bin/python\" ;;\n"
          "  '-m ensurepip') if [ -n \"$FAIL_ENSUREPIP\" ]; then echo 'ensurepip is missing' >&2; exit 3; fi ;;\n"
          "esac\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(python, fs::perms::owner_all);
  (void)core::env::Unset(kSkillUVVariable);
  // This folder is not created: the script just logs the path.
  const fs::path wheels = root_.path() / "wheels";
  VenvSkillInstaller installer = Installer(wheels.string());
  installer.python_executable = python.string();
  // An empty uv path is what selects the route through Python's own modules.
  ASSERT_TRUE(installer.uv_executable.empty());

  SetEnv("FAIL_ENSUREPIP", "1");
  auto failed = Prepare(installer);
  ASSERT_FALSE(failed);
  // The script's error output is kept as it came, with the newline that echo adds.
  EXPECT_EQ(failed.error().Message(),
            "initialize skill pip in " + env().string() + ": exit status 3: ensurepip is missing\n");
  ASSERT_TRUE(core::env::Unset("FAIL_ENSUREPIP"));

  ASSERT_TRUE(Prepare(installer));
  std::vector<std::string> lines;
  std::istringstream in(ReadTestFile(calls_log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string lock = (skill_dir() / "requirements.lock").string();
  // The first two lines come from the run that failed at ensurepip. No marker was left, so the
  // second run makes the environment again and goes on to both installs.
  EXPECT_THAT(
      lines,
      ElementsAre(
          "-m venv --without-pip --system-site-packages " + env().string(), "-m ensurepip --upgrade --default-pip",
          "-m venv --without-pip --system-site-packages " + env().string(), "-m ensurepip --upgrade --default-pip",
          "-m pip install --disable-pip-version-check --no-index --find-links " + wheels.string() + " " +
              sdk().string(),
          "-m pip install --disable-pip-version-check --no-index --find-links " + wheels.string() + " -r " + lock));
  EXPECT_EQ(ReadTestFile(env() / kReadyMarker), "pick@1.0.0\n");
}

TEST(SkillWheelhouse, FallsBackToTheFolderOfAWheel) {
  EXPECT_EQ(SkillWheelhouse("/wheels", "/sdk/a.whl"), "/wheels");
  // Blank text counts as not set, and the wheel suffix is matched whatever its case, so .WHL still
  // yields the folder.
  EXPECT_EQ(SkillWheelhouse(" \t", "/sdk/talveron_robot_skill_sdk-1.0-py3-none-any.WHL"), "/sdk");
  // A bare file name has no folder part; the current directory stands in for it, since an empty
  // result means no wheelhouse.
  EXPECT_EQ(SkillWheelhouse("", "a.whl"), ".");
  // A source that is not a wheel gives no fallback.
  EXPECT_EQ(SkillWheelhouse("", "/src/sdk"), "");
}

// --- A real environment ----------------------------------------------------------

// A pure-Python wheel holding one module.
std::string Wheel(const std::string& name, const std::string& version, const std::string& module_text) {
  // pip finds a wheel's metadata in the folder named after name and version, such as
  // tinydep-1.0.dist-info. The RECORD rows leave hash and size blank, so no digests have to be
  // computed here.
  const std::string info = name + "-" + version + ".dist-info/";
  return skillarchive::MakeTestZip({
      skillarchive::ZipFile(name + ".py", module_text),
      skillarchive::ZipFile(info + "METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n"),
      skillarchive::ZipFile(info + "WHEEL",
                            "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
      skillarchive::ZipFile(info + "RECORD",
                            name + ".py,,\n" + info + "METADATA,,\n" + info + "WHEEL,,\n" + info + "RECORD,,\n"),
  });
}

bool PythonCanMakeEnvironments() {
  ports::process::Command cmd;
  cmd.path = "/usr/bin/python3";
  // Some systems ship python3 without ensurepip, so finding the interpreter is not enough. A
  // failed start, a failed wait and a non-zero exit all count as no.
  cmd.args = {"-c", "import venv, ensurepip"};
  auto started = ports::process::Start(cmd);
  if (!started) return false;
  auto exit = (*started)->Wait(core::Context::Background());
  return exit && exit->Success();
}

TEST_F(VenvTest, RealPythonPreparesOfflineFromAWheelhouse) {
  if (!fs::exists("/usr/bin/python3") || !PythonCanMakeEnvironments()) {
    GTEST_SKIP() << "python3 lacks venv or ensurepip";
  }
  (void)core::env::Unset(kSkillUVVariable);
  const fs::path wheels = root_.path() / "wheels";
  skillarchive::WriteTestFile(wheels / "tinydep-1.0-py3-none-any.whl", Wheel("tinydep", "1.0", "VALUE = 7\n"));
  // pip reads name, version and tags from the file name, so these must agree with the metadata
  // inside.
  const fs::path sdk_wheel = wheels / "talveron_robot_skill_sdk-1.0-py3-none-any.whl";
  skillarchive::WriteTestFile(sdk_wheel, Wheel("talveron_robot_skill_sdk", "1.0", "NAME = 'sdk'\n"));
  WriteSkillFiles(skill_dir(), {{"requirements.lock", "# pinned\ntinydep==1.0\n"}});
  // Nothing may reach a package index.
  SetEnv("PIP_INDEX_URL", "http://127.0.0.1:9/simple");
  SetEnv("PIP_NO_CACHE_DIR", "1");

  // The empty setting makes SkillWheelhouse fall back to the SDK wheel's folder, where tinydep
  // lies too; that is how pip finds it with no index.
  VenvSkillInstaller installer = Installer(SkillWheelhouse("", sdk_wheel.string()));
  // Replaces the fixture's text file, which real pip could not install.
  installer.sdk_source = sdk_wheel.string();
  auto prepared = Prepare(installer);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(ReadTestFile(env() / kReadyMarker), "pick@1.0.0\n");

  ports::process::Command check;
  check.path = prepared->python_executable;
  // A failed import also ends with a non-zero status, so success shows that both packages are
  // present and that tinydep is the one built above.
  check.args = {"-c", "import tinydep, talveron_robot_skill_sdk, sys; sys.exit(0 if tinydep.VALUE == 7 else 1)"};
  auto started = ports::process::Start(check);
  ASSERT_TRUE(started) << started.error().Message();
  auto exit = (*started)->Wait(core::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  (void)core::env::Unset("PIP_INDEX_URL");
  (void)core::env::Unset("PIP_NO_CACHE_DIR");
}

}  // namespace
}  // namespace talveron::pilot::skills
