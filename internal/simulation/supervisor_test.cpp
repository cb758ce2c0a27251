/*
 * Exercises the supervisor in two ways. The RuntimeSupervisor tests run the fake runtime as a real
 * child process or point a manifest at an endpoint, and check pids, environment, answers and
 * installation status. The RuntimeSupervisorSlots tests put a FakeLauncher behind each
 * installation while a FakeRuntime answers at the endpoint, so process death, stuck stops and slot
 * waiting can be set from the test. Both use the Runtimes fixture: Add the manifests, Build the
 * catalog, registry and supervisor from them, then call the supervisor or the operations. Two
 * clocks that jump or step replace real waiting for start deadlines.
 */
#include "internal/simulation/supervisor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using namespace std::chrono_literals;
using testing::Edit;
using testing::FakeRuntime;
using testing::FakeRuntimeProcessManifest;
using testing::FreeLoopbackPort;
using ::testing::HasSubstr;
using testing::ReadJsonFile;
using testing::RemoteRuntimeManifest;
using testing::ScopedEnv;
using testing::TempDir;

// Installations from manifests in a temporary runtimes folder, with the
// registry, supervisor and operations the server builds from them.
class Runtimes {
 public:
  explicit Runtimes(RuntimeSupervisorOptions options = {}, const core::Clock& clock = core::SystemClock())
      : options_(std::move(options)), clock_(clock) {}
  // Closes the supervisor so that launched processes do not outlive their test, and fails the test
  // when a stop fails. Tests that make a process stuck must therefore release it before they end.
  // supervisor_ is null when Build was not reached or did not finish.
  ~Runtimes() {
    if (supervisor_) {
      EXPECT_TRUE(supervisor_->Close(core::Context::Background()));
    }
  }

  void Add(const std::string& id, const std::string& manifest) { dir_.Write("runtimes/" + id + ".yaml", manifest); }

