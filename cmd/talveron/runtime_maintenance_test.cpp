// talveron runtime doctor, test-start, upgrade and uninstall, run as a user
// runs them: the built program with a temporary HOME made by talveron init,
// installations made by runtime install (packs archived by tar and zstd,
// the fake uv first on PATH, whose runner starts the fake simulation
// runtime; development installations from a fake source checkout),
// project preferences written with the store, and the real talveron-server
// holding the database while an installation is uninstalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime_files.h"
#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/runtime_pack_testing.h"
#include "cmd/talveron/runtime_sandbox_testing.h"
#include "cmd/talveron/runtime_uninstall.h"
#include "cmd/talveron/runtime_upgrade.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "pkg/core/clock.h"
#include "pkg/log/log.h"
#include "testing/serverproc/api_client_testing.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"
#include "testing/serverproc/server_process_testing.h"

#if !defined(TALVERON_FAKE_SIM_RUNTIME) || !defined(TALVERON_TEST_PYTHON3)
#error "TALVERON_FAKE_SIM_RUNTIME and TALVERON_TEST_PYTHON3 must name the fake simulation runtime and python3"
#endif

namespace talveron::cli::runtime_maintenance_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonLines;
using testing::Names;
using ::testing::Pair;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;
using testing::Write;

// Compared as the whole of stdout, newline included, so an extra line of output fails the test as
// well.
const std::string kEmpty = "没有已安装的 Runtime；请先运行 talveron runtime install\n";
// The id of the installation that InstallDevelopment makes. That helper passes no
// --installation-id, so the program chooses this id itself and the tests depend on it.
const std::string kDevID = "dev-robosuite-1.5";

// One stdout line for an installation that passed. Tests join these in the order they expect, so a
// comparison checks the order and the absence of other lines too.
std::string Passed(const std::string& id) { return "✓ " + id + ": 配置、环境、内容与健康检查通过\n"; }
// Expected on stderr with exit status 1. doctor, upgrade and uninstall share this wording, and the
// id is repeated as the user typed it.
std::string NotFound(const std::string& id) { return "仿真资源不存在: Runtime installation 不存在: " + id + "\n"; }
std::string Uninstalled(const std::string& id) {
  return "✓ Runtime " + id + " 已卸载；外部资产、模型和 benchmark 数据未删除\n";
}

// Fixture for the tests that run the built program. SetUp prepares an asset folder and one pack
// archive but installs nothing, so each test chooses its own installations. The helpers either run
// a command, change the state on disk between commands, or check what a command left behind.
class RuntimeMaintenanceTest : public testing::RuntimeSandboxTest {
 protected:
  RuntimeMaintenanceTest() : RuntimeSandboxTest(std::chrono::minutes(3)) {}

  void SetUp() override {
    // A fatal failure inside the base SetUp returns from that function alone. Without this wrapper
    // the lines below would go on to use box_ even though the sandbox could not be made.
    ASSERT_NO_FATAL_FAILURE(RuntimeSandboxTest::SetUp());
    assets_ = box_->work() / "assets";
    Write(assets_ / "scene.xml", "<mujoco/>\n");
    testing::TestPackOptions v1;
    // The same version as the default argument of PackDir and EnvDir; change them together, or
    // ExpectInstalled looks in the wrong folders.
    v1.pack_version = "1.0.0";
    archive_ = MakePack("v1", v1);
  }

