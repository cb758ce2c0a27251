// The simulation routes end to end over HTTP on 127.0.0.1, and the shared
// frame of the simulation handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ports/process/process.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/api/router.h"
#include "internal/server/http/http_testing.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/routes.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/simulation/supervisor.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {
namespace {

namespace fs = std::filesystem;
namespace simtest = simulation::testing;
using ::testing::HasSubstr;

constexpr const char* kSwitch = "/api/v1/simulation/runtime-installations/lab-1/enabled";

// Gives the exact bytes of an error body, final newline included. Code and message go in
// unescaped, so a caller may only pass text that needs no JSON escaping.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The projects the signed-in user owns; every other project is someone
// else's.
class OwnedProjects final : public SimulationAccess {
 public:
  // The name with a space is there for the scene asset test, which requests it as my%20proj; it is
  // matched here in decoded form.
  core::Status ProjectOwnedByUser(const std::string&, const std::string& project_id) override {
    if (project_id == "p1" || project_id == "my proj") return core::Ok();
    return core::Fail("not found");
  }
  // Whoever owns a project here may also write to it, so this class cannot produce the owned but
  // not writable case. FakeAccess further down does that.
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    return ProjectOwnedByUser(user_id, project_id);
  }
};

// Fields not set here keep their defaults. Leaving out access or events is a case of its own:
// without access the project checks answer 404, and without a publisher Publish does nothing.
SimulationHandlerDeps Deps(simulation::RuntimeInstallationService* installations, SimulationAccess* access = nullptr,
                           SimulationEventPublisher* events = nullptr) {
  SimulationHandlerDeps deps;
  deps.installations = installations;
  deps.access = access;
  deps.events = events;
  return deps;
}

// A test calls Start once with a folder of manifests, then talks to the server through Do and
// Listing. The fixture owns the whole chain from catalog to server, because the parts are handed
// to each other as raw pointers or references.
class SimulationRoutesTest : public ::testing::Test {
 protected:
  // The server goes first, so that no request can reach the supervisor while it is being closed.
  // The supervisor is null if Start was not called or gave up before creating it.
  void TearDown() override {
    api_.reset();
    if (supervisor_) {
      EXPECT_TRUE(supervisor_->Close(core::Context::Background()));
    }
  }