  // Loads the folder as the server does at start-up.
  void Build() {
    auto catalog = LoadRuntimeInstallations(dir_.path() / "runtimes");
    ASSERT_TRUE(catalog) << catalog.error().Message();
    catalog_ = std::move(*catalog);
    auto registry = NewRuntimeRegistryFromCatalog(*catalog_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    supervisor_ = std::make_unique<RuntimeSupervisor>(registry_.get(), clock_, options_);
    ops_ = std::make_unique<RuntimeInstallationRuntimes>(catalog_.get(), registry_.get(), supervisor_.get());
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string Workdir() const { return dir_.path().string(); }

  RuntimeInstallationView View(const std::string& id) const { return *catalog_->View(id); }

  // The order of these members matters: they are destroyed from the bottom up, so the operations
  // go before the supervisor, the supervisor before the registry it points to, and the folder
  // last.
  TempDir dir_;
  RuntimeSupervisorOptions options_;
  // Kept by reference, so a test with its own clock declares it before the Runtimes.
  const core::Clock& clock_;
  std::unique_ptr<RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<RuntimeRegistry> registry_;
  std::unique_ptr<RuntimeSupervisor> supervisor_;
  std::unique_ptr<RuntimeInstallationRuntimes> ops_;
};

// The pids the fake runtime wrote: its own and its child's (0 for none).
std::pair<int, int> Pids(const std::string& pid_file) {
  auto json = ReadJsonFile(pid_file);
  EXPECT_TRUE(json) << json.error().Message();
  if (!json) return {0, 0};
  return {(*json)["pid"].get<int>(), (*json)["child"].get<int>()};
}

// A clock that stands still until a file exists and an hour later from then
// on: a wait on it for less than an hour ends once the file is written.
class StillUntilWritten final : public core::Clock {
 public:
  explicit StillUntilWritten(std::string path) : path_(std::move(path)) {}
  core::Time Now() const override {
    std::error_code ec;
    // With a start timeout of 2 s and the file absent when the deadline is taken, the deadline is
    // start_ + 2 s. The first reading after the file appears is start_ + 3600 s, which is past it.
    // The error code form of exists does not throw on a file system error, and such an error
    // counts as not written.
    return std::filesystem::exists(path_, ec) ? start_.Add(std::chrono::hours(1)) : start_;
  }

 private:
  std::string path_;
  core::Time start_ = core::Time::FromUnix(1800000000, 0);
};

std::string Answer(const core::Error& err) {
  HTTPError answer = HTTPErrorFor(err);
  return std::to_string(answer.status) + " " + answer.code + " " + answer.message;
}

// The runtime reports healthy only 300 ms after its start, so the first probe fails and Ensure has
// to go through its waiting loop. Its child process shows whether a stop reaches more than the
// launched pid.
TEST(RuntimeSupervisor, StartTestWaitsForHealthThenStopEndsTheGroup) {
  Runtimes rt;
  int port = FreeLoopbackPort();
  rt.Add("local", FakeRuntimeProcessManifest("local", port, rt.Workdir(),
                                             {"--health-after-ms", "300", "--child", "--pid-file", rt.Path("pids")}));
  rt.Build();
  auto ctx = core::Context::Background();

  auto info = rt.ops_->EnsureRuntimeInstallation(ctx, "local");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->managed);
  EXPECT_EQ(info->runtime_installation_id, "local");
  EXPECT_EQ(info->runtime_profile_id, "native-mujoco");
  EXPECT_EQ(info->engine, "mujoco");
  EXPECT_TRUE(info->capabilities.viewer);  // the runtime's own capabilities
  auto answer = RuntimeAnswer(*info);
  EXPECT_EQ(answer["runtime"]["runtime_installation_id"], "local");
  EXPECT_EQ(answer["runtime"]["managed"], true);
  EXPECT_EQ(rt.View("local").status, kStatusReady);
  auto [pid, child] = Pids(rt.Path("pids"));
  // Rules out the zeros of a failed read, which would make the later checks on the child
  // pointless.
  ASSERT_GT(child, 0);

  // A second start finds it ready and starts nothing.
  auto again = rt.supervisor_->Ensure(ctx, "local");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->managed);
  EXPECT_EQ(Pids(rt.Path("pids")).first, pid);
  auto probed = rt.ops_->ProbeRuntimeInstallation(ctx, "local");
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probed->managed);

  auto stopped = rt.ops_->StopRuntimeInstallation(ctx, "local");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(StopRuntimeAnswer("local", *stopped).dump(),
            R"({"runtime_installation_id":"local","managed_process_stopped":true})");
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_FALSE(ports::process::Alive(child));
  EXPECT_EQ(rt.View("local").status, kStatusOffline);
  auto second = rt.ops_->StopRuntimeInstallation(ctx, "local");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST(RuntimeSupervisor, NeverAnsweringRuntimeTimesOutAndIsEnded) {
  // The start's deadline passes once the runtime listens (and has written
  // its pids), without waiting for its 2 s.
  TempDir pids_dir;
  const std::string pids = (pids_dir.path() / "pids").string();
  StillUntilWritten clock(pids);
  RuntimeSupervisorOptions options;
  options.start_timeout = 2s;
  Runtimes rt(options, clock);
  int port = FreeLoopbackPort();
  rt.Add("slow", FakeRuntimeProcessManifest("slow", port, rt.Workdir(),
                                            {"--health-after-ms", "3600000", "--child", "--pid-file", pids}));
  rt.Build();

  auto info = rt.ops_->EnsureRuntimeInstallation(core::Context::Background(), "slow");
  ASSERT_FALSE(info);
  EXPECT_THAT(Answer(info.error()), HasSubstr("503 SIMULATION_OFFLINE 仿真 Runtime 不可用: profile slow 启动超时: "));
  auto [pid, child] = Pids(pids);
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_FALSE(ports::process::Alive(child));
  auto view = rt.View("slow");
  EXPECT_EQ(view.status, kStatusFailed);
  EXPECT_EQ(view.diagnostic, info.error().Message());
  auto stopped = rt.supervisor_->StopManaged(core::Context::Background(), "slow");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);  // the failed start left nothing behind
}