  // Takes the arguments by value because "runtime" is put in front of them; the caller's list,
  // often a row of a table, stays as it was.
  RunResult Runtime(std::vector<std::string> args) const {
    args.insert(args.begin(), "runtime");
    return Run(std::move(args));
  }
  // runtime install --pack <archive> --asset-root <assets> --installation-id <id> and more.
  void Install(const fs::path& archive, const std::string& id, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"install",           "--pack", archive.string(), "--asset-root", assets_.string(),
                                     "--installation-id", id};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = Runtime(std::move(args));
    // An ASSERT needs a void function and ends this helper, not the calling test. The program's
    // stderr is printed to show why the installation failed.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A development installation of robosuite-1.5 from a fake source checkout.
  void InstallDevelopment() const {
    // The smallest checkout these tests need: one project file at the top and one for the profile.
    // UpgradeRefusals reuses the folder as a --dev-source, and the server test looks for the .venv
    // inside its profile folder.
    const fs::path src = box_->work() / "plugin-mujoco";
    Write(src / "pyproject.toml", "[project]\nname = \"plugin-mujoco\"\n");
    Write(src / "profiles" / "robosuite" / "pyproject.toml", "[project]\nname = \"robosuite-profile\"\n");
    RunResult r =
        Runtime({"install", "--dev-source", src.string(), "--profile", "robosuite-1.5", "--endpoint", Endpoint()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Replaces one text of an installation's manifest.
  void EditManifest(const std::string& id, const std::string& from, const std::string& to) const {
    // Works on the raw text and changes the first match alone, so the rest of the manifest keeps
    // its bytes.
    std::string text = serverproc::ReadFile(Manifest(id));
    const size_t at = text.find(from);
    // A text that is not found must fail here. Otherwise the manifest would stay unchanged and the
    // test would go on to check an edit that never took place.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    Write(Manifest(id), text);
  }

  // Projects of the server's database preferring installation_id.
  void PreferInStore(const std::string& installation_id, int projects) const {
    // Opens the database file directly from the test process, without a server. Migrate creates
    // the tables, so this also works before any server has run.
    auto db =
        store::Store::Open("sqlite", Database().string(), log::Logger::New(log::Level::kFatal), core::SystemClock());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Migrate());
    for (int i = 0; i < projects; ++i) {
      // The projects are named p0, p1 and so on, and all prefer the same installation. Their
      // number is what the refusal message must report: 2 projects give "被 2 个 Project".
      auto made = store::Projects(**db).CreateProjectWithRuntimePreference("u1", "p" + std::to_string(i),
                                                                           "native-mujoco", installation_id);
      ASSERT_TRUE(made) << made.error().Message();
    }
    // Closed before any command runs, so that the program or the server does not meet a handle
    // still held by the test.
    ASSERT_TRUE((*db)->Close());
  }

  fs::path Config() const { return Root() / "configs" / "talveron-server.yaml"; }
  fs::path Database() const { return Root() / "data" / "talveron.db"; }
  fs::path Manifest(const std::string& id) const { return Runtimes() / (id + ".yaml"); }
  // A pack folder is keyed by pack and version, without an installation id, so installations of
  // the same version share it. Damage to it shows in each of them, and uninstall may delete it
  // only with its last user.
  fs::path PackDir(const std::string& version = "1.0.0") const { return Packs() / "mujoco-native" / version; }
  // Keyed by installation id first, so unlike the pack an environment belongs to one installation,
  // with one folder for each version it has had.
  fs::path EnvDir(const std::string& id, const std::string& version = "1.0.0") const { return Envs() / id / version; }

  // The runner started by the last smoke test is gone.
  void ExpectTornDown() const {
    // Checked before parsing because json::parse throws on empty text. A test that must prove a
    // new start removes this file beforehand, since an earlier smoke test leaves one too.
    ASSERT_TRUE(fs::exists(Pids()));
    const json pids = json::parse(serverproc::ReadFile(Pids()));
    EXPECT_FALSE(ports::process::Alive(pids["pid"].get<int>()));
  }
  // Every installation's pieces are where they were.
  void ExpectInstalled(const std::string& id) const {
    // EXPECT rather than ASSERT, so one run reports every missing piece. The default version 1.0.0
    // is assumed for the pack and the environment, which makes this unfit for development or
    // upgraded installations.
    EXPECT_TRUE(fs::is_regular_file(Manifest(id))) << id;
    EXPECT_TRUE(fs::is_regular_file(Catalogs() / id / "catalog.yaml")) << id;
    EXPECT_TRUE(fs::is_directory(EnvDir(id))) << id;
    EXPECT_TRUE(fs::is_regular_file(PackDir() / "runtime-pack.yaml")) << id;
  }

  fs::path assets_, archive_;
};

// --- doctor and test-start ---------------------------------------------------------------------

TEST_F(RuntimeMaintenanceTest, DoctorOnNoInstallation) {
  // With nothing installed, even an unknown id is no error: the hint goes to stdout and the status
  // is 0. Once something is installed, the same id gives status 1, as the next test shows.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor"}, std::vector<std::string>{"doctor", "--id", "nope"},
        std::vector<std::string>{"test-start", "--id", "nope", "--release"}}) {
    RunResult r = Runtime(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kEmpty);
    EXPECT_EQ(r.err, "");
  }
  // Asking for help counts as a usage exit: status 2, with the text on stderr.
  RunResult help = Runtime({"doctor", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, StartsWith("runtime doctor 的参数:\n"));
  for (const char* text : {"配置文件路径", "只检查一个 installation", "检查全部 installation",
                           "离线 Runtime 执行真实启动 smoke", "作为 RC/正式制品检查，拒绝 development 安装"}) {
    EXPECT_THAT(help.err, HasSubstr(text));
  }
  // A configuration file that cannot be read is a real failure, unlike an empty list of
  // installations, and the message must name the file.
  RunResult no_config = Runtime({"doctor", "-c", (box_->dir() / "missing.yaml").string()});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.out, "");
  EXPECT_THAT(no_config.err, HasSubstr("missing.yaml"));
}

