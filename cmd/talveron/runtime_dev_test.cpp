// talveron runtime install --dev-source, run as a developer runs it: the
// built program with a temporary HOME made by talveron init, the fake uv
// first on PATH (its "sync" makes the project's .venv with a runner that
// starts the fake simulation runtime), and that runtime scripted through
// its environment.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime_sandbox_testing.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/manifest.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"

namespace talveron::cli::runtime_dev_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonLines;
using testing::Mode;
using testing::Names;
using ::testing::Pair;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;
using testing::Write;

const std::string kInstalled = "✓ 开发 Runtime dev-robosuite-1.5 已安装并标记 development；不得用于 RC 验收\n";

// The profile decides whether the catalog passes the installer's compatibility check, and the
// scene id lets a test tell which of two catalogs is in place afterwards.
std::string CatalogYAML(const std::string& scene_id, const std::string& profile) {
  return "schema_version: 1\ncatalog_version: \"dev\"\nentries:\n  - scene_id: " + scene_id +
         "\n    name: Dev scene\n    engine: mujoco\n    loader: robosuite\n    source: robosuite\n"
         "    compatible_runtime_profile: " +
         profile +
         "\n    versions:\n      - version: \"1.0.0\"\n        runtime_scene_key: Lift\n        published: true\n"
         "        variants:\n          - variant_id: default\n            name: 默认环境\n"
         "            kind: environment_config\n";
}

// A listener on 127.0.0.1:port, closed when it goes.
class Listener {
 public:
  // Stops at the first call that fails and leaves ok_ false, so a caller must ask ok() before
  // relying on the port being held. Only the loopback address is bound.
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The names that appear in a folder (created or moved in) while it lives.
class FolderArrivals {
 public:
  // The watch is set in the constructor, before the thread starts, so the kernel queues names from
  // this moment on even if the thread gets going late. Non-blocking reads let Run empty the queue
  // and then return to poll.
  explicit FolderArrivals(const fs::path& dir)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(inotify_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Started in the constructor's body, when mu_ and names_ exist although they are declared
    // after thread_.
    thread_ = std::thread([this] { Run(); });
  }
  ~FolderArrivals() { Stop(); }
  // May be called more than once: the first call ends the thread and closes both descriptors,
  // later ones, such as the destructor's, find nothing to join and just return the names.
  std::vector<std::string> Stop() {
    if (thread_.joinable()) {
      // An eventfd takes writes of eight bytes, hence the uint64_t.
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
      ::close(inotify_);
      ::close(stop_);
    }
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void Run() {
    // Events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // A poll interrupted by a signal is simply tried again; fds is rebuilt on each round.
      if (::poll(fds, 2, -1) < 0) continue;
      ssize_t n;
      while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          // len is 0 for an event without a name, such as one about the watched folder itself.
          if (event->len > 0) {
            std::lock_guard lock(mu_);
            names_.emplace_back(event->name);
          }
          // Records vary in length because the padded name follows the fixed part: with a 16-byte
          // header and len 32 the next one starts 48 bytes further on.
          p += sizeof(inotify_event) + event->len;
        }
      }
      // Tested after the queue has been emptied, so names that arrived before Stop was called are
      // still recorded.
      if (fds[1].revents != 0) return;
    }
  }
  int inotify_;
  int stop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

class DevInstallTest : public testing::RuntimeSandboxTest {
 protected:
  void SetUp() override {
    // Ends the set-up when the base class fails, since box_ is used right below.
    ASSERT_NO_FATAL_FAILURE(RuntimeSandboxTest::SetUp());
    work_ = box_->work();
    src_ = work_ / "plugin-mujoco";
    // The root file satisfies the installer's check of --dev-source; the one below
    // profiles/robosuite belongs to the project that uv is pointed at.
    Write(src_ / "pyproject.toml", "[project]\nname = \"plugin-mujoco\"\n");
    Write(src_ / "profiles" / "robosuite" / "pyproject.toml", "[project]\nname = \"robosuite-profile\"\n");
    fs::create_directories(work_ / "models" / "franka");
    // Passing the model folder through a link lets the tests see that the resolved path is what
    // gets stored and handed to the runtime.
    fs::create_symlink(work_ / "models" / "franka", work_ / "model-link");
  }