TEST(RuntimeSupervisor, CancelledCallerEndsItsStart) {
  Runtimes rt;
  int port = FreeLoopbackPort();
  rt.Add("slow", FakeRuntimeProcessManifest("slow", port, rt.Workdir(),
                                            {"--health-after-ms", "3600000", "--pid-file", rt.Path("pids")}));
  rt.Build();
  // 1.5 s is well under the default start timeout of 20 s, so the caller's context ends first and
  // Ensure reports its deadline instead of a start timeout. The clean-up can still run because it
  // uses a context of its own.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1500ms);
  auto info = rt.supervisor_->Ensure(ctx, "slow");
  cancel();
  ASSERT_FALSE(info);
  EXPECT_TRUE(core::Is(info.error(), core::ErrDeadlineExceeded));
  // The process may be stopped before it has written the file, so the pid is checked only when
  // there is one.
  if (auto pids = ReadJsonFile(rt.Path("pids"))) {
    EXPECT_FALSE(ports::process::Alive((*pids)["pid"].get<int>()));
  }
  EXPECT_FALSE(*rt.supervisor_->StopManaged(core::Context::Background(), "slow"));
}

// No launch plan means no waiting loop: one failed probe settles it, and the message says that the
// probe failed rather than that a start timed out.
TEST(RuntimeSupervisor, RemoteRuntimeThatIsDownFailsAtOnce) {
  Runtimes rt;
  rt.Add("far", RemoteRuntimeManifest("far", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort())));
  rt.Build();
  auto ctx = core::Context::Background();
  auto info = rt.ops_->EnsureRuntimeInstallation(ctx, "far");
  ASSERT_FALSE(info);
  EXPECT_THAT(Answer(info.error()), HasSubstr("503 SIMULATION_OFFLINE 仿真 Runtime 不可用: profile far 探测失败: "));
  auto probed = rt.ops_->ProbeRuntimeInstallation(ctx, "far");
  ASSERT_FALSE(probed);
  EXPECT_EQ(HTTPErrorFor(probed.error()).status, 503);
  EXPECT_EQ(rt.View("far").status, kStatusOffline);
  EXPECT_EQ(rt.View("far").diagnostic, probed.error().Message());
}

TEST(RuntimeSupervisor, ReportedProfileProblems) {
  auto fake = FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  Runtimes rt;
  rt.Add("far", RemoteRuntimeManifest("far", (*fake)->endpoint()));
  rt.Build();
  auto ctx = core::Context::Background();

  core::Json profile = {{"runtime_profile_id", "native-mujoco"},
                        {"engine", "mujoco"},
                        {"loader", "native"},
                        {"api_version", "v1"},
                        {"environment_ready", true},
                        {"available", true}};
  core::Json twice = {{"routes", {{"GET /api/v1/runtime-profiles", {{"body", {profile, profile}}}}}}};
  ASSERT_TRUE((*fake)->Script(twice.dump()));
  auto dup = rt.ops_->EnsureRuntimeInstallation(ctx, "far");
  ASSERT_FALSE(dup);
  EXPECT_THAT(Answer(dup.error()), HasSubstr("503 SIMULATION_OFFLINE"));
  EXPECT_THAT(dup.error().Message(), HasSubstr("endpoint 重复声明 profile native-mujoco"));

  ASSERT_TRUE((*fake)->Reset());
  core::Json unavailable = profile;
  // An empty reason makes the supervisor put in its own text. The sentinel text appears twice in
  // the message below: ProbeRuntime adds the inner one, and Ensure wraps the result for an
  // installation without a launcher.
  unavailable["available"] = false;
  unavailable["unavailable_reason"] = "";
  ASSERT_TRUE((*fake)->Script(core::Json{{"profile", unavailable}}.dump()));
  auto down = rt.ops_->EnsureRuntimeInstallation(ctx, "far");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            "仿真 Runtime 不可用: profile far 探测失败: "
            "仿真 Runtime 不可用: profile native-mujoco 不可用: Runtime 环境尚未准备完成");
  // The profile matched before it was found unavailable, so Record passed it to the registry and
  // the list can say that it is known to be down.
  auto listed = RuntimeProfilesAnswer(rt.ops_->RuntimeProfiles());
  ASSERT_EQ(listed["runtime_profiles"].size(), 1u);
  EXPECT_EQ(listed["runtime_profiles"][0]["available"], false);
  EXPECT_EQ(listed["runtime_profiles"][0]["availability_known"], true);
}