  // Serves the routes over the installations of runtimes_dir, as the server
  // loads them at start-up: the registry of the enabled ones and a
  // supervisor with options.
  void Start(const std::string& runtimes_dir, simulation::RuntimeSupervisorOptions options = {},
             const core::Clock& supervisor_clock = core::SystemClock()) {
    // The ASSERT macros return from the function they stand in, which is why Start returns void
    // and hands its results over through the fixture's members.
    auto loaded = simulation::ConfiguredRuntimeInstallations(runtimes_dir);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    catalog_ = std::move(*loaded);
    auto registry = simulation::NewRuntimeRegistryFromCatalog(*catalog_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    // The supervisor needs the registry, and the two services below need the supervisor, so the
    // order of construction follows the pointers passed along.
    supervisor_ =
        std::make_unique<simulation::RuntimeSupervisor>(registry_.get(), supervisor_clock, std::move(options));
    service_ = std::make_unique<simulation::RuntimeInstallationService>(catalog_.get(), supervisor_.get());
    runtimes_ =
        std::make_unique<simulation::RuntimeInstallationRuntimes>(catalog_.get(), registry_.get(), supervisor_.get());
    SimulationHandlerDeps deps = Deps(service_.get(), &access_);
    deps.logger = ts_.logger;
    deps.runtimes = runtimes_.get();
    // The handler gets the address of the fixture's own catalog, so a test can add entries to
    // assets_ before Start and find them in the answers.
    deps.asset_catalog = &assets_;
    handler_ = std::make_unique<SimulationHandler>(std::move(deps));
    auto started = api::TestAPIServer::Start(ts_, clock_, {SimulationRoutes(*handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
  }

  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientResponse r;
    std::string error;
    // A transport error fails the test but does not end it; the caller then gets whatever the
    // response holds. An HTTP error status is no failure here, and each test checks r.status
    // itself.
    EXPECT_TRUE(api_->client().Do(method, target, {{"Authorization", "Bearer " + api_->token()}}, body, &r, &error))
        << error;
    return r;
  }
  // The listing's entries by installation id: {status, diagnostic}.
  std::map<std::string, std::pair<std::string, std::string>> Listing() {
    auto r = Do("GET", "/api/v1/simulation/runtime-installations");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::pair<std::string, std::string>> out;
    // A body that does not parse gives an empty map, so a test that looks up an installation then
    // compares against empty strings and fails there. A missing diagnostic also reads as an empty
    // string.
    auto body = core::Parse(r.body);
    if (!body) return out;
    for (const auto& v : (*body)["runtime_installations"]) {
      out[v["installation_id"].get<std::string>()] = {v["status"].get<std::string>(),
                                                      v.value("diagnostic", std::string())};
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration: the server before the handler, the
  // handler before the services, and the clock after the store that was opened on it. Keep that
  // order when adding a member.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  // Takes the variable out of the environment for the test, so that a value set on the developer's
  // machine cannot change the built-in installations' expected status.
  simtest::ScopedEnv workdir_{"TALVERON_MUJOCO_WORKDIR", std::nullopt};
  OwnedProjects access_;
  simulation::SceneAssetCatalog assets_ = simulation::DefaultSceneAssetCatalog();
  std::unique_ptr<simulation::RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<simulation::RuntimeRegistry> registry_;
  std::unique_ptr<simulation::RuntimeSupervisor> supervisor_;
  std::unique_ptr<simulation::RuntimeInstallationService> service_;
  std::unique_ptr<simulation::RuntimeInstallationRuntimes> runtimes_;
  std::unique_ptr<SimulationHandler> handler_;
  std::unique_ptr<api::TestAPIServer> api_;
};

TEST_F(SimulationRoutesTest, BuiltInInstallationsAreListedAndReadOnly) {
  // The path is relative to the working directory. If such a folder existed, its manifests would
  // decide the listing, and the three built-in ids expected below would not hold.
  ASSERT_FALSE(fs::exists("configs/runtimes.d"));
  Start("configs/runtimes.d");
  auto listing = Listing();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : listing) {
    // The map iterates in key order, so ids comes out sorted and can be compared with a fixed
    // sequence. The order of entries in the HTTP answer is not checked.
    ids.push_back(id);
    EXPECT_EQ(entry.first, "failed") << id;
    EXPECT_EQ(entry.second, "workdir 环境引用尚未配置") << id;
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("local-libero-1-4", "local-native-mujoco", "local-robosuite-1-5"));

  auto builtin =
      Do("PUT", "/api/v1/simulation/runtime-installations/local-native-mujoco/enabled", R"({"enabled":false})");
  EXPECT_EQ(builtin.status, 500);
  EXPECT_EQ(builtin.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
  // The client only sees the general text of a 500. The actual reason, that built-in manifests are
  // read-only, has to be looked for in the log, where exactly one record is expected.
  auto logged = ts_.log->Records("仿真请求处理失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0]["error"].get<std::string>(), HasSubstr("内置 Runtime 清单是只读模板"));

  // The current value changes nothing, even on a built-in manifest.
  auto same = Do("PUT", "/api/v1/simulation/runtime-installations/local-native-mujoco/enabled", R"({"enabled":true})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ((*core::Parse(same.body))["server_restart_required"], false);
}

TEST_F(SimulationRoutesTest, UnknownInstallationsAnswerNotFound) {
  Start("configs/runtimes.d");
  // Besides a plain unknown id, these try a slash in escaped form, a slash that adds a path
  // segment, and an escaped "..". Whatever part of the server turns them down, the status must be
  // 404.
  for (const char* id : {"nope", "local-native-mujoco%2Fx", "local-native-mujoco/x", "%2E%2E"}) {
    auto r =
        Do("PUT", std::string("/api/v1/simulation/runtime-installations/") + id + "/enabled", R"({"enabled":false})");
    EXPECT_EQ(r.status, 404) << id << " " << r.body;
  }
  EXPECT_EQ(Do("PUT", "/api/v1/simulation/runtime-installations/nope/enabled", R"({"enabled":false})").body,
            ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在"));
}

TEST_F(SimulationRoutesTest, NeedsASignedInUser) {
  Start("configs/runtimes.d");
  // Both requests go straight to the client, because Do would add the bearer token.
  EXPECT_EQ(api_->client().Get("/api/v1/simulation/runtime-installations").status, 401);
  http::ClientResponse r;
  // lab-1 is not among the built-in installations served here, so 401 instead of 404 shows that
  // the sign-in is checked before the installation is looked up.
  ASSERT_TRUE(api_->client().Do("PUT", kSwitch, {}, R"({"enabled":false})", &r));
  EXPECT_EQ(r.status, 401);
}

TEST_F(SimulationRoutesTest, SwitchRewritesAFolderManifest) {
  simtest::TempDir runtimes;
  fs::path manifest = runtimes.Write("lab.yaml", simtest::ProcessManifest("lab-1"));
  runtimes.Write("other.YAML", "not a manifest: [");  // only ".yaml" files are manifests
  Start(runtimes.path().string());
  // The folder holds two files but only one entry is listed. It also shows that the built-in
  // installations do not appear beside the manifests of an existing folder.
  EXPECT_EQ(Listing().size(), 1u);

  auto off = Do("PUT", kSwitch, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  auto answer = *core::Parse(off.body);
  EXPECT_EQ(answer["server_restart_required"], true);
  EXPECT_EQ(answer["runtime_installation"]["installation_id"], "lab-1");
  std::string text = runtimes.Read("lab.yaml");
  // The remark above the entry is still in place, so the switch must change the manifest's text
  // and not write it anew from parsed values, which would lose it.
  EXPECT_THAT(text, HasSubstr("# Switched off by the operator when the lab's GPU is busy.\nenabled: false\n"));
  // A file with this prefix would be a leftover of the rewrite in the folder that is scanned for
  // manifests.
  for (const auto& entry : fs::directory_iterator(runtimes.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".runtime-installation-")) << entry.path();
  }
  EXPECT_EQ(Listing()["lab-1"].first, "disabled");

  // Equal text alone would not show that the second request wrote nothing, since a rewrite with
  // the same content looks alike. The unchanged modification time rules that out.
  auto before = fs::last_write_time(manifest);
  auto again = Do("PUT", kSwitch, R"({"enabled":false})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ((*core::Parse(again.body))["server_restart_required"], false);
  EXPECT_EQ(runtimes.Read("lab.yaml"), text);
  EXPECT_EQ(fs::last_write_time(manifest), before);

  // The key is accepted in another letter case. The restart flag compares with the manifest's last
  // value and not with the one loaded at start: the server started with lab-1 enabled, yet going
  // back from false to true asks for a restart again.
  auto upper = Do("PUT", kSwitch, R"({"ENABLED":true})");
  ASSERT_EQ(upper.status, 200) << upper.body;
  EXPECT_EQ((*core::Parse(upper.body))["server_restart_required"], true);
  EXPECT_THAT(runtimes.Read("lab.yaml"), HasSubstr("enabled: true\n"));
}

TEST_F(SimulationRoutesTest, SwitchRefusesBadBodies) {
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::ProcessManifest("lab-1"));
  Start(runtimes.path().string());
  const std::string original = runtimes.Read("lab.yaml");
  // The JSON itself is valid and takes 17 bytes; 1008 spaces bring it to 1025. Only the length is
  // left as a reason to refuse it.
  std::string long_body = R"({"enabled":false})";
  long_body.resize(1025, ' ');
  // The first three cases, too long, an extra key and a string in place of a boolean, share one
  // answer; an empty body has its own message. A change that merges or splits these answers shows
  // up here.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {long_body, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {R"({"enabled":false,"x":1})", ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {R"({"enabled":"false"})", ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"", ErrorAnswer("BAD_REQUEST", "请求体不能为空")},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", kSwitch, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A refused request must leave the manifest byte for byte as it was.
  EXPECT_EQ(runtimes.Read("lab.yaml"), original);
}

// The runtime routes over runtimes the supervisor starts (the fake runtime
// as a process) or reaches (remote manifests).

constexpr const char* kInstallations = "/api/v1/simulation/runtime-installations/";

// The pids the fake runtime wrote: its own and its child's.
std::pair<int, int> Pids(const fs::path& pid_file) {
  // An unreadable file is reported with EXPECT, as ASSERT cannot be used in a function that
  // returns a value. The caller then gets {0, 0} and has to check the pids where they matter.
  auto json = simtest::ReadJsonFile(pid_file.string());
  EXPECT_TRUE(json) << json.error().Message();
  if (!json) return {0, 0};
  return {(*json)["pid"].get<int>(), (*json)["child"].get<int>()};
}

// Returns an empty string for a body that is not JSON or has no error member, so the caller's
// comparison fails with a readable message in place of an exception.
std::string Message(const http::ClientResponse& r) {
  auto body = core::Parse(r.body);
  if (!body || !body->contains("error")) return "";
  return (*body)["error"]["message"].get<std::string>();
}

TEST_F(SimulationRoutesTest, StartTestWaitsForTheRuntimeThenStopEndsItsGroup) {
  simtest::TempDir dir;
  // The manifest below takes MUJOCO_GL from TALVERON_MUJOCO_GL. With different values in the two
  // variables, the child's environment tells which one was used: egl is right, server-value would
  // be the server's own. The password and the key must be set here, or their absence in the child
  // would prove nothing.
  simtest::ScopedEnv gl("MUJOCO_GL", "server-value");
  simtest::ScopedEnv runtime_gl("TALVERON_MUJOCO_GL", "egl");
  simtest::ScopedEnv admin("TALVERON_ADMIN_PASSWORD", "admin-secret");
  simtest::ScopedEnv key("TALVERON_LLM_API_KEY_MAIN", "model-key");
  // The manifest has a subfolder to itself, which keeps the pid file and the environment dump out
  // of the folder scanned for manifests. The runtime reports healthy only after 300 ms, so a 200
  // below means that start-test waited for it.
  dir.Write("runtimes/lab-1.yaml",
            simtest::FakeRuntimeProcessManifest(
                "lab-1", simtest::FreeLoopbackPort(), dir.path().string(),
                {"--health-after-ms", "300", "--child", "--pid-file", (dir.path() / "pids").string(), "--env-dump",
                 (dir.path() / "env.json").string()},
                "environment_refs:\n  MUJOCO_GL: TALVERON_MUJOCO_GL\n"));
  Start((dir.path() / "runtimes").string());

  auto started = Do("POST", std::string(kInstallations) + "lab-1/start-test");
  ASSERT_EQ(started.status, 200) << started.body;
  auto runtime = (*core::Parse(started.body))["runtime"];
  EXPECT_EQ(runtime["runtime_installation_id"], "lab-1");
  EXPECT_EQ(runtime["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(runtime["managed"], true);
  EXPECT_EQ(Listing()["lab-1"], std::make_pair(std::string("ready"), std::string()));
  auto [pid, child] = Pids(dir.path() / "pids");
  // Zero is what Pids returns on failure. Going on without a real child pid would make the later
  // check that the child has ended worthless.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ports::process::Alive(pid));

  // The child's environment: the manifest's entry wins, the server's
  // secrets stay behind.
  auto env = simtest::ReadJsonFile((dir.path() / "env.json").string());
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ((*env)["MUJOCO_GL"], "egl");
  EXPECT_FALSE(env->contains("TALVERON_ADMIN_PASSWORD"));
  EXPECT_FALSE(env->contains("TALVERON_LLM_API_KEY_MAIN"));

  auto probed = Do("POST", std::string(kInstallations) + "lab-1/probe");
  ASSERT_EQ(probed.status, 200) << probed.body;
  EXPECT_EQ((*core::Parse(probed.body))["runtime"]["managed"], true);

  auto stopped = Do("POST", std::string(kInstallations) + "lab-1/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, "{\"runtime_installation_id\":\"lab-1\",\"managed_process_stopped\":true}\n");
  // Ending only the process that was started would leave its child running, so both pids are
  // checked. They must be gone as soon as the stop request has answered.
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_FALSE(ports::process::Alive(child));
  EXPECT_EQ(Listing()["lab-1"].first, "offline");
  // Stopping again is no error; the answer only says that there was no managed process left to
  // stop.
  auto again = Do("POST", std::string(kInstallations) + "lab-1/stop");
  EXPECT_EQ(again.body, "{\"runtime_installation_id\":\"lab-1\",\"managed_process_stopped\":false}\n");
}

// A clock that stands still until the runtime has written its pid file and
// from then on moves an hour a reading: the start deadline passes only once
// the process tree exists, however slowly the machine starts it.
class PidFileClock final : public core::Clock {
 public:
  explicit PidFileClock(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  core::Time Now() const override {
    // Until the file exists, readings stay at start_. After that they go up by 1 h, 2 h, 3 h and
    // so on, so the next step is already far beyond a timeout of one second. With the error code
    // overload, a failed lookup counts as not there and does not throw.
    std::error_code ec;
    if (fs::exists(pid_file_, ec)) hours_.fetch_add(1);
    return start_.Add(std::chrono::hours(hours_.load()));
  }

 private:
  fs::path pid_file_;
  core::Time start_ = core::FakeClock().Now();
  // Now is const, hence mutable. The counter is atomic so that readings from several threads do
  // not lose a step.
  mutable std::atomic<int> hours_{0};
};

TEST_F(SimulationRoutesTest, StartTestOfARuntimeThatNeverAnswersTimesOut) {
  simtest::TempDir dir;
  // 3600000 ms is one hour, so the runtime does not become healthy while the test runs. It still
  // writes its pid file, which is what sets PidFileClock moving.
  dir.Write("runtimes/slow.yaml",
            simtest::FakeRuntimeProcessManifest(
                "slow", simtest::FreeLoopbackPort(), dir.path().string(),
                {"--health-after-ms", "3600000", "--child", "--pid-file", (dir.path() / "pids").string()}));
  PidFileClock clock(dir.path() / "pids");
  simulation::RuntimeSupervisorOptions options;
  options.start_timeout = std::chrono::seconds(1);
  Start((dir.path() / "runtimes").string(), options, clock);

  auto r = Do("POST", std::string(kInstallations) + "slow/start-test");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ((*core::Parse(r.body))["error"]["code"], "SIMULATION_OFFLINE");
  // Only the start of the message is compared; the text after the last colon is left open.
  EXPECT_THAT(Message(r), HasSubstr("仿真 Runtime 不可用: profile slow 启动超时: "));
  auto [pid, child] = Pids(dir.path() / "pids");
  // A start that times out has to clean up after itself: neither the runtime nor its child may
  // outlive the failed request.
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_FALSE(ports::process::Alive(child));
  // The listing keeps the whole error text of the failed start as the diagnostic, not a shortened
  // one.
  EXPECT_EQ(Listing()["slow"], std::make_pair(std::string("failed"), Message(r)));
}

TEST_F(SimulationRoutesTest, RemoteRuntimes) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir dir;
  // Nothing is expected to listen on a port just found free, so the connection to this runtime
  // fails.
  dir.Write("runtimes/down.yaml",
            simtest::RemoteRuntimeManifest("down", "http://127.0.0.1:" + std::to_string(simtest::FreeLoopbackPort())));
  dir.Write("runtimes/far.yaml", simtest::RemoteRuntimeManifest("far", (*fake)->endpoint()));
  Start((dir.path() / "runtimes").string());

  auto start = Do("POST", std::string(kInstallations) + "down/start-test");
  EXPECT_EQ(start.status, 503) << start.body;
  // A remote manifest has no process to launch, so start-test comes down to a probe, and the
  // message speaks of a failed probe where the managed runtime above had a start timeout.
  EXPECT_THAT(Message(start), HasSubstr("仿真 Runtime 不可用: profile down 探测失败: "));
  auto probe = Do("POST", std::string(kInstallations) + "down/probe");
  EXPECT_EQ(probe.status, 503) << probe.body;
  // An unreachable remote runtime is listed as offline, unlike the managed one above that timed
  // out and is listed as failed. The diagnostic is the text of the latest probe.
  EXPECT_EQ(Listing()["down"], std::make_pair(std::string("offline"), Message(probe)));

  // A runtime the server did not start is used and never stopped.
  auto far = Do("POST", std::string(kInstallations) + "far/start-test");
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_EQ((*core::Parse(far.body))["runtime"]["managed"], false);
  auto stop = Do("POST", std::string(kInstallations) + "far/stop");
  EXPECT_EQ(stop.body, "{\"runtime_installation_id\":\"far\",\"managed_process_stopped\":false}\n");
  // The probe after the stop request shows that the remote runtime is still up.
  EXPECT_EQ(Do("POST", std::string(kInstallations) + "far/probe").status, 200);
}

TEST_F(SimulationRoutesTest, ReportedProfileProblemsAndTheProjectsProfiles) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir dir;
  dir.Write("runtimes/far.yaml", simtest::RemoteRuntimeManifest("far", (*fake)->endpoint()));
  Start((dir.path() / "runtimes").string());

  auto before = Do("GET", "/api/v1/projects/p1/simulation/runtime-profiles");
  ASSERT_EQ(before.status, 200) << before.body;
  auto configured = (*core::Parse(before.body))["runtime_profiles"];
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0]["runtime_profile_id"], "native-mujoco");
  // Before the runtime has been contacted, the profile comes from the manifest alone. The flag may
  // be false or left out of the JSON; value() treats both alike.
  EXPECT_EQ(configured[0].value("availability_known", false), false);

  core::Json profile = {{"runtime_profile_id", "native-mujoco"},
                        {"engine", "mujoco"},
                        {"loader", "native"},
                        {"api_version", "v1"},
                        {"environment_ready", true},
                        {"available", true}};
  // The braces around the two profiles make a JSON array, because its elements are objects; braces
  // whose elements are pairs led by a string make an object. The runtime's profile route thus
  // answers with the same profile twice.
  core::Json twice = {{"routes", {{"GET /api/v1/runtime-profiles", {{"body", {profile, profile}}}}}}};
  ASSERT_TRUE((*fake)->Script(twice.dump()));
  auto dup = Do("POST", std::string(kInstallations) + "far/start-test");
  EXPECT_EQ(dup.status, 503) << dup.body;
  EXPECT_THAT(Message(dup), HasSubstr("endpoint 重复声明 profile native-mujoco"));

  // Clears the scripted route first, so that the duplicate cannot be what makes the next
  // start-test fail.
  ASSERT_TRUE((*fake)->Reset());
  profile["available"] = false;
  profile["unavailable_reason"] = "";
  ASSERT_TRUE((*fake)->Script(core::Json{{"profile", profile}}.dump()));
  auto down = Do("POST", std::string(kInstallations) + "far/start-test");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_THAT(Message(down), HasSubstr("profile native-mujoco 不可用: Runtime 环境尚未准备完成"));
  // The failed start-test leaves its observation behind: the project's listing now has the
  // availability as known and false, where it was unknown before.
  auto after = Do("GET", "/api/v1/projects/p1/simulation/runtime-profiles");
  ASSERT_EQ(after.status, 200) << after.body;
  auto observed = (*core::Parse(after.body))["runtime_profiles"];
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]["available"], false);
  EXPECT_EQ(observed[0]["availability_known"], true);

  auto foreign = Do("GET", "/api/v1/projects/p2/simulation/runtime-profiles");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

TEST_F(SimulationRoutesTest, MissingEntryProgramAndUnknownInstallations) {
  simtest::TempDir dir;
  // Swaps the first word of the command for a program that does not exist and leaves the rest of
  // the manifest valid. Loading therefore succeeds, and the failure appears only at start-test.
  dir.Write("runtimes/broken.yaml", simtest::Edit(simtest::FakeRuntimeProcessManifest(
                                                      "broken", simtest::FreeLoopbackPort(), dir.path().string(), {}),
                                                  simtest::FakeRuntimeCommand().front(), "talveron-no-such-runtime"));
  Start((dir.path() / "runtimes").string());
  auto r = Do("POST", std::string(kInstallations) + "broken/start-test");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, ErrorAnswer("SIMULATION_OFFLINE",
                                "仿真 Runtime 不可用: 启动 MuJoCo Runtime 失败: 入口不存在 talveron-no-such-runtime"
                                "（请在 mujoco-runtime 执行 uv sync --frozen --extra dev）"));

  for (const char* id : {"nope", "broken%2Fx", "broken/x", "%2E%2E"}) {
    // Four ids with three actions each make twelve requests. The manifest's own id, broken, is
    // used as a prefix in two of them, so a match on part of the path would be noticed.
    for (const char* action : {"/probe", "/start-test", "/stop"}) {
      auto answer = Do("POST", std::string(kInstallations) + id + action);
      EXPECT_EQ(answer.status, 404) << id << action << " " << answer.body;
    }
  }
  EXPECT_EQ(Do("POST", std::string(kInstallations) + "nope/stop").body,
            ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在"));
  // This installation exists, so the 401 can only come from the missing token.
  http::ClientResponse unsigned_in;
  ASSERT_TRUE(api_->client().Do("POST", std::string(kInstallations) + "broken/probe", {}, "", &unsigned_in));
  EXPECT_EQ(unsigned_in.status, 401);
}

TEST_F(SimulationRoutesTest, DisablingARunningManagedRuntimeStopsItFirst) {
  simtest::TempDir dir;
  dir.Write("runtimes/lab-1.yaml",
            simtest::FakeRuntimeProcessManifest("lab-1", simtest::FreeLoopbackPort(), dir.path().string(),
                                                {"--child", "--pid-file", (dir.path() / "pids").string()}));
  Start((dir.path() / "runtimes").string());
  ASSERT_EQ(Do("POST", std::string(kInstallations) + "lab-1/start-test").status, 200);
  auto [pid, child] = Pids(dir.path() / "pids");
  // The checks after the switch would pass without meaning if the runtime had not been running
  // here.
  ASSERT_TRUE(ports::process::Alive(pid));

  auto off = Do("PUT", kSwitch, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ((*core::Parse(off.body))["server_restart_required"], true);
  // Both processes must be gone by the time the PUT has answered, not some time later. The answer
  // still asks for a restart, although nothing of the runtime is left running.
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_FALSE(ports::process::Alive(child));
  EXPECT_THAT(dir.Read("runtimes/lab-1.yaml"), HasSubstr("enabled: false"));
}

TEST_F(SimulationRoutesTest, SceneAssetsCarryTheProjectsVisualAddresses) {
  // A copy of an existing entry under a new id and with other tags; without the new id, the map
  // below would merge it with its source. Further down it must come back exactly as ToJson gives
  // it, with nothing added for the project.
  simulation::SceneAssetCatalogEntry plain = assets_.entries.back();
  plain.catalog_id = "plain-target";
  plain.tags = {"depalletizing"};
  assets_.entries.push_back(plain);
  Start("configs/runtimes.d");

  auto r = Do("GET", "/api/v1/projects/my%20proj/simulation/scene-assets");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = *core::Parse(r.body);
  EXPECT_EQ(body["schema_version"], "1");
  EXPECT_EQ(body["catalog_version"], "0.4.0-dev.0");
  std::map<std::string, core::Json> by_id;
  for (const auto& a : body["assets"]) by_id[a["catalog_id"].get<std::string>()] = a;
  ASSERT_EQ(by_id.size(), 5u);
  const auto& pallet = by_id["pallet"]["visual"];
  EXPECT_EQ(pallet["visual_id"], "pallet");
  EXPECT_EQ(pallet["version"], "3");
  // The project id is escaped again for the address: the request carried my%20proj, the access
  // check saw it with a space, and the link has %20 once more. The end of the path is built from
  // visual id and version, here pallet and 3.
  EXPECT_EQ(pallet["editor_visual"]["content_url"], "/api/v1/projects/my%20proj/simulation/visual-assets/pallet/3.glb");
  EXPECT_EQ(pallet["map_visual"]["format"], "glb");
  EXPECT_EQ(by_id["r1-pro-chassis"]["visual"]["local_bounds"], core::Json::array({0.636, 0.674953, 1.695695}));
  EXPECT_EQ(by_id["plain-target"], simulation::ToJson(plain));
  // The shared catalog keeps no project's visuals.
  EXPECT_FALSE(assets_.entries[2].visual.has_value());

  EXPECT_EQ(Do("GET", "/api/v1/projects/p2/simulation/scene-assets").body,
            ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

// The frame, without the network.

class FakeAccess final : public SimulationAccess {
 public:
  // Three kinds of project come from these two methods: mine is owned and writable, idle is owned
  // only, and any other id is neither. The 409 answer needs the middle one.
  core::Status ProjectOwnedByUser(const std::string&, const std::string& project_id) override {
    if (project_id == "mine" || project_id == "idle") return core::Ok();
    return core::Fail("not found");
  }
  core::Status ProjectWritableByUser(const std::string&, const std::string& project_id) override {
    if (project_id == "mine") return core::Ok();
    return core::Fail("inactive");
  }
};

class RecordingPublisher final : public SimulationEventPublisher {
 public:
  // Both arguments are references, so copies are kept for the test to look at afterwards. The two
  // lists grow together: payloads[i] belongs to events[i].
  void PublishSimulationEvent(const SimulationEvent& event, const core::Json& payload) override {
    events.push_back(event);
    payloads.push_back(payload);
  }
  std::vector<SimulationEvent> events;
  std::vector<core::Json> payloads;
};

TEST(SimulationHandlerFrame, ProjectChecks) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  FakeAccess access;
  SimulationHandler with(Deps(&service, &access));
  SimulationHandler without(Deps(&service));
  // For other, both checks of the fake refuse, and the answer is still 404: a project that is not
  // the user's must not be reported as merely unwritable. Without an access object even mine is
  // refused, so a missing dependency does not open a project.
  struct Case {
    SimulationHandler* handler;
    const char* project;
    bool writable_check;
    int status;  // 0: allowed
  } cases[] = {
      {&with, "mine", false, 0},      {&with, "mine", true, 0},      {&with, "idle", false, 0},
      {&with, "idle", true, 409},     {&with, "other", false, 404},  {&with, "other", true, 404},
      {&without, "mine", false, 404}, {&without, "mine", true, 404},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.params = {{"id", c.project}};
    http::RecordingWriter w;
    bool ok = c.writable_check ? c.handler->ProjectWritable(w, r) : c.handler->ProjectOwned(w, r);
    EXPECT_EQ(ok, c.status == 0) << c.project;
    // An allowed check must not touch the writer, which then still reports 0, so that the handler
    // can go on to write its own answer.
    EXPECT_EQ(w.status(), c.status) << c.project;
  }
  http::Request r;
  r.params = {{"id", "idle"}};
  http::RecordingWriter w;
  EXPECT_FALSE(with.ProjectWritable(w, r));
  EXPECT_EQ(w.body(), ErrorAnswer("PROJECT_NOT_WRITABLE", "Project 当前不可写"));
  // The first writer already holds the 409 answer, so the second check gets a fresh one.
  http::RecordingWriter w2;
  r.params = {{"id", "other"}};
  EXPECT_FALSE(with.ProjectOwned(w2, r));
  EXPECT_EQ(w2.body(), ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

TEST(SimulationHandlerFrame, ErrorsMapToAnswers) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  SimulationHandler handler(Deps(&service));
  // How much of an error reaches the client depends on its kind. Not found has a fixed text and
  // drops the detail x; conflict and unavailable pass their message on. The third error is wrapped
  // once more, so its 503 shows that the mapping looks through the chain and not only at the
  // outermost error. Errors of no known kind get the general 500 text.
  struct Case {
    core::Error err;
    int status;
    std::string answer;
  } cases[] = {
      {simulation::WrapSentinel(simulation::ErrNotFound, "x"), 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {simulation::WrapSentinel(simulation::ErrConflict, "busy"), 409,
       ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: busy")},
      {core::Error::Wrap("outer", simulation::WrapSentinel(simulation::ErrRuntimeUnavailable, "down")), 503,
       ErrorAnswer("SIMULATION_OFFLINE", "outer: 仿真 Runtime 不可用: down")},
      {core::Error::New("plain check"), 500, ErrorAnswer("INTERNAL_ERROR", "服务内部错误")},
  };
  for (const auto& c : cases) {
    http::Request r;
    http::RecordingWriter w;
    handler.WriteError(w, r, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.Message();
    EXPECT_EQ(w.body(), c.answer) << c.err.Message();
  }
}

TEST(SimulationHandlerFrame, PublishesOnlyWithAPublisher) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  RecordingPublisher publisher;
  SimulationHandler with(Deps(&service, nullptr, &publisher));
  SimulationHandler without(Deps(&service));
  core::Json payload = {{"project_id", "p1"}};
  // Without a publisher the call has to return quietly. The same event is then sent through the
  // other handler, so the single recorded event below must come from that one.
  without.Publish("p1", "runtime", "", 1, "simulation.project.released", payload);
  with.Publish("p1", "runtime", "", 1, "simulation.project.released", payload);
  ASSERT_EQ(publisher.events.size(), 1u);
  EXPECT_EQ(publisher.events[0].project_id, "p1");
  EXPECT_EQ(publisher.events[0].resource_type, "runtime");
  EXPECT_EQ(publisher.events[0].revision, 1);
  EXPECT_EQ(publisher.events[0].type, "simulation.project.released");
  EXPECT_EQ(publisher.payloads[0], payload);
}

// The service has a null catalog, and the listing then gives null and not an empty array. The
// handler is called directly, without routing or sign-in.
TEST(SimulationHandlerFrame, NoCatalogListsNull) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  SimulationHandler handler(Deps(&service));
  http::Request r;
  http::RecordingWriter w;
  handler.HandleRuntimeInstallations(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"runtime_installations\":null}\n");
}

}  // namespace
}  // namespace talveron::server::simapi