  // The secrets are planted so that a test can show they do not reach the runtime's environment.
  // The child setting gives ExpectTornDown a second process to look for.
  std::vector<std::string> MoreEnv() const override {
    return {"FAKE_SIM_RUNTIME_ENV_DUMP=" + (box_->dir() / "runtime-env.json").string(), "FAKE_SIM_RUNTIME_CHILD=1",
            "TALVERON_ADMIN_PASSWORD=admin-secret", "TALVERON_LLM_API_KEY_OPENAI=sk-secret",
            "TALVERON_RUNTIME_REGISTRY_TOKEN=registry-secret"};
  }
  // runtime install --dev-source <src> --profile robosuite-1.5 --model-root
  // <link> [--endpoint <free port>] and more.
  RunResult Install(std::vector<std::string> more = {}, bool default_endpoint = false,
                    const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> args = {"runtime",   "install",       "--dev-source", src_.string(),
                                     "--profile", "robosuite-1.5", "--model-root", (work_ / "model-link").string()};
    if (!default_endpoint) {
      args.push_back("--endpoint");
      // The slash is added on purpose: the catalog test compares the stored endpoint with
      // Endpoint(), which has to come out without it.
      args.push_back(Endpoint() + "/");
    }
    args.insert(args.end(), more.begin(), more.end());
    return Run(std::move(args), extra_env);
  }
  fs::path Manifest() const { return Root() / "runtimes.d" / "dev-robosuite-1.5.yaml"; }

  // No process of the runner's group and no smoke log is left.
  void ExpectTornDown() const {
    // The file is missing when no runtime was started, as with a busy port; then only the smoke
    // logs are looked at.
    if (fs::exists(Pids())) {
      const json pids = json::parse(serverproc::ReadFile(Pids()));
      EXPECT_FALSE(ports::process::Alive(pids["pid"].get<int>()));
      // Without this a child that never started would pass for one that was ended.
      EXPECT_GT(pids["child"].get<int>(), 0);
      EXPECT_FALSE(ports::process::Alive(pids["child"].get<int>()));
    }
    for (const auto& name : Names(tmp_)) EXPECT_FALSE(name.starts_with("talveron-runtime-smoke-")) << name;
  }

  fs::path work_, src_;
};