TEST(RuntimeSupervisor, ConfiguredProfileFieldsAreChecked) {
  RuntimeProfile configured;
  configured.runtime_profile_id = "p";
  configured.engine = "mujoco";
  RuntimeProfile reported = configured;
  reported.loader = "native";
  reported.api_version = "v2";
  EXPECT_TRUE(MatchRuntimeProfile(configured, {reported}));  // no configured API version accepts any
  configured.api_version = "v1";
  EXPECT_EQ(MatchRuntimeProfile(configured, {reported}).error().Message(),
            "仿真 Runtime 不可用: profile p api_version 配置为 v1，Runtime 报告为 v2");
  // The API versions still differ here, v1 against v2, but the check for missing fields runs first
  // and decides the message.
  reported.loader = "";
  EXPECT_EQ(MatchRuntimeProfile(configured, {reported}).error().Message(),
            "仿真 Runtime 不可用: profile p 缺少 engine、loader 或 api_version");
  EXPECT_EQ(MatchRuntimeProfile(configured, {}).error().Message(), "仿真 Runtime 不可用: endpoint 未提供 profile p");
}

TEST(RuntimeSupervisor, RemoteAndEarlierRuntimesAreUsedButNeverStopped) {
  auto fake = FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  Runtimes rt;
  rt.Add("far", RemoteRuntimeManifest("far", (*fake)->endpoint()));
  // A process installation whose runtime still runs from an earlier run of
  // the server: its command would not even start.
  rt.Add("left", Edit(FakeRuntimeProcessManifest("left", (*fake)->port(), rt.Workdir(), {}),
                      testing::FakeRuntimeCommand().front(), "talveron-no-such-runtime"));
  rt.Build();
  auto ctx = core::Context::Background();
  // Neither installation has a process in its slot, because the first probe succeeds and the
  // launcher of "left" is not called. managed is therefore false, and a stop finds nothing to do.
  for (std::string id : {"far", "left"}) {
    SCOPED_TRACE(id);
    auto info = rt.ops_->EnsureRuntimeInstallation(ctx, id);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_FALSE(info->managed);
    auto probed = rt.ops_->ProbeRuntimeInstallation(ctx, id);
    ASSERT_TRUE(probed);
    EXPECT_FALSE(probed->managed);
    auto stopped = rt.ops_->StopRuntimeInstallation(ctx, id);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
  }
  EXPECT_TRUE(rt.supervisor_->Close(ctx));
  EXPECT_TRUE((*fake)->Reset());  // still answering
}