TEST_F(RuntimeMaintenanceTest, DoctorFindsEachKindOfDamage) {
  Install(archive_, "a");
  Install(archive_, "b");
  // Version 1.0.0 has no development suffix, so --release accepts both installations.
  RunResult whole = Runtime({"doctor", "--all", "--release"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, Passed("a") + Passed("b"));
  EXPECT_EQ(whole.err, "");

  // An unknown id, also one of a form no installation can have.
  for (const char* id : {"nope", "Bad/../x"}) {
    // The malformed id gets the same answer as a well-formed unknown one. doctor reports no format
    // error, whereas uninstall does, with status 2.
    RunResult r = Runtime({"doctor", "--id", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NotFound(id));
  }

  // Each damage fails its installation alone; the other is still checked.
  const fs::path aside = box_->dir() / "aside";
  // Each row breaks one thing and puts it back, so the rows do not depend on each other. The field
  // want is the text after "✗ <id>: ".
  const struct {
    const char* name;
    std::function<void()> damage, repair;
    std::string want;
  } cases[] = {
      {"content folder replaced by a file",
       [&] {
         fs::rename(assets_, aside);
         Write(assets_, "not a folder");
       },
       [&] {
         fs::remove(assets_);
         fs::rename(aside, assets_);
       },
       "content_ref mujoco_assets 损坏"},
      {"one changed pack byte",
       [&] { Write(PackDir() / "requirements.lock", serverproc::ReadFile(PackDir() / "requirements.lock") + "x"); },
       [&] {
         // Undoes the appended "x" by dropping the last byte; the file must be restored exactly,
         // or the digest check would fail in the later rows.
         std::string text = serverproc::ReadFile(PackDir() / "requirements.lock");
         Write(PackDir() / "requirements.lock", text.substr(0, text.size() - 1));
       },
       "Runtime Pack 文件 requirements.lock 摘要不匹配"},
      {"runner gone", [&] { fs::rename(EnvDir("a") / "bin" / "plugin-mujoco", aside); },
       [&] { fs::rename(aside, EnvDir("a") / "bin" / "plugin-mujoco"); }, "Runtime 入口不存在或不可执行"},
      {"runner a folder",
       [&] {
         // A folder normally has execute permission bits, so a check of permission alone would
         // accept it. This row needs the check for a regular file.
         fs::rename(EnvDir("a") / "bin" / "plugin-mujoco", aside);
         fs::create_directory(EnvDir("a") / "bin" / "plugin-mujoco");
       },
       [&] {
         fs::remove(EnvDir("a") / "bin" / "plugin-mujoco");
         fs::rename(aside, EnvDir("a") / "bin" / "plugin-mujoco");
       },
       "Runtime 入口不存在或不可执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    RunResult r = Runtime({"doctor"});
    EXPECT_EQ(r.status, 1);
    // The assets and the pack are used by both installations, so those cases fail a and b; the
    // runner lies in a's own environment. A new row that damages a alone must be added to this
    // condition.
    const bool shared = std::string_view(c.name) != "runner gone" && std::string_view(c.name) != "runner a folder";
    // For the pack row this is two failure lines, a then b, with the same text; for "runner gone"
    // it is a failure for a followed by the pass line for b. Failures are results, so they go to
    // stdout and stderr stays empty.
    EXPECT_EQ(r.out, "✗ a: " + c.want + "\n" + (shared ? "✗ b: " + c.want + "\n" : Passed("b")));
    EXPECT_EQ(r.err, "");
    // When both flags are given, --id wins over --all: a is not listed, although it is damaged in
    // every row.
    RunResult one = Runtime({"doctor", "--id", "b", "--all"});
    EXPECT_EQ(one.out, shared ? "✗ b: " + c.want + "\n" : Passed("b"));
    c.repair();
  }
  // Shows that the repairs were complete, so the failure expected below comes from the manifest
  // edit alone.
  EXPECT_EQ(Runtime({"doctor"}).out, Passed("a") + Passed("b"));

  // A disabled installation counts as a failure and sets status 1, although its files are whole.
  EditManifest("b", "enabled: true", "enabled: false");
  RunResult disabled = Runtime({"doctor"});
  EXPECT_EQ(disabled.status, 1);
  EXPECT_EQ(disabled.out, Passed("a") + "✗ b: installation 已停用\n");
}

TEST_F(RuntimeMaintenanceTest, ReleaseChecksRefuseDevelopmentRuntimes) {
  testing::TestPackOptions dev_pack;
  // The suffix makes this a development pack although it is installed from an archive like a
  // release. It is refused with another message than an installation made from a source checkout.
  dev_pack.pack_version = "1.0.0-dev.1";
  Install(MakePack("devpack", dev_pack), "a-dev-pack");
  InstallDevelopment();
  // The release pack has the id that is listed last, so its pass line shows that two refusals do
  // not stop the run.
  Install(archive_, "z");

  RunResult plain = Runtime({"doctor"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out, Passed("a-dev-pack") + Passed(kDevID) + Passed("z"));

  RunResult release = Runtime({"doctor", "--release"});
  EXPECT_EQ(release.status, 1);
  EXPECT_EQ(release.out, "✗ a-dev-pack: 开发版本 Runtime Pack 不得用于 RC 或正式制品验收\n✗ " + kDevID +
                             ": development Runtime 不得用于 RC 或正式制品验收\n" + Passed("z"));
}

TEST_F(RuntimeMaintenanceTest, TestStartRunsTheRealRuntime) {
  Install(archive_, "a");
  InstallDevelopment();
  // Installing runs a smoke test of its own and leaves these files. They are removed so that what
  // is read below comes from test-start.
  fs::remove(Requests());
  fs::remove(Pids());

  RunResult r = Runtime({"test-start", "--id", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Passed("a"));
  std::vector<std::string> paths;
  for (const auto& request : JsonLines(Requests())) {
    // Other methods are left out, so the number of status queries made while waiting does not
    // matter. What remains is the start of the scene, then its stop.
    if (request["method"] == "POST") paths.push_back(request["path"]);
  }
  // Fatal, because the next two lines index into the list.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/api/v1/scenes/tabletop/instances");
  EXPECT_THAT(paths[1], ::testing::EndsWith("/stop"));
  ExpectTornDown();

  // A development installation runs its profile's built-in scene.
  fs::remove(Requests());
  // doctor with --smoke starts the runtime just as test-start does; without that flag, doctor runs
  // no scene.
  RunResult dev = Runtime({"doctor", "--smoke", "--id", kDevID});
  EXPECT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(dev.out, Passed(kDevID));
  std::vector<std::string> bodies;
  for (const auto& request : JsonLines(Requests())) {
    if (request["path"] == "/api/v1/scenes/Lift/instances") bodies.push_back(request["body"]);
  }
  // Exactly one start is allowed. The body is compared as text, so the order of its keys and the
  // spacing count too.
  EXPECT_THAT(
      bodies,
      ElementsAre(R"({"headless":true,"layout":"default","request_id":"talveron-runtime-install-smoke","seed":7})"));
  ExpectTornDown();

  // A failing smoke test is that installation's failure.
  Write(box_->dir() / "script.json", R"({"start_state": "failed"})");
  // The path of the script is handed over in the program's environment, from which the runner it
  // starts gets it. The script makes the scene report "failed" after the process is up, so the
  // runner must still be torn down.
  RunResult failed = Run({"runtime", "test-start", "--id", "a"},
                         {"FAKE_SIM_RUNTIME_SCRIPT=" + (box_->dir() / "script.json").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, StartsWith("✗ a: Runtime smoke 场景加载失败: "));
  ExpectTornDown();

  // Nothing starts for a disabled installation.
  EditManifest("a", "enabled: true", "enabled: false");
  // Both files are left over from the failing run above. Unless they are removed, their absence
  // below could not show that nothing was started.
  fs::remove(Pids());
  fs::remove(Requests());
  RunResult disabled = Runtime({"test-start", "--id", "a"});
  EXPECT_EQ(disabled.status, 1);
  EXPECT_EQ(disabled.out, "✗ a: installation 已停用\n");
  EXPECT_FALSE(fs::exists(Pids()));
  EXPECT_FALSE(fs::exists(Requests()));
}

// --- upgrade -----------------------------------------------------------------------------------

TEST_F(RuntimeMaintenanceTest, UpgradeRefusals) {
  // Nothing is installed yet when these rows run. Usage errors must therefore come before the
  // lookup of the installation, with status 2 against 1 for the unknown id. A --pack of one space
  // counts as not given, so it gets the same message as no source at all.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } usage[] = {
      {{"upgrade", "p@2.0.0"}, 2, "upgrade 必须提供 --id\n"},
      {{"upgrade", "--pack", " ", "--id", "a"}, 2, "必须且只能选择 pack@version、--pack 或 --dev-source\n"},
      {{"upgrade", "--id", "a"}, 2, "必须且只能选择 pack@version、--pack 或 --dev-source\n"},
      {{"upgrade", "--id", "nope", "--pack", archive_.string()}, 1, NotFound("nope")},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Runtime(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  RunResult flags = Runtime({"upgrade", "--frob"});
  EXPECT_EQ(flags.status, 2);
  EXPECT_THAT(flags.err, HasSubstr("runtime upgrade 的参数:\n"));

  InstallDevelopment();
  Install(archive_, "a");
  // Copies taken before the refused upgrades. Comparing the full text afterwards catches even a
  // partial rewrite of a manifest.
  const std::string dev_manifest = serverproc::ReadFile(Manifest(kDevID));
  const std::string manifest = serverproc::ReadFile(Manifest("a"));

  // The installation exists and the archive is valid; the refusal rests on the installation being
  // a development one.
  RunResult dev = Runtime({"upgrade", "--id", kDevID, "--pack", archive_.string()});
  EXPECT_EQ(dev.status, 1);
  EXPECT_EQ(dev.err, "development Runtime 不能使用正式 Pack upgrade；请用 install --dev-source --replace\n");
  EXPECT_EQ(serverproc::ReadFile(Manifest(kDevID)), dev_manifest);

  // A pack of another profile, by archive or as a development source.
  testing::TestPackOptions other;
  // A valid, newer pack whose profile differs from the native-mujoco of installation a, so the
  // profile is the reason for the refusal, not the version or the archive.
  other.pack_id = "robosuite";
  other.pack_version = "2.0.0";
  other.profile_id = "robosuite-1.5";
  other.runner = "robosuite-1.5";
  other.content_requirements = "";
  const fs::path other_archive = MakePack("other", other);
  RunResult profile = Runtime({"upgrade", "--id", "a", "--pack", other_archive.string()});
  EXPECT_EQ(profile.status, 1);
  EXPECT_EQ(profile.out, "");
  EXPECT_EQ(profile.err,
            "Runtime 升级失败，旧安装保持不变: 升级 Pack profile robosuite-1.5 与 installation profile native-mujoco "
            "不一致\n");
  // Uses the checkout that InstallDevelopment wrote earlier in this test.
  RunResult source = Runtime({"upgrade", "--id", "a", "--dev-source", (box_->work() / "plugin-mujoco").string(),
                              "--profile", "robosuite-1.5"});
  EXPECT_EQ(source.status, 1);
  EXPECT_EQ(source.err,
            "Runtime 升级失败，旧安装保持不变: 升级 Pack profile robosuite-1.5 与 installation profile native-mujoco "
            "不一致\n");
  EXPECT_EQ(serverproc::ReadFile(Manifest("a")), manifest);
  // A refused upgrade must leave no new pack, environment or catalog folder behind. The
  // development installation is absent from these lists too; its environment lies in its checkout.
  EXPECT_THAT(Names(Packs()), ElementsAre("mujoco-native"));
  EXPECT_THAT(Names(Envs()), ElementsAre("a"));
  EXPECT_THAT(Names(Catalogs()), ElementsAre("a"));
  EXPECT_EQ(Runtime({"doctor", "--id", "a"}).out, Passed("a"));
}

TEST_F(RuntimeMaintenanceTest, UpgradeKeepsContentEndpointAndLicences) {
  // Version 1 needs no licence; version 2 needs one that was accepted then,
  // and names another endpoint that the installation's own overrides.
  const fs::path models = box_->work() / "models";
  fs::create_directories(models);
  Install(archive_, "a", {"--accept-license", "MuJoCo-Assets", "--model-root", models.string()});
  auto before = simulation::LoadRuntimeInstallationFile(Manifest("a"));
  ASSERT_TRUE(before) << before.error().Message();
  // The stored references are canonical paths, so the expected ones go through fs::canonical as
  // well; the sandbox may lie below a link.
  ASSERT_THAT(before->content_refs, ElementsAre(Pair("mujoco_assets", fs::canonical(assets_).string()),
                                                Pair("r1pro_model", fs::canonical(models).string())));

  testing::TestPackOptions v2;
  v2.pack_version = "2.0.0";
  v2.endpoint = "http://127.0.0.1:1";
  v2.scene_id = "pack-tabletop-2";
  v2.content_requirements = "  mujoco_assets:\n    required: true\n    license_confirmation: MuJoCo-Assets\n";
  const fs::path v2_archive = MakePack("v2", v2);

  // Only the id and the archive are given. The asset folder, the model folder, the licence and the
  // endpoint must all come from a's manifest for version 2 to install and pass its smoke test.
  RunResult r = Runtime({"upgrade", "--id", "a", "--pack", v2_archive.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("✓ Runtime a (mujoco-native@2.0.0) 已安装并通过真实场景 smoke\n"));

  auto after = simulation::LoadRuntimeInstallationFile(Manifest("a"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->pack_version, "2.0.0");
  EXPECT_EQ(after->installed_version, "2.0.0");
  // Compared with the values loaded before the upgrade, so the whole set must survive, including
  // r1pro_model, which version 2 does not ask for.
  EXPECT_EQ(after->content_refs, before->content_refs);
  EXPECT_EQ(after->endpoint, before->endpoint);
  EXPECT_EQ(after->accepted_licenses, before->accepted_licenses);
  EXPECT_EQ(after->pack_path, PackDir("2.0.0").string());
  EXPECT_EQ(after->environment_path, EnvDir("a", "2.0.0").string());
  // The new scene id shows that the catalog was written again from version 2 and not carried over.
  EXPECT_THAT(serverproc::ReadFile(Catalogs() / "a" / "catalog.yaml"), HasSubstr("pack-tabletop-2"));
  // The earlier version's folders stay.
  EXPECT_THAT(Names(Packs() / "mujoco-native"), ElementsAre("1.0.0", "2.0.0"));
  EXPECT_THAT(Names(Envs() / "a"), ElementsAre("1.0.0", "2.0.0"));
  EXPECT_EQ(Runtime({"doctor"}).out, Passed("a"));

  // Flags given to the upgrade win over the installation's values.
  RuntimeInstallOptions o;
  o.asset_root = "/given";
  o.accepted_licenses = {"Given"};
  simulation::RuntimeInstallation existing;
  // The empty franka_model tests the choice of model_root: an empty reference is passed over and
  // r1pro_model supplies "/r".
  existing.content_refs = {{"mujoco_assets", "/a"},
                           {"franka_model", ""},
                           {"r1pro_model", "/r"},
                           {"libero_source", "/l"},
                           {"libero_pro_source", "/lp"}};
  existing.endpoint = "http://127.0.0.1:9";
  existing.accepted_licenses = {"Kept"};
  // Fills the options that are still empty. asset_root stays "/given" instead of becoming "/a",
  // while the unset endpoint is taken over from the installation.
  ApplyExistingRuntimeContent(o, existing);
  EXPECT_EQ(o.asset_root, "/given");
  EXPECT_EQ(o.model_root, "/r");
  EXPECT_EQ(o.libero_root, "/l");
  EXPECT_EQ(o.libero_pro_root, "/lp");
  EXPECT_EQ(o.endpoint, "http://127.0.0.1:9");
  // Licences are replaced as a whole, not merged: with "Given" on the command line, the earlier
  // "Kept" is not added.
  EXPECT_THAT(o.accepted_licenses, ElementsAre("Given"));
}

// --- uninstall ---------------------------------------------------------------------------------

TEST_F(RuntimeMaintenanceTest, UninstallRefusals) {
  // No id, a capital letter, a leading dash, a space and 129 characters are all refused by the
  // form of the id, with status 2, before any installation is looked up. Both command names,
  // uninstall and remove, are covered.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"uninstall"}, std::vector<std::string>{"uninstall", "--id", "Bad"},
        std::vector<std::string>{"uninstall", "--id", "-a"}, std::vector<std::string>{"remove", "--id", "a b"},
        std::vector<std::string>{"remove", "--id", std::string(129, 'a')}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Runtime(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--id 必填且格式必须有效\n");
  }
  RunResult missing = Runtime({"uninstall", "--id", "a"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, NotFound("a"));

  Install(archive_, "a");
  Install(archive_, "b");

  // Preferred by two projects (archived ones count too).
  PreferInStore("a", 2);
  // The projects prefer a alone. The cases below use b, so that this refusal cannot hide theirs.
  RunResult bound = Runtime({"uninstall", "--id", "a"});
  EXPECT_EQ(bound.status, 1);
  EXPECT_EQ(bound.out, "");
  EXPECT_EQ(bound.err, "Runtime 被 2 个 Project 永久绑定，拒绝卸载；可以停用并修复同一 installation_id\n");
  ExpectInstalled("a");

  // Online: the runtime answers on its endpoint.
  {
    // The fixture holds this port until now; it must be given up before the fake runtime can
    // listen on it. The block limits the runtime to this check, because the later refusals of b
    // must come from the database and not from a live endpoint.
    port_.Release();
    const fs::path port_file = box_->dir() / "online-port";
    ProgramOptions o;
    o.binary = TALVERON_TEST_PYTHON3;
    o.args = {TALVERON_FAKE_SIM_RUNTIME, "--port", std::to_string(port_.port()), "--port-file", port_file.string()};
    o.dir = box_->work().string();
    o.env = {"PATH=/usr/bin:/bin"};
    auto runtime = testing::Program::Start(o);
    ASSERT_TRUE(runtime) << runtime.error().Message();
    // Waits until the runtime has written its port, so uninstall does not run before the runtime
    // has come up.
    ASSERT_TRUE(serverproc::WaitForText(port_file, std::to_string(port_.port()), std::chrono::seconds(20)));
    RunResult online = Runtime({"remove", "--id", "b"});
    EXPECT_EQ(online.status, 1);
    EXPECT_EQ(online.err, "Runtime 仍在线；请先退出 Project/停止 Server 后卸载\n");
    ExpectInstalled("b");
  }

  // A database without projects, and one that stays locked.
  fs::rename(Database(), box_->dir() / "talveron.db");
  // SQLite keeps these side files next to the database. Left behind, they would belong to the file
  // just moved away and not to the new one created below.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(Database().string() + suffix);
  {
    // Unlike PreferInStore this does not call Migrate, so the new database has no table of
    // projects.
    auto db =
        store::Store::Open("sqlite", Database().string(), log::Logger::New(log::Level::kFatal), core::SystemClock());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Close());
  }
  // Failing to read the preferences must refuse the uninstall; it must not count as zero projects.
  // This differs from a missing database file, with which uninstall goes ahead.
  RunResult no_table = Runtime({"uninstall", "--id", "b"});
  EXPECT_EQ(no_table.status, 1);
  EXPECT_EQ(no_table.out, "");
  EXPECT_THAT(no_table.err, StartsWith("检查 Runtime 的 Project 偏好失败: "));
  // Exactly one newline: the cause is reported on a single line of stderr.
  EXPECT_EQ(std::count(no_table.err.begin(), no_table.err.end(), '\n'), 1);
  ExpectInstalled("b");

  ProgramOptions lock;
  lock.binary = TALVERON_TEST_PYTHON3;
  // A second process holds the lock. isolation_level=None keeps Python from opening transactions
  // itself, so the explicit BEGIN EXCLUSIVE stands. Journal mode DELETE is needed because in WAL
  // mode an exclusive transaction still lets others read. Reading stdin keeps the lock until the
  // test closes the input.
  lock.args = {"-c",
               "import sqlite3, sys\n"
               "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
               "c.execute('PRAGMA journal_mode=DELETE')\n"
               "c.execute('BEGIN EXCLUSIVE')\n"
               "print('locked', flush=True)\n"
               "sys.stdin.read()\n",
               Database().string()};
  lock.dir = box_->work().string();
  lock.env = {"PATH=/usr/bin:/bin"};
  auto holder = testing::Program::Start(lock);
  ASSERT_TRUE(holder) << holder.error().Message();
  // The word is printed after the lock is taken, so the uninstall below is sure to meet it.
  ASSERT_TRUE((*holder)->WaitOutput("locked"));
  RunResult locked = Runtime({"uninstall", "--id", "b"});
  (*holder)->CloseInput();
  // Closing the input ends the script's read; waiting for its exit makes sure that the process and
  // its lock are gone.
  EXPECT_EQ((*holder)->Wait(), 0);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_THAT(locked.err, HasSubstr("database is locked"));
  ExpectInstalled("b");
}

TEST_F(RuntimeMaintenanceTest, UninstallDeletesOnlyItsOwnFolders) {
  Install(archive_, "a");
  Install(archive_, "b");
  Install(archive_, "c");
  // No database yet: nothing prefers anything.
  fs::remove(Database());

  RunResult a = Runtime({"remove", "--id", "a"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, Uninstalled("a"));
  EXPECT_EQ(a.err, "");
  EXPECT_FALSE(fs::exists(Manifest("a")));
  EXPECT_FALSE(fs::exists(Catalogs() / "a"));
  EXPECT_FALSE(fs::exists(EnvDir("a")));
  EXPECT_TRUE(fs::is_regular_file(assets_ / "scene.xml"));
  EXPECT_TRUE(fs::is_regular_file(PackDir() / "runtime-pack.yaml"));  // b and c use it
  EXPECT_EQ(Runtime({"doctor"}).out, Passed("b") + Passed("c"));

  // Uninstalling is not repeatable: the second run finds no manifest and fails like any unknown
  // id.
  RunResult again = Runtime({"uninstall", "--id", "a"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, NotFound("a"));

  // b's environment folder is a link to a user's folder; its catalog folder
  // holds a link out; its catalog path points at the catalogs folder
  // itself for c. Nothing outside is touched.
  const fs::path user = box_->dir() / "user";
  fs::create_directories(user);
  // The real environment moves into the user's folder and a link takes its place. Removing the
  // environment by its path would now delete files outside the runtime folders.
  fs::rename(Envs() / "b", user / "envs");
  fs::create_directory_symlink(user / "envs", Envs() / "b");
  Write(user / "notes" / "keep.txt", "mine");
  // Unlike the environment, b's catalog is a real folder and is deleted. The deletion must drop
  // this link without going through it to keep.txt.
  fs::create_directory_symlink(user / "notes", Catalogs() / "b" / "notes");
  RunResult b = Runtime({"uninstall", "--id", "b"});
  // Leaving the linked environment alone is not an error: the uninstall still succeeds and prints
  // the usual line.
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, Uninstalled("b"));
  EXPECT_FALSE(fs::exists(Manifest("b")));
  EXPECT_FALSE(fs::exists(Catalogs() / "b"));
  EXPECT_TRUE(fs::is_regular_file(user / "envs" / "1.0.0" / "bin" / "plugin-mujoco"));
  EXPECT_EQ(serverproc::ReadFile(user / "notes" / "keep.txt"), "mine");
  EXPECT_TRUE(fs::is_regular_file(PackDir() / "runtime-pack.yaml"));  // c uses it

  // The folder of the catalog file is now the catalogs folder itself. Deleting the parent of the
  // recorded path would take the catalogs of all installations with it, and "other" is there to
  // show such a loss.
  EditManifest("c", (Catalogs() / "c" / "catalog.yaml").string(), (Catalogs() / "catalog.yaml").string());
  Write(Catalogs() / "other" / "catalog.yaml", "kept");
  RunResult c = Runtime({"uninstall", "--id", "c"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, Uninstalled("c"));
  // c's own catalog folder stays as well, because the manifest no longer points to it.
  EXPECT_THAT(Names(Catalogs()), ElementsAre("c", "other"));
  EXPECT_FALSE(fs::exists(EnvDir("c")));
  EXPECT_FALSE(fs::exists(PackDir()));  // the last user is gone
  EXPECT_THAT(Names(Runtimes()), IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(assets_ / "scene.xml"));
  EXPECT_EQ(Runtime({"doctor"}).out, kEmpty);
}

TEST_F(RuntimeMaintenanceTest, UninstallWhileTheServerHoldsTheDatabase) {
  Install(archive_, "a");
  InstallDevelopment();
  PreferInStore("a", 2);
  port_.Release();
  auto server = serverproc::ServerProcess::Start(
      *box_, {.args = {"-c", Config().string()}, .env = {"TALVERON_ADMIN_PASSWORD=maintenance-admin"}, .tag = ""});
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->WaitReady()) << (*server)->Stdout() << (*server)->Stderr();

  // The server has the database open, yet the count must be read and be 2; an error about a locked
  // database would fail the comparison of the text.
  RunResult bound = Runtime({"uninstall", "--id", "a"});
  EXPECT_EQ(bound.status, 1);
  EXPECT_EQ(bound.err, "Runtime 被 2 个 Project 永久绑定，拒绝卸载；可以停用并修复同一 installation_id\n");
  ExpectInstalled("a");

  // The development installation's environment lies in its source checkout
  // and stays.
  RunResult dev = Runtime({"uninstall", "--id", kDevID});
  EXPECT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(dev.out, Uninstalled(kDevID));
  EXPECT_FALSE(fs::exists(Manifest(kDevID)));
  EXPECT_TRUE(fs::is_directory(box_->work() / "plugin-mujoco" / "profiles" / "robosuite" / ".venv"));

  // The server still answers from its database.
  auto token = serverproc::Login((*server)->http_addr(), "admin", "maintenance-admin");
  EXPECT_TRUE(token) << token.error().Message();
  EXPECT_EQ((*server)->Stop(), 0);
}

// --- the pieces --------------------------------------------------------------------------------

TEST(RemoveFolderInside, RemovesOnlyRealFoldersInsideAndNeverThroughLinks) {
  auto box = serverproc::Sandbox::Create();
  ASSERT_TRUE(box) << box.error().Message();
  const fs::path root = (*box)->dir() / "root";
  const fs::path outside = (*box)->dir() / "outside";
  Write(outside / "keep.txt", "mine");
  Write(root / "inside" / "deep" / "file", "x");
  fs::create_directory_symlink(outside, root / "inside" / "link");
  fs::create_symlink(outside / "keep.txt", root / "inside" / "deep" / "file-link");
  fs::create_directory_symlink(outside, root / "out-link");
  fs::create_directory_symlink(root, (*box)->dir() / "root-link");

  // The rows run in order on one tree, and the row that succeeds comes last, since it deletes
  // "inside". The second path begins with the root as text but leads to its neighbour, so
  // comparing prefixes of unresolved paths would accept it.
  const struct {
    fs::path path;
    bool removed;
  } cases[] = {
      {root, false},                                   // the root itself
      {root / ".." / "outside", false},                // beside it
      {root / "out-link", false},                      // a link leading out
      {root / "out-link" / "..", false},               // the root again, through a link
      {root / "missing", false},                       // nothing there
      {(*box)->dir() / "root-link" / "inside", true},  // reached through a link to the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The root is itself given as a link in every row, so both paths must be resolved before they
    // are compared. The first row then shows that the real root is still recognised as the root.
    auto removed = RemoveFolderInside((*box)->dir() / "root-link", c.path);
    EXPECT_EQ(bool(removed), c.removed) << (removed ? "" : removed.error().Message());
    EXPECT_EQ(serverproc::ReadFile(outside / "keep.txt"), "mine");
  }
  // The folder is gone with both links it held, while the check after each row shows that their
  // target kept its content.
  EXPECT_FALSE(fs::exists(root / "inside"));
  EXPECT_TRUE(fs::is_symlink(root / "out-link"));
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(RuntimeEndpointOnline, OnlyAListenerAnswers) {
  // A bare listener that does not call accept. The kernel completes connections into the backlog,
  // so a TCP connection is enough to count as online and no HTTP answer is needed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The address was bound with port 0, which lets the kernel choose a free port; this call reads
  // the chosen one back, in network byte order.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  EXPECT_TRUE(RuntimeEndpointOnline("http://127.0.0.1:" + port));
  // A host name and a path after the port are accepted as well.
  EXPECT_TRUE(RuntimeEndpointOnline("http://localhost:" + port + "/api/"));
  // An address that is malformed or names no port counts as offline; the function answers false
  // for it and does not fail.
  for (const std::string& offline : {std::string("http://127.0.0.1"), std::string("not a url"), std::string(""),
                                     std::string("http://[::1"), std::string("http://127.0.0.1:")}) {
    EXPECT_FALSE(RuntimeEndpointOnline(offline)) << offline;
  }
  ::close(fd);
  // The same address as in the first check, now without a listener, so the earlier answer came
  // from the socket and not from the form of the address.
  EXPECT_FALSE(RuntimeEndpointOnline("http://127.0.0.1:" + port));
}

}  // namespace
}  // namespace talveron::cli::runtime_maintenance_test