// Status 2 stands for wrong usage and 1 for a failed installation. The later cases get further
// into the installer one by one, which also fixes the order in which it checks things.
TEST_F(DevInstallTest, UsageAndSourceErrors) {
  RunResult twice = Run({"runtime", "install", "p@1.0.0", "q@1.0.0"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "重复提供 pack@version\n");
  RunResult both = Run({"runtime", "install", "p@1.0.0", "--pack", "f.runtime.tar.zst"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "必须且只能选择 pack@version、--pack 或 --dev-source\n");
  RunResult help = Run({"runtime", "install", "--help"});
  EXPECT_EQ(help.status, 2);
  for (const char* text :
       {"配置文件路径", "离线 Runtime Pack 制品", "plugin-mujoco 源码目录（仅开发）", "开发源码模式的 Runtime Profile",
        "本机 installation_id", "已有 installation_id（upgrade）", "Runtime Pack Registry HTTPS 根地址",
        "离线制品 SHA256", "MuJoCo 资产根目录", "Robot Model Bundle 根目录", "固定版本 LIBERO 源码/数据目录",
        "固定版本 LIBERO-Pro 目录", "开发模式场景目录 YAML", "本机 Runtime endpoint 覆盖", "确认外部内容许可，可重复",
        "升级或修复同一 installation"}) {
    EXPECT_THAT(help.err, HasSubstr(text));
  }

  // The source does not exist either, yet the missing profile is reported, because it is checked
  // first.
  RunResult no_profile = Run({"runtime", "install", "--dev-source", "/nowhere"});
  EXPECT_EQ(no_profile.status, 1);
  EXPECT_EQ(no_profile.err, "Runtime 安装失败: --dev-source 必须同时提供 --profile\n");
  // The installation's folders exist from here on.
  for (const char* dir : {"runtimes.d", "content/scene-catalogs", "runtime-packs", "runtime-envs"}) {
    EXPECT_EQ(Mode(Root() / dir), 0700u) << dir;
  }
  EXPECT_EQ(Mode(WorkFolder()), 0700u);

  // Both the folder and the profile are wrong here; the folder is the one reported. The next case
  // uses the right folder and so reaches the profile check.
  RunResult no_project = Run({"runtime", "install", "--dev-source", work_.string(), "--profile", "nope"});
  EXPECT_EQ(no_project.status, 1);
  EXPECT_EQ(no_project.err, "Runtime 安装失败: --dev-source 不是 plugin-mujoco 源码根目录\n");
  RunResult unsupported = Run({"runtime", "install", "--dev-source", src_.string(), "--profile", "nope"});
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_EQ(unsupported.err, "Runtime 安装失败: 开发模式 profile 不受支持\n");
  RunResult bad_id = Install({"--installation-id", "Dev"});
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(bad_id.err, "Runtime 安装失败: installation_id 格式无效\n");

  // The message joins the exit status with the trimmed output, so uv's own line break does not
  // show up as an empty line.
  RunResult sync = Install(
      {}, false, {"FAKE_UV_FAIL=sync", "FAKE_UV_FAIL_OUTPUT=error: lock out of date\n", "FAKE_UV_FAIL_STATUS=7"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, "Runtime 安装失败: 同步开发 Runtime 环境失败: exit status 7: error: lock out of date\n");
  // No process ids were written, so a failed sync stops the installation before the runtime is
  // launched.
  EXPECT_FALSE(fs::exists(Pids()));
  EXPECT_THAT(Names(Root() / "runtimes.d"), IsEmpty());

  RunResult pack = Run({"runtime", "install", "p@1.0.0"});
  EXPECT_EQ(pack.status, 1);
  EXPECT_THAT(pack.err, StartsWith("Runtime 安装失败: "));
}

TEST_F(DevInstallTest, InstallsOnTheProfilesDefaultEndpoint) {
  port_.Release();
  {
    // The default port is fixed, so the test can run only where it is free. The probe closes at
    // the end of the block; left open, it would make the smoke test find the port taken.
    Listener busy(8091);
    if (!busy.ok()) GTEST_SKIP() << "port 8091 is in use on this machine";
  }
  RunResult r = Install({}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalled);
  EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal

  const auto uv = JsonLines(box_->dir() / "uv.jsonl");
  ASSERT_EQ(uv.size(), 1u);
  // The profile's own project folder is passed, not the root of the checkout.
  EXPECT_EQ(uv[0]["args"], json({"sync", "--project", (src_ / "profiles" / "robosuite").string(), "--frozen"}));

  std::vector<std::string> bodies;
  for (const auto& request : JsonLines(box_->dir() / "requests.jsonl")) {
    if (request["path"] == "/api/v1/scenes/Lift/instances") bodies.push_back(request["body"]);
  }
  // Compared as text, so this also holds the order of the members and the absence of spaces, and
  // shows that the scene is started just once.
  EXPECT_THAT(
      bodies,
      ElementsAre(R"({"headless":true,"layout":"default","request_id":"talveron-runtime-install-smoke","seed":7})"));

  const json env = json::parse(serverproc::ReadFile(box_->dir() / "runtime-env.json"));
  EXPECT_EQ(env["TALVERON_SIM_PROFILE"], "robosuite-1.5");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["MUJOCO_GL"], "glfw");
  // The option named the link; the runtime gets the folder behind it.
  EXPECT_EQ(env["FRANKA_MODEL_ROOT"], fs::canonical(work_ / "models" / "franka").string());
  EXPECT_EQ(env["PLUGIN_MUJOCO_HOST"], "127.0.0.1");
  EXPECT_EQ(env["PLUGIN_MUJOCO_PORT"], "8091");
  EXPECT_EQ(env["HOME"], box_->home().string());
  for (const char* secret :
       {"TALVERON_ADMIN_PASSWORD", "TALVERON_LLM_API_KEY_OPENAI", "TALVERON_RUNTIME_REGISTRY_TOKEN"}) {
    EXPECT_FALSE(env.contains(secret)) << secret;
  }
  ExpectTornDown();

  EXPECT_EQ(Mode(Manifest()), 0640u);
  auto manifest = simulation::LoadRuntimeInstallationFile(Manifest());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->schema_version, 2);
  EXPECT_TRUE(manifest->development);
  EXPECT_TRUE(manifest->enabled);
  EXPECT_EQ(manifest->endpoint, "http://127.0.0.1:8091");
  EXPECT_EQ(manifest->installed_version, "development");
  EXPECT_EQ(manifest->pack_id, "dev-robosuite-1.5");
  EXPECT_EQ(manifest->pack_version, "0.4.0-dev");
  EXPECT_EQ(manifest->runner, "robosuite-1.5");
  EXPECT_EQ(manifest->launch_mode, "process");
  EXPECT_EQ(manifest->environment_path, (src_ / "profiles" / "robosuite" / ".venv").string());
  EXPECT_EQ(manifest->pack_path, "");
  EXPECT_EQ(manifest->scene_catalog_path, "");
  EXPECT_THAT(manifest->content_refs, ElementsAre(Pair("franka_model", fs::canonical(work_ / "models" / "franka"))));
  EXPECT_EQ(manifest->profile.name, "robosuite-1.5 (development)");
  EXPECT_EQ(manifest->diagnostic, "");
  // Closes the circle: the check command must accept the manifest that the installation has just
  // written.
  RunResult check = Run({"runtime", "check", "--id", "dev-robosuite-1.5"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(DevInstallTest, FailedSmokeTestsInstallNothing) {
  const struct {
    const char* name;
    json script;  // for the fake runtime; null: a listener holds the port
    std::string want;
  } cases[] = {
      {"port in use", nullptr, "Runtime smoke 端口已被占用: 127.0.0.1:" + std::to_string(port_.port())},
      {"start 202",
       {{"routes", {{"POST /api/v1/scenes/{key}/instances", {{"status", 202}, {"body_text", "later"}}}}}},
       "Runtime smoke 启动场景失败 HTTP 202: later"},
      {"loading failed", {{"start_state", "failed"}}, "Runtime smoke 场景加载失败: {\"instance_id\": \"inst-"},
      {"stop 409",
       {{"routes", {{"POST /api/v1/scene-instances/{id}/stop", {{"status", 409}}}}}},
       "Runtime smoke 停止场景失败 HTTP 409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether this file exists is used below to tell if the runtime was started, so one left by an
    // earlier case would spoil the answer.
    fs::remove(Pids());
    std::vector<std::string> env;
    std::unique_ptr<Listener> busy;
    if (c.script.is_null()) {
      port_.Release();
      // Owned by the loop body, so the port is free again for the next case. The reserved port is
      // released first, or this bind could fail.
      busy = std::make_unique<Listener>(port_.port());
      ASSERT_TRUE(busy->ok());
    } else {
      Write(box_->dir() / "script.json", c.script.dump());
      env.push_back("FAKE_SIM_RUNTIME_SCRIPT=" + (box_->dir() / "script.json").string());
    }
    RunResult r = Install({}, false, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Runtime 安装失败: " + c.want));
    EXPECT_EQ(r.out, "");
    // With the port taken no runtime may be launched; in the scripted cases it must have been, or
    // they would have failed for another reason.
    EXPECT_EQ(fs::exists(Pids()), !c.script.is_null());
    EXPECT_THAT(Names(Root() / "runtimes.d"), IsEmpty());
    ExpectTornDown();
  }
}

TEST_F(DevInstallTest, SceneCatalogsAreCheckedAndSwappedWhole) {
  const fs::path readme = work_ / "catalog-readme";
  Write(readme / "catalog.yaml", CatalogYAML("dev-lift", "robosuite-1.5"));
  // The catalog itself is valid, so the extra file alone causes the refusal.
  Write(readme / "README.md", "notes\n");
  RunResult r = Install({"--scene-catalog", readme.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Runtime 安装失败: 开发场景目录包含不支持的文件: README.md\n");

  const fs::path other = work_ / "catalog-other";
  // Loads without error but is meant for another profile, so it gets as far as the installer's own
  // compatibility check.
  Write(other / "catalog.yaml", CatalogYAML("native-scene", "native-mujoco"));
  r = Install({"--scene-catalog", other.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Runtime 安装失败: 开发场景目录没有兼容条目\n");
  EXPECT_THAT(Names(Catalogs()), IsEmpty());
  EXPECT_THAT(Names(Root() / "runtimes.d"), IsEmpty());

  const fs::path first = work_ / "catalog-first";
  Write(first / "catalog.yaml", CatalogYAML("dev-lift", "robosuite-1.5"));
  // The capital letters show that the allowed extensions are matched in any letter case.
  Write(first / "SCENE.YAML", "notes: {}\n");
  r = Install({"--scene-catalog", first.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalled);
  const fs::path target = Catalogs() / "dev-robosuite-1.5";
  EXPECT_THAT(Names(target), ElementsAre("SCENE.YAML", "catalog.yaml"));
  auto manifest = simulation::LoadRuntimeInstallationFile(Manifest());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->scene_catalog_path, (target / "catalog.yaml").string());
  EXPECT_EQ(manifest->endpoint, Endpoint());  // the trailing slash of --endpoint is gone
  const std::string installed = serverproc::ReadFile(Manifest());

  const fs::path second = work_ / "catalog-second";
  Write(second / "catalog.yaml", CatalogYAML("dev-stack", "robosuite-1.5"));
  // Without --replace the refusal must come before the swap: the old scene is still there and the
  // manifest is unchanged byte for byte.
  r = Install({"--scene-catalog", second.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Runtime 安装失败: 开发 Runtime 已存在；修复时使用 --replace\n");
  EXPECT_THAT(serverproc::ReadFile(target / "catalog.yaml"), HasSubstr("dev-lift"));
  EXPECT_EQ(serverproc::ReadFile(Manifest()), installed);

  // The swap never puts a working copy into the catalogs folder, which the
  // server reads whole.
  FolderArrivals arrivals(Catalogs());
  r = Install({"--scene-catalog", second.string(), "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The new catalog arrives by one rename and so gives one name. Moving the old one out is not
  // counted, as departures are not watched; a stage or a .previous folder made here would add a
  // name.
  EXPECT_THAT(arrivals.Stop(), ElementsAre("dev-robosuite-1.5"));
  // SCENE.YAML came with the first catalog only. Its absence shows that the folder was replaced,
  // not merged.
  EXPECT_THAT(Names(target), ElementsAre("catalog.yaml"));
  EXPECT_THAT(serverproc::ReadFile(target / "catalog.yaml"), HasSubstr("dev-stack"));
  EXPECT_THAT(Names(Catalogs()), ElementsAre("dev-robosuite-1.5"));
  // Both the stage and the set-aside old catalog must be gone after a successful swap.
  EXPECT_THAT(Names(WorkFolder()), IsEmpty());
  EXPECT_THAT(Names(Root() / "runtimes.d"), ElementsAre("dev-robosuite-1.5.yaml"));
  ExpectTornDown();
}

TEST_F(DevInstallTest, TerminalShowsProgressLines) {
  // No --model-root is given here, so this also covers an installation without content folders.
  ProgramOptions o = Options(
      {"runtime", "install", "--dev-source", src_.string(), "--profile", "robosuite-1.5", "--endpoint", Endpoint()});
  o.terminal = true;
  RunResult r = testing::Run(o);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("同步开发 Runtime 环境（uv sync）（已用 0s）"));
  // Stops before the seconds, which depend on how long the runtime takes to answer.
  EXPECT_THAT(r.out, HasSubstr("Runtime smoke: 等待 healthz（已用 "));
  // The last character is cut off because a terminal turns the line break into a carriage return
  // and a line feed.
  EXPECT_THAT(r.out, HasSubstr(kInstalled.substr(0, kInstalled.size() - 1)));
}

TEST_F(DevInstallTest, InterruptEndsTheSmokeTestAndItsRuntime) {
  // The health answer is held back for 3600000 ms, one hour, so the program is sure to be still
  // waiting when the signal comes.
  auto program = testing::Program::Start(Options(
      {"runtime", "install", "--dev-source", src_.string(), "--profile", "robosuite-1.5", "--endpoint", Endpoint()},
      {"FAKE_SIM_RUNTIME_HEALTH_AFTER_MS=3600000"}));
  ASSERT_TRUE(program) << program.error().Message();
  // Waits until the runtime has written its process ids; a signal sent earlier could end the
  // program with no runtime to clean up.
  ASSERT_TRUE(serverproc::WaitForText(Pids(), "pid", std::chrono::seconds(20)));
  ASSERT_EQ(::kill((*program)->pid(), SIGINT), 0);
  auto status = (*program)->Wait();
  ASSERT_TRUE(status);
  // The program ends by itself with an error, after stopping the runtime, and is not simply killed
  // by the signal.
  EXPECT_EQ(*status, 1);
  EXPECT_EQ((*program)->Error(), "Runtime 安装失败: context canceled\n");
  ExpectTornDown();
  EXPECT_THAT(Names(Root() / "runtimes.d"), IsEmpty());
}

}  // namespace
}  // namespace talveron::cli::runtime_dev_test