TEST(RuntimeSupervisor, MissingExecutableAndUnknownInstallations) {
  Runtimes rt;
  rt.Add("broken", Edit(FakeRuntimeProcessManifest("broken", FreeLoopbackPort(), rt.Workdir(), {}),
                        testing::FakeRuntimeCommand().front(), "talveron-no-such-runtime"));
  rt.Build();
  auto ctx = core::Context::Background();
  auto info = rt.ops_->EnsureRuntimeInstallation(ctx, "broken");
  ASSERT_FALSE(info);
  // The sentinel text stands here once: the launcher's error already counts as unavailable, and
  // Ensure returns such an error without wrapping it again.
  EXPECT_EQ(Answer(info.error()),
            "503 SIMULATION_OFFLINE 仿真 Runtime 不可用: 启动 MuJoCo Runtime 失败: 入口不存在 talveron-no-such-runtime"
            "（请在 mujoco-runtime 执行 uv sync --frozen --extra dev）");
  EXPECT_EQ(rt.View("broken").status, kStatusFailed);

  // Ids with a separator, an escaped separator or a parent step get the same answer as a plain
  // unknown name, from each of the three operations.
  for (std::string id : {"a/b", "a%2Fb", "../broken", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Answer(rt.ops_->EnsureRuntimeInstallation(ctx, id).error()), "404 SIMULATION_NOT_FOUND 仿真资源不存在");
    EXPECT_EQ(Answer(rt.ops_->ProbeRuntimeInstallation(ctx, id).error()), "404 SIMULATION_NOT_FOUND 仿真资源不存在");
    EXPECT_EQ(Answer(rt.ops_->StopRuntimeInstallation(ctx, id).error()), "404 SIMULATION_NOT_FOUND 仿真资源不存在");
  }
}

TEST(RuntimeSupervisor, RuntimeEnvironment) {
  // The child should see the variables its manifest refers to, under the names given there and,
  // for the key, under the referenced name too. The admin password and the key without a reference
  // must stay out.
  ScopedEnv admin("TALVERON_ADMIN_PASSWORD", "admin-secret");
  ScopedEnv named("TALVERON_LLM_API_KEY_NAMED", "named-key");
  ScopedEnv other("TALVERON_LLM_API_KEY_OTHER", "other-key");
  ScopedEnv gl("TALVERON_MUJOCO_GL", "egl");
  ScopedEnv server_gl("MUJOCO_GL", "server-value");
  Runtimes rt;
  rt.Add("local",
         FakeRuntimeProcessManifest("local", FreeLoopbackPort(), rt.Workdir(), {"--env-dump", rt.Path("env.json")},
                                    "environment_refs:\n  MUJOCO_GL: TALVERON_MUJOCO_GL\n"
                                    "  MODEL_KEY: TALVERON_LLM_API_KEY_NAMED\n"));
  rt.Build();
  auto info = rt.supervisor_->Ensure(core::Context::Background(), "local");
  ASSERT_TRUE(info) << info.error().Message();
  auto env = ReadJsonFile(rt.Path("env.json"));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["MUJOCO_GL"], "egl");  // the manifest's entry replaces the server's value
  EXPECT_EQ((*env)["MODEL_KEY"], "named-key");
  EXPECT_EQ((*env)["TALVERON_LLM_API_KEY_NAMED"], "named-key");
  EXPECT_FALSE(env->contains("TALVERON_LLM_API_KEY_OTHER"));
  EXPECT_FALSE(env->contains("TALVERON_ADMIN_PASSWORD"));
  EXPECT_TRUE(env->contains("PATH"));
}

TEST(RuntimeSupervisor, DisablingARunningRuntimeStopsItFirst) {
  Runtimes rt;
  rt.Add("local",
         FakeRuntimeProcessManifest("local", FreeLoopbackPort(), rt.Workdir(), {"--pid-file", rt.Path("pids")}));
  rt.Add("later", Edit(RemoteRuntimeManifest("later", "http://127.0.0.1:9"), "enabled: true", "enabled: false"));
  rt.Build();
  auto ctx = core::Context::Background();
  ASSERT_TRUE(rt.supervisor_->Ensure(ctx, "local"));
  int pid = Pids(rt.Path("pids")).first;
  ASSERT_TRUE(ports::process::Alive(pid));

  RuntimeInstallationService service(rt.catalog_.get(), rt.supervisor_.get());
  auto disabled = service.SetRuntimeInstallationEnabled(ctx, "local", false);
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_TRUE(disabled->server_restart_required);
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_THAT(rt.dir_.Read("runtimes/local.yaml"), HasSubstr("enabled: false"));

  // Enabled after start-up and disabled again: nothing runs, nothing to stop.
  ASSERT_TRUE(service.SetRuntimeInstallationEnabled(ctx, "later", true));
  // StopRuntimeInstallation answers false for an installation without a slot, where StopManaged
  // would return ErrNotFound.
  auto again = service.SetRuntimeInstallationEnabled(ctx, "later", false);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(RuntimeSupervisor, CloseStopsEveryManagedRuntime) {
  Runtimes rt;
  for (std::string id : {"one", "two"}) {
    rt.Add(id,
           FakeRuntimeProcessManifest(id, FreeLoopbackPort(), rt.Workdir(), {"--child", "--pid-file", rt.Path(id)}));
  }
  rt.Build();
  auto ctx = core::Context::Background();
  std::vector<int> pids;
  for (std::string id : {"one", "two"}) {
    auto info = rt.supervisor_->Ensure(ctx, id);
    ASSERT_TRUE(info) << info.error().Message();
    auto [pid, child] = Pids(rt.Path(id));
    pids.insert(pids.end(), {pid, child});
  }
  auto [shutdown, cancel] = core::Context::WithTimeout(ctx, 45s);
  EXPECT_TRUE(rt.supervisor_->Close(shutdown));
  cancel();
  for (int pid : pids) EXPECT_FALSE(ports::process::Alive(pid)) << pid;
  // The runtime is gone, so the probe fails and Ensure gets as far as the launch, where the closed
  // flag turns it away. A runtime still answering would be returned even after Close.
  auto late = rt.supervisor_->Ensure(ctx, "one");
  ASSERT_FALSE(late);
  EXPECT_EQ(HTTPErrorFor(late.error()).status, 503);
}

// Processes the supervisor believes it started; the runtime that answers is
// a FakeRuntime at the manifest's endpoint.
class FakeProcess final : public RuntimeProcess {
 public:
  bool Alive() override { return alive; }
  // A stuck process counts the call, reports an error and stays alive. That combination makes the
  // supervisor keep it in the slot instead of forgetting it.
  core::Status Stop(const core::Context& /*ctx*/) override {
    ++stops;
    if (stuck) return core::Fail("stuck");
    alive = false;
    return core::Ok();
  }
  // Atomic because a test may change or read these while Ensure runs on another thread.
  std::atomic<bool> alive{true};
  std::atomic<bool> stuck{false};
  std::atomic<int> stops{0};
};

class FakeLauncher final : public RuntimeLauncher {
 public:
  core::Result<std::shared_ptr<RuntimeProcess>> Start(const core::Context& /*ctx*/) override {
    auto p = std::make_shared<FakeProcess>();
    {
      std::lock_guard lock(mu);
      started.push_back(p);
    }
    // Runs after the process is listed and with mu released: a callback may call Last(), which
    // takes the same mutex and would otherwise block on its own thread.
    if (on_start) on_start();
    return std::shared_ptr<RuntimeProcess>(p);
  }
  std::shared_ptr<FakeProcess> Last() {
    std::lock_guard lock(mu);
    return started.empty() ? nullptr : started.back();
  }
  std::function<void()> on_start;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeProcess>> started;
};

// Each reading moves the time on by step.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(core::Duration step) : step_(step) {}
  // The time moves by being read, so a timeout depends on the number of readings and not on the
  // speed of the machine.
  core::Time Now() const override {
    std::lock_guard lock(mu_);
    now_ = now_.Add(step_);
    return now_;
  }

 private:
  core::Duration step_;
  mutable std::mutex mu_;
  mutable core::Time now_ = core::Time::FromUnix(1800000000);
};

// Runtimes whose launchers are FakeLaunchers, one per installation (the
// manifest's first argument after the fake runtime's path names it).
struct FakeLaunched {
  explicit FakeLaunched(RuntimeSupervisorOptions options = {}, const core::Clock& clock = core::SystemClock()) {
    // Captures this, so the object has to stay where it is until Build has made the launchers. The
    // map is filled at that point, with one entry for each installation that has a launch plan.
    options.make_launcher = [this](const RuntimeLaunchSpec& plan) {
      auto launcher = std::make_shared<FakeLauncher>();
      // Add puts the id last on the command line, which makes it the key here.
      launchers[plan.args.back()] = launcher;
      return launcher;
    };
    rt = std::make_unique<Runtimes>(std::move(options), clock);
  }
  void Add(const std::string& id, int port) {
    rt->Add(id, FakeRuntimeProcessManifest(id, port, rt->Workdir(), {"--name", id}));
  }
  std::map<std::string, std::shared_ptr<FakeLauncher>> launchers;
  std::unique_ptr<Runtimes> rt;
};

constexpr const char* kHealthDown = R"({"routes": {"GET /healthz": {"status": 503, "body_text": "starting"}}})";

TEST(RuntimeSupervisorSlots, SlotIsHeldAcrossAStartAndWaitsEndWithTheCallersContext) {
  auto fake = FakeRuntime::Start(kHealthDown);
  ASSERT_TRUE(fake) << fake.error().Message();
  RuntimeSupervisorOptions options;
  // An hour keeps the start deadline out of play, so the first Ensure ends by cancellation.
  options.start_timeout = std::chrono::hours(1);
  FakeLaunched f(options);
  f.Add("local", (*fake)->port());
  f.rt->Build();
  std::promise<void> started;
  // Set after Build, which creates the launcher. A promise can be set once, so a second start of
  // this installation would throw.
  f.launchers["local"]->on_start = [&] { started.set_value(); };

  auto [first_ctx, cancel_first] = core::Context::WithCancel(core::Context::Background());
  std::future<core::Result<RuntimeInfo>> first =
      std::async(std::launch::async, [&, ctx = first_ctx] { return f.rt->supervisor_->Ensure(ctx, "local"); });
  // Once the launcher has run, the first call is known to hold the slot, so the calls below really
  // have to wait.
  started.get_future().wait();

  {
    // The second Ensure uses up the 50 ms waiting for the slot, and StopManaged then finds the
    // same context already ended. Both return its deadline error without reaching the process.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 50ms);
    auto second = f.rt->supervisor_->Ensure(ctx, "local");
    auto stop = f.rt->supervisor_->StopManaged(ctx, "local");
    cancel();
    ASSERT_FALSE(second);
    EXPECT_TRUE(core::Is(second.error(), core::ErrDeadlineExceeded)) << second.error().Message();
    ASSERT_FALSE(stop);
    EXPECT_TRUE(core::Is(stop.error(), core::ErrDeadlineExceeded)) << stop.error().Message();
  }
  // A probe does not wait for the start.
  EXPECT_FALSE(f.rt->supervisor_->Probe(core::Context::Background(), "local"));

  cancel_first();
  auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled));
  auto process = f.launchers["local"]->Last();
  // One stop, made by the clean-up of the cancelled start, although the caller's context had
  // already ended.
  EXPECT_EQ(process->stops, 1);
  EXPECT_FALSE(*f.rt->supervisor_->StopManaged(core::Context::Background(), "local"));
}

TEST(RuntimeSupervisorSlots, StartTimeoutStopsTheStartedProcess) {
  auto fake = FakeRuntime::Start(kHealthDown);
  ASSERT_TRUE(fake) << fake.error().Message();
  // Each reading adds 4 s. The deadline is taken at the first reading, 4 s, and so lies at 24 s;
  // the loop then reads 8, 12, 16 and 20 s, probing after each, and the reading of 24 s ends it.
  // That makes four probes after the launch, with pauses of 1 ms between them.
  SteppingClock clock(4s);
  RuntimeSupervisorOptions options;  // the 20 s start timeout, on a clock that runs fast
  options.poll_interval = 1ms;
  FakeLaunched f(options, clock);
  f.Add("local", (*fake)->port());
  f.Add("stuck", (*fake)->port());
  f.rt->Build();
  auto ctx = core::Context::Background();

  auto info = f.rt->supervisor_->Ensure(ctx, "local");
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), HasSubstr("仿真 Runtime 不可用: profile local 启动超时: "));
  EXPECT_THAT(info.error().Message(), HasSubstr("starting"));  // the last probe's error
  EXPECT_EQ(f.launchers["local"]->started.size(), 1u);
  EXPECT_EQ(f.launchers["local"]->Last()->stops, 1);

  // A clean-up that fails is joined to the timeout, and the process stays
  // held so that a later stop tries again.
  f.launchers["stuck"]->on_start = [&] { f.launchers["stuck"]->Last()->stuck = true; };
  auto stuck = f.rt->supervisor_->Ensure(ctx, "stuck");
  ASSERT_FALSE(stuck);
  EXPECT_THAT(stuck.error().Message(), HasSubstr("\n清理启动失败的 Runtime 进程失败: stuck"));
  auto stop = f.rt->supervisor_->StopManaged(ctx, "stuck");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "停止受管 Runtime profile stuck 失败: stuck");
  // One stop came from the clean-up and one from StopManaged, which could try again because the
  // live process was still in the slot.
  EXPECT_EQ(f.launchers["stuck"]->Last()->stops, 2);
  // Lets the Close in the destructor of Runtimes succeed.
  f.launchers["stuck"]->Last()->stuck = false;
}

TEST(RuntimeSupervisorSlots, ProcessesThatEndOnTheirOwnAndClose) {
  auto fake = FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  FakeLaunched f;
  for (std::string id : {"a", "b", "c"}) f.Add(id, (*fake)->port());
  f.rt->Build();
  auto ctx = core::Context::Background();
  for (std::string id : {"a", "b", "c"}) {
    // Down at the first probe, so the supervisor starts its process.
    ASSERT_TRUE((*fake)->Script(R"({"routes": {"GET /healthz": {"status": 503, "times": 1}}})"));
    auto info = f.rt->supervisor_->Ensure(ctx, id);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_TRUE(info->managed);
  }
  auto a = f.launchers["a"]->Last();
  a->alive = false;  // ended by itself
  // The FakeRuntime still answers, but the held process is dead. Probe reports that without
  // clearing the slot, which is why the following StopManaged still returns true, without a call
  // to Stop, and the one after it false.
  EXPECT_FALSE(f.rt->supervisor_->Probe(ctx, "a")->managed);
  EXPECT_TRUE(*f.rt->supervisor_->StopManaged(ctx, "a"));
  EXPECT_EQ(a->stops, 0);
  EXPECT_FALSE(*f.rt->supervisor_->StopManaged(ctx, "a"));

  auto b = f.launchers["b"]->Last();
  auto c = f.launchers["c"]->Last();
  // The slot of "a" is already empty, "b" fails, and "c" comes after it in key order, so "c" being
  // stopped shows that Close goes on past a failure. As there is a single failure, its error comes
  // back unjoined.
  b->stuck = true;
  auto closed = f.rt->supervisor_->Close(ctx);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "停止受管 Runtime profile b 失败: stuck");
  EXPECT_FALSE(c->alive);
  b->stuck = false;
}

// The registry finds the binding by its profile id, but slots are keyed by installation id. Ensure
// and StopManaged need a slot and refuse; Probe does not, and reports the runtime as not managed.
TEST(RuntimeSupervisorSlots, ProfileIDsFindNoSlot) {
  auto fake = FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  FakeLaunched f;
  f.Add("local", (*fake)->port());
  f.rt->Build();
  auto ctx = core::Context::Background();
  auto ensure = f.rt->supervisor_->Ensure(ctx, "native-mujoco");
  ASSERT_FALSE(ensure);
  EXPECT_EQ(ensure.error().Message(), "仿真资源不存在: Runtime profile 未装配 Supervisor");
  EXPECT_FALSE(f.rt->supervisor_->StopManaged(ctx, "native-mujoco"));
  auto probed = f.rt->supervisor_->Probe(ctx, "native-mujoco");
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->managed);
}

}  // namespace
}  // namespace talveron::simulation
