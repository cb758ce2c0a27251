// The scene instance and robot routes end to end over HTTP on 127.0.0.1,
// against the fake simulation runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/server/api/router.h"
#include "internal/server/http/http_testing.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/project_store.h"
#include "internal/server/simapi/routes.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/catalog_scenes.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/package_zip.h"
#include "internal/simulation/poll_ticker_testing.h"
#include "internal/simulation/project_bundles.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/project_recovery.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/project_scene_catalog.h"
#include "internal/simulation/project_snapshot.h"
#include "internal/simulation/project_visual_assets.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_build.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_catalog_load.h"
#include "internal/simulation/scene_package.h"
#include "internal/simulation/scene_package_testing.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/simulation/supervisor.h"
#include "internal/simulation/viewer_scene.h"
#include "internal/store/errors.h"
#include "internal/store/store_testing.h"
#include "pkg/core/base64.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {
namespace {
namespace scene_routes_test {

namespace simtest = simulation::testing;

// Ends in a slash so that an instance id can be appended directly. With a string literal for the
// id, one side has to be made a std::string first, because two char pointers cannot be added.
constexpr const char* kInstances = "/api/v1/projects/p1/simulation/instances/";

// The exact bytes of an error answer, with the newline at its end. The message is inserted without
// JSON escaping, so it suits texts that need none; bodies with quotes inside are compared by
// substring instead.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// p1 and p2 are the caller's; p3 is the caller's too but not writable.
class Owned final : public SimulationAccess {
 public:
  // The user id is ignored: the three project ids alone decide. A project such as p9 therefore
  // stands for one that belongs to somebody else, or to nobody.
  core::Status ProjectOwnedByUser(const std::string&, const std::string& project_id) override {
    if (project_id == "p1" || project_id == "p2" || project_id == "p3") return core::Ok();
    return core::Fail("not found");
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    // p3 is refused here before the ownership check, so it fails as owned but not writable. p9
    // falls through and fails with "not found", which lets the tests tell 409 PROJECT_NOT_WRITABLE
    // from 404 PROJECT_NOT_FOUND.
    if (project_id == "p3") return core::Fail("archived");
    return ProjectOwnedByUser(user_id, project_id);
  }
};

// Remembers each project's runtime profile and installation in memory. A project missing from the
// map is an error, while one stored with two empty strings exists but has not chosen a profile;
// tests switch to the second state by overwriting the entry. Remembering a preference for a
// missing project adds it.
class Preferences final : public simulation::ProjectRuntimePreferenceResolver {
 public:
  core::Result<simulation::StoredRuntimePreference> RuntimePreference(const std::string& project_id) override {
    std::lock_guard lock(mu);
    auto it = stored.find(project_id);
    if (it == stored.end()) return core::Fail("no such project");
    return it->second;
  }
  core::Status RememberRuntimePreference(const std::string& project_id, const std::string& profile_id,
                                         const std::string& installation_id) override {
    std::lock_guard lock(mu);
    stored[project_id] = {profile_id, installation_id};
    return core::Ok();
  }
  // Public, like the map, so that tests can edit the preferences directly. The lock matters
  // because the server's worker threads read the same map.
  std::mutex mu;
  std::map<std::string, simulation::StoredRuntimePreference> stored = {{"p1", {"native-mujoco", ""}},
                                                                       {"p2", {"native-mujoco", ""}}};
};

class Workspaces final : public simulation::WorkspaceResolver {
 public:
  explicit Workspaces(std::filesystem::path root) : root_(std::move(root)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    // Maps every id to a folder under the root without creating it or checking that it exists. The
    // tests rely on the resulting layout when they read or plant files at projects/<id>/.
    return (root_ / project_id).string();
  }

 private:
  std::filesystem::path root_;
};

// Records what the handler publishes. The event and its payload are appended under one lock, so
// both vectors have the same length and events.back() belongs to payloads.back().
class Events final : public SimulationEventPublisher {
 public:
  void PublishSimulationEvent(const SimulationEvent& event, const core::Json& payload) override {
    std::lock_guard lock(mu);
    events.push_back(event);
    payloads.push_back(payload);
  }
  std::mutex mu;
  std::vector<SimulationEvent> events;
  std::vector<core::Json> payloads;
};

// Runs the real services over one fake runtime and sends requests through a real HTTP server.
// Derived fixtures add services through AddDeps, or write further manifests before calling this
// SetUp. Tests look at four places: the HTTP answer, the requests the fake logged, the state files
// on disk and the recorded events.
class SceneRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to run first because its endpoint goes into the manifest that the catalog loads
    // next. After that the services are built in the order they need one another, each taking raw
    // pointers to those made before it.
    auto fake = simtest::FakeRuntime::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    dir_.Write("runtimes/a.yaml", simtest::RemoteRuntimeManifest("a", fake_->endpoint()));
    // Loads the whole folder, so a manifest that a derived fixture wrote beforehand becomes part
    // of the same catalog. The folder is read once; files added later would not be picked up.
    auto loaded = simulation::ConfiguredRuntimeInstallations((dir_.path() / "runtimes").string());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    catalog_ = std::move(*loaded);
    auto registry = simulation::NewRuntimeRegistryFromCatalog(*catalog_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    // The supervisor runs on the system clock, unlike the services below that are given clock_.
    // Timestamps from those can be compared exactly with clock_.Now().
    supervisor_ = std::make_unique<simulation::RuntimeSupervisor>(registry_.get(), core::SystemClock());
    installations_ = std::make_unique<simulation::RuntimeInstallationService>(catalog_.get(), supervisor_.get());
    runtimes_ =
        std::make_unique<simulation::RuntimeInstallationRuntimes>(catalog_.get(), registry_.get(), supervisor_.get());
    selection_ = std::make_unique<simulation::ProjectRuntimeSelection>(catalog_.get(), &prefs_);
    lifecycle_ = std::make_unique<simulation::ProjectRuntimeLifecycle>(
        simulation::ProjectRuntimeLifecycleDeps{selection_.get(), runtimes_.get(), registry_.get(), supervisor_.get(),
                                                &files_, nullptr},
        clock_);
    scenes_ = std::make_unique<simulation::SceneService>(
        simulation::SceneServiceDeps{registry_.get(), supervisor_.get(), &files_, lifecycle_.get(), catalog_.get(),
                                     false, nullptr},
        clock_);
    preferences_ =
        std::make_unique<simulation::ProjectRuntimePreferences>(catalog_.get(), registry_.get(), selection_.get());
    bundles_ = std::make_unique<simulation::ProjectRuntimeBundles>(simulation::ProjectRuntimeBundlesDeps{
        registry_.get(), supervisor_.get(), selection_.get(), preferences_.get(), runtimes_.get()});
    auto authoring = simulation::SceneAuthoringService::New(&files_, simulation::DefaultSceneAssetCatalog(), clock_);
    ASSERT_TRUE(authoring) << authoring.error().Message();
    authoring_ = std::move(*authoring);
    builds_ = std::make_unique<simulation::SceneBuildService>(authoring_.get(), bundles_.get(), &files_, clock_);
    snapshots_ = std::make_unique<simulation::ProjectSnapshots>(
        simulation::ProjectSnapshotDeps{registry_.get(), supervisor_.get(), &files_, lifecycle_.get(), selection_.get(),
                                        catalog_.get(), false},
        clock_);
    recovery_ = std::make_unique<simulation::InterruptedProjectRecovery>(
        simulation::InterruptedRecoveryDeps{snapshots_.get(), scenes_.get(), lifecycle_.get(), &files_,
                                            supervisor_.get(), catalog_.get()},
        clock_);
    viewer_ = std::make_unique<simulation::ViewerSceneRelay>(
        simulation::ViewerSceneRelayDeps{registry_.get(), &files_, lifecycle_.get()});
    packages_ = std::make_unique<simulation::ScenePackages>(authoring_.get(), &files_, clock_);

    // The deps are plain pointers into this fixture, which keeps ownership. A service left out
    // stays at its default, and a derived fixture can fill it in.
    SimulationHandlerDeps deps;
    deps.installations = installations_.get();
    deps.access = &access_;
    deps.events = &events_;
    deps.logger = ts_.logger;
    deps.scenes = scenes_.get();
    deps.authoring = authoring_.get();
    deps.builds = builds_.get();
    deps.snapshots = snapshots_.get();
    deps.files = &files_;
    deps.recovery = recovery_.get();
    deps.viewer = viewer_.get();
    deps.packages = packages_.get();
    deps.preferences = preferences_.get();
    // Has to come after the fields above, so that a derived fixture can replace them, and before
    // the deps are moved into the handler. The services built so far are already usable inside
    // AddDeps.
    AddDeps(deps);
    handler_ = std::make_unique<SimulationHandler>(std::move(deps));
    // Several workers let requests from different threads be handled side by side, which the test
    // of parallel starts depends on.
    auto started = api::TestAPIServer::Start(ts_, clock_, {SimulationRoutes(*handler_)}, {.worker_threads = 4});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
  }
  // What a derived fixture adds to the handler's services.
  virtual void AddDeps(SimulationHandlerDeps&) {}
  void TearDown() override {
    // The server goes first, so no request can reach the handler while the scene service shuts
    // down. This also has to happen in TearDown and not in the destructors: members of a derived
    // fixture are destroyed before those of this class, although the handler points to them.
    api_.reset();
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, and then scenes_ may
    // still be null.
    if (scenes_) {
      EXPECT_TRUE(scenes_->Shutdown(core::Context::Background()));
    }
  }

  // Sends an authorised request over the fixture's shared client. A transport error fails the test
  // but still returns a response, so the caller's next check on the status fails as well instead
  // of crashing.
  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(api_->client().Do(method, target, {{"Authorization", "Bearer " + api_->token()}}, body, &r, &error))
        << error;
    return r;
  }
  // Starts scene k for p1 and returns the instance id.
  std::string StartInstance() {
    // Goes through HTTP and not directly to the service, so it also leaves the state file and a
    // simulation.scene.started event behind; tests that count events have to allow for that one.
    // It returns an empty id when the answer is not JSON.
    auto r = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["instance"]["instance_id"].get<std::string>() : "";
  }
  void Script(const core::Json& script) { ASSERT_TRUE(fake_->Script(script.dump())); }
  // Looks for the request in the fake's log. The path is compared in its escaped form, as in
  // /api/v1/scenes/b%20c/instances. The negative use matters most: it shows that a refusal came
  // before the runtime was asked.
  bool Logged(const std::string& method, const std::string& path) {
    auto log = fake_->Requests();
    EXPECT_TRUE(log);
    if (!log) return false;
    for (const auto& entry : *log) {
      if (entry["method"] == method && entry["path"] == path) return true;
    }
    return false;
  }
  // Returns the body of the first matching request, or null when there is none. A test that sends
  // the same request twice has to clear the log in between, or it would look at the older body.
  core::Json LoggedBody(const std::string& method, const std::string& path) {
    auto log = fake_->Requests();
    if (log) {
      for (const auto& entry : *log) {
        if (entry["method"] == method && entry["path"] == path) return *core::Parse(entry["body"].get<std::string>());
      }
    }
    return nullptr;
  }
  // True when a request was answered as the server's own failure.
  bool InternalErrorLogged() const { return !ts_.log->Records("仿真请求处理失败").empty(); }
  // Reads the state from the file store and not over HTTP, so a test sees what was saved even
  // where the answer was an error.
  simulation::ProjectRuntimeState State(const std::string& project = "p1") {
    auto state = files_.LoadRuntimeState(project);
    EXPECT_TRUE(state) << state.error().Message();
    return state ? *state : simulation::ProjectRuntimeState{};
  }

  // The order of the members matters: ts_ is opened with clock_, workspaces_ takes its root from
  // dir_, and files_ points to workspaces_. Members are initialised in the order declared,
  // whatever the order of use.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  std::unique_ptr<simtest::FakeRuntime> fake_;
  simtest::TempDir dir_;
  Owned access_;
  Preferences prefs_;
  Events events_;
  Workspaces workspaces_{dir_.path() / "projects"};
  simulation::FileStore files_{&workspaces_};
  std::unique_ptr<simulation::RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<simulation::RuntimeRegistry> registry_;
  std::unique_ptr<simulation::RuntimeSupervisor> supervisor_;
  std::unique_ptr<simulation::RuntimeInstallationService> installations_;
  std::unique_ptr<simulation::RuntimeInstallationRuntimes> runtimes_;
  std::unique_ptr<simulation::ProjectRuntimeSelection> selection_;
  std::unique_ptr<simulation::ProjectRuntimeLifecycle> lifecycle_;
  std::unique_ptr<simulation::SceneService> scenes_;
  std::unique_ptr<simulation::ProjectRuntimePreferences> preferences_;
  std::unique_ptr<simulation::ProjectRuntimeBundles> bundles_;
  std::unique_ptr<simulation::SceneAuthoringService> authoring_;
  std::unique_ptr<simulation::SceneBuildService> builds_;
  std::unique_ptr<simulation::ProjectSnapshots> snapshots_;
  std::unique_ptr<simulation::InterruptedProjectRecovery> recovery_;
  std::unique_ptr<simulation::ViewerSceneRelay> viewer_;
  std::unique_ptr<simulation::ScenePackages> packages_;
  std::unique_ptr<SimulationHandler> handler_;
  std::unique_ptr<api::TestAPIServer> api_;
};

// Follows a plain start through each place that records it: the answer, the state file, the body
// sent to the runtime and the event. Then it reads the instance, its snapshot and its map over
// HTTP.
TEST_F(SceneRoutesTest, StartAnswersTheInstanceAndRecordsIt) {
  auto listed = Do("GET", "/api/v1/projects/p1/simulation/scenes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ((*core::Parse(listed.body))["scenes"][0]["scene_key"], "tabletop");

  const std::string id = StartInstance();
  ASSERT_FALSE(id.empty());
  const simulation::ProjectRuntimeState state = State();
  EXPECT_EQ(state.instance_id, id);
  ASSERT_TRUE(state.last_instance);
  EXPECT_EQ(state.last_instance->instance_id, id);
  const core::Json sent = LoggedBody("POST", "/api/v1/scenes/k/instances");
  // The client's body held nothing but a request_id. The backend is filled in on the way to the
  // runtime, and the installation, which concerns the server alone, is not passed on.
  EXPECT_EQ(sent["render_backend"], "auto");
  EXPECT_FALSE(sent.contains("runtime_installation_id"));
  {
    // The block ends the lock before the next request. Publishing takes the same mutex on a server
    // thread, so a lock still held here would leave a request that publishes waiting for this
    // thread, which waits for its answer.
    std::lock_guard lock(events_.mu);
    ASSERT_EQ(events_.events.size(), 1u);
    EXPECT_EQ(events_.events[0].type, "simulation.scene.started");
    EXPECT_EQ(events_.events[0].resource_type, "scene_instance");
    EXPECT_EQ(events_.events[0].resource_id, id);
    // HandleStartScene publishes the fixed revision 1. A start from a project scene reference
    // publishes the generation instead, as later tests check.
    EXPECT_EQ(events_.events[0].revision, 1);
  }
  auto read = Do("GET", kInstances + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ((*core::Parse(read.body))["instance"]["instance_id"], id);
  auto snapshot = Do("GET", kInstances + id + "/snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  // A new instance starts at generation 1. Resets raise it, and the later tests on stale
  // generations count from this value.
  EXPECT_EQ((*core::Parse(snapshot.body))["snapshot"]["generation"], 1);
  auto synced = Do("POST", kInstances + id + "/sync-map");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ((*core::Parse(synced.body))["synced"], true);

  // The scene key reaches the runtime as one escaped segment.
  Script({{"routes",
           {{"GET /api/v1/runtime",
             {{"body", {{"runtime_profile_id", "native-mujoco"}, {"state", "idle"}, {"engine", "mujoco"}}}}}}}});
  auto escaped = Do("POST", "/api/v1/projects/p2/simulation/scenes/b%20c/instances", R"({"request_id":"r2"})");
  EXPECT_EQ(escaped.status, 409) << escaped.body;  // the fake itself still runs p1's instance
  // The request is in the log although the answer was 409, so the refusal came from the runtime
  // and not from a check before it. That is what makes the escaped path visible at all.
  EXPECT_TRUE(Logged("POST", "/api/v1/scenes/b%20c/instances"));
}

// Walks through the ways a start can fail and the answer each gets: a conflict and a server error
// from the runtime, a body with an unknown key, a runtime in use by another project and one that
// is gone.
TEST_F(SceneRoutesTest, StartFailuresMapToAnswers) {
  const std::string starts = "POST /api/v1/scenes/{key}/instances";
  // The scripted answer serves one request. Afterwards the fake behaves normally again, which is
  // why StartInstance can succeed further down in the same test.
  Script({{"routes", {{starts, {{"status", 409}, {"body_text", "busy"}, {"times", 1}}}}}});
  auto busy = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
  EXPECT_EQ(busy.status, 409);
  // The text of the runtime's 409 is passed on to the client behind the conflict prefix. The 500
  // below is treated differently: its "boom" is kept out of the answer, which holds just the
  // general internal error.
  EXPECT_EQ(busy.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: busy"));
  Script({{"routes", {{starts, {{"status", 500}, {"body_text", "boom"}, {"times", 1}}}}}});
  auto failed = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
  auto no_body = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1","x":1})");
  // DecodeKnownKeys refuses the unknown key x. Without it, the record's own decoder would have
  // accepted the body and started the scene.
  EXPECT_EQ(no_body.status, 400);

  // Another project's instance runs on the runtime.
  const std::string id = StartInstance();
  // p1's instance still runs, so p2 is refused with a message that speaks of another project but
  // does not name it.
  auto used = Do("POST", "/api/v1/projects/p2/simulation/scenes/k/instances", R"({"request_id":"r2"})");
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Runtime 已由另一个 Project 使用"));

  // A runtime that is down.
  fake_.reset();
  auto down = Do("POST", "/api/v1/projects/p2/simulation/scenes/k/instances", R"({"request_id":"r2"})");
  // A runtime that cannot be reached is 503 with its own code, not a 500: the client can tell an
  // outage of the runtime from a failure of the server.
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_THAT(down.body, ::testing::HasSubstr("SIMULATION_OFFLINE"));
}

TEST_F(SceneRoutesTest, ProfileConflictAndParallelStarts) {
  // Writes a state file by hand with an active instance i0 under another profile, as if the
  // project had started it earlier. The instance does not exist on the fake; the record alone has
  // to cause the conflict.
  simulation::ProjectRuntimeState active;
  active.project_id = "p1";
  active.runtime_profile_id = "other";
  active.instance_id = "i0";
  ASSERT_TRUE(files_.SaveRuntimeState(active));
  {
    std::lock_guard lock(prefs_.mu);
    // With the stored preference blank, the profile native-mujoco comes from the request body. It
    // differs from the recorded "other", and the answer is that the project already has an active
    // scene.
    prefs_.stored["p1"] = {"", ""};
  }
  auto profile = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances",
                    R"({"request_id":"r1","runtime_profile_id":"native-mujoco"})");
  EXPECT_EQ(profile.status, 409);
  EXPECT_EQ(profile.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Project 已有活动场景"));

  {
    std::lock_guard lock(prefs_.mu);
    prefs_.stored["p1"] = {"native-mujoco", ""};
  }
  // Without an instance id the record no longer blocks p1, so both projects are free to start in
  // the race below.
  active.instance_id.clear();
  ASSERT_TRUE(files_.SaveRuntimeState(active));
  // Counted from two threads, hence atomic.
  std::atomic<int> created{0};
  // Each thread uses a client of its own, as the shared one is meant for one caller. A failed
  // request is simply not counted.
  auto start = [&](const std::string& project) {
    http::TestClient client(api_->Addr());
    http::ClientResponse r;
    if (client.Do("POST", "/api/v1/projects/" + project + "/simulation/scenes/k/instances",
                  {{"Authorization", "Bearer " + api_->token()}}, R"({"request_id":"r"})", &r) &&
        r.status == 201) {
      created++;
    }
  };
  std::thread first(start, "p1"), second(start, "p2");
  first.join();
  second.join();
  // One runtime serves one project at a time, so one of the two starts has to win and the other
  // has to be refused. Which one wins is open, so the test counts successes and does not look at
  // the projects.
  EXPECT_EQ(created.load(), 1);
}

TEST_F(SceneRoutesTest, OperationsHoldRobotsAndCheckTheirInput) {
  const std::string id = StartInstance();
  // 1001 is the first value above kMaxSteps and is refused by the handler. 1000 is the bound
  // itself and passes, after which the instance reports 1000 steps.
  auto steps = Do("POST", kInstances + id + "/step", R"({"steps":1001})");
  EXPECT_EQ(steps.status, 400);
  EXPECT_EQ(steps.body, ErrorAnswer("BAD_REQUEST", "steps 必须在 1 到 1000 之间"));
  auto step = Do("POST", kInstances + id + "/step", R"({"steps":1000})");
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_EQ((*core::Parse(step.body))["instance"]["step_count"], 1000);
  EXPECT_EQ(Do("POST", kInstances + id + "/frobnicate").status, 404);

  // Three robots for the reset below. The scripted answers let r1's hold succeed and leave r2's at
  // "running", so the sequence has to break at the second robot.
  core::Json robots = core::Json::array();
  for (const char* robot : {"r1", "r2", "r3"}) robots.push_back({{"robot_id", robot}});
  // Builds a scripted answer to a hold that differs in its status alone. The other fields are
  // there so that the answer reads as a complete command record.
  auto hold = [](const char* status) {
    return core::Json{{"body",
                       {{"command_id", "h"},
                        {"robot_id", "r"},
                        {"scene_generation", 1},
                        {"type", "hold"},
                        {"status", status},
                        {"updated_at", "2026-12-16T12:00:00Z"}}}};
  };
  Script({{"routes",
           {{"GET /api/v1/scene-instances/{id}/robots", {{"body", robots}, {"times", 1}}},
            {"POST /api/v1/robots/r1/hold", hold("succeeded")},
            {"POST /api/v1/robots/r2/hold", hold("running")}}}});
  // A reset holds the robots first. r2's hold comes back as "running" and not "succeeded", so the
  // operation fails before the scene is touched: neither the reset itself nor the hold of r3
  // reaches the runtime.
  auto reset = Do("POST", kInstances + id + "/reset");
  EXPECT_EQ(reset.status, 500);
  EXPECT_FALSE(Logged("POST", "/api/v1/scene-instances/" + id + "/reset"));
  EXPECT_FALSE(Logged("POST", "/api/v1/robots/r3/hold"));

  // For one request the runtime answers the stop with "stopping" instead of a final state. The
  // expected result is a conflict that leaves the instance on record.
  Script({{"routes",
           {{"POST /api/v1/scene-instances/{id}/stop",
             {{"times", 1},
              {"body",
               {{"instance_id", id},
                {"state", "stopping"},
                {"generation", 1},
                {"created_at", "2026-12-16T12:00:00Z"},
                {"updated_at", "2026-12-16T12:00:00Z"}}}}}}}});
  auto stopping = Do("POST", kInstances + id + "/stop");
  EXPECT_EQ(stopping.status, 409);
  EXPECT_EQ(stopping.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Runtime stop 返回状态 stopping"));
  // The record has to survive the unfinished stop. If it had been cleared, the second stop below
  // would no longer find the instance it is meant to end.
  EXPECT_EQ(State().instance_id, id);
  // The scripted answer is used up, so the fake now really stops the instance. Once that has
  // happened, reading the same id gives 404.
  auto stopped = Do("POST", kInstances + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Do("GET", kInstances + id).status, 404);
}

TEST_F(SceneRoutesTest, RobotCommandsEvaluationAndSourceLinks) {
  const std::string id = StartInstance();
  const std::string commands = kInstances + id + "/robots/robot-1/commands";
  // The command names generation 2 while the instance is at 1. It is refused as a conflict, so a
  // command planned for another run of the scene does not move the robot.
  auto old = Do("POST", commands,
                R"({"command_id":"c1","scene_generation":2,"type":"base_trajectory","base_trajectory":)"
                R"({"points":[{"time_from_start_seconds":0,"positions":{"x":0}}]}})");
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Robot 命令 generation 与场景不一致"));
  // Two valid points at 0 and 0.5 seconds, shared by the bodies below. Each refused body then
  // differs from the accepted one in the one respect its case is about.
  const std::string points = R"({"time_from_start_seconds":0,"positions":{"x":0}},)"
                             R"({"time_from_start_seconds":0.5,"positions":{"x":1}})";
  // Adds a third point at 0.5 seconds again. Times have to rise strictly, so an equal time is
  // refused, and the message counts the points from 1.
  auto repeated = Do("POST", commands,
                     R"({"command_id":"c1","scene_generation":1,"type":"base_trajectory","base_trajectory":)"
                     R"({"points":[)" +
                         points + R"(,{"time_from_start_seconds":0.5,"positions":{"x":2}}]}})");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, ErrorAnswer("BAD_REQUEST", "底盘轨迹无效: 第 3 个轨迹点时间必须严格递增且为有限数"));
  auto unnamed = Do("POST", commands,
                    R"({"command_id":"","scene_generation":1,"type":"base_trajectory","base_trajectory":)"
                    R"({"points":[)" +
                        points + "]}}");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body, ErrorAnswer("BAD_REQUEST", "command_id 和 scene_generation 不能为空"));
  // Carries a base trajectory and a gripper command together. A command must have exactly one
  // target, even if each of the two would be valid by itself.
  auto two_targets = Do("POST", commands,
                        R"({"command_id":"c1","scene_generation":1,"type":"base_trajectory","base_trajectory":)"
                        R"({"points":[)" +
                            points + R"(]},"gripper_command":{"gripper_id":"g","position":0}})");
  EXPECT_EQ(two_targets.status, 400);
  EXPECT_EQ(two_targets.body, ErrorAnswer("BAD_REQUEST", "Robot 调试命令必须且只能包含一个目标"));
  // These two checks cover the four refusals above at once: none was logged as a failure of the
  // server, and none reached the runtime.
  EXPECT_FALSE(InternalErrorLogged());
  EXPECT_FALSE(Logged("POST", "/api/v1/robots/robot-1/commands"));
  auto good = Do("POST", commands,
                 R"({"command_id":"c1","scene_generation":1,"type":"base_trajectory","base_trajectory":)"
                 R"({"points":[)" +
                     points + "]}}");
  ASSERT_EQ(good.status, 202) << good.body;
  EXPECT_EQ((*core::Parse(good.body))["command"]["command_id"], "c1");
  {
    std::lock_guard lock(events_.mu);
    ASSERT_FALSE(events_.events.empty());
    EXPECT_EQ(events_.events.back().type, "simulation.robot.command.accepted");
    // The revision of a robot command's event is its scene_generation, here 1, and not a count of
    // commands.
    EXPECT_EQ(events_.events.back().revision, 1);
  }
  EXPECT_EQ(Do("GET", commands + "/c1").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots/robot-1/state").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots/ghost/sensors").status, 404);

  // Answered from what is known about the runtime's profile, which offers no evaluator here. The
  // log check below shows that the runtime was not asked.
  auto evaluation = Do("GET", kInstances + id + "/evaluation");
  EXPECT_EQ(evaluation.status, 409);
  EXPECT_EQ(evaluation.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 当前 Runtime 不提供原生评测"));
  EXPECT_FALSE(Logged("GET", "/api/v1/scene-instances/" + id + "/evaluation"));

  // Missing, not a number, zero, negative, and digits with a letter behind them: the branches of
  // PositiveInteger that give nothing. The separator depends on whether a query has begun, so that
  // source_id is always the next parameter.
  for (const char* query : {"", "?generation=abc", "?generation=0", "?generation=-3", "?generation=1x"}) {
    auto link = Do("GET", kInstances + id + "/source-links" + query + (query[0] ? "&" : "?") + "source_id=s");
    EXPECT_EQ(link.status, 400) << query;
    EXPECT_EQ(link.body, ErrorAnswer("SIMULATION_SOURCE_LINK_INVALID", "generation 必须是正整数")) << query;
  }
  // Without a map the lookup has nothing to resolve.
  EXPECT_EQ(Do("GET", kInstances + id + "/source-links?generation=1&source_id=s").status, 404);
}

// Scene documents built into runtime bundles, validated for the build and
// published; scene starts from a bundle.
class SceneBuildRoutesTest : public SceneRoutesTest {
 protected:
  static std::string Documents(const std::string& project) {
    return "/api/v1/projects/" + project + "/simulation/scene-documents";
  }
  // Brings up the project's runtime, so that its reported profile (with
  // editable scenes) is known.
  void EnsureRuntime(const std::string& project = "p1") {
    // Works below the HTTP layer and publishes no event. Without this step the configured profile
    // counts as having no editable scenes and a build would be refused.
    auto ensured = lifecycle_->EnsureProjectRuntime(core::Context::Background(), project);
    ASSERT_TRUE(ensured) << ensured.error().Message();
  }
  // A new document of the project; with a robot node, one without asset_id.
  std::string CreateDocument(const std::string& project = "p1", bool robot = false) {
    // Calls the authoring service and not the route. No event is recorded, so tests can expect an
    // empty event list after it, and documents can be made in p3, whose routes refuse writes.
    auto created = authoring_->Create(project, "A");
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return "";
    if (robot) {
      simulation::SceneDocument next = *created;
      simulation::SceneNode node;
      node.id = "r";
      node.name = "r";
      node.kind = "robot";
      // An identity rotation and a scale of 1 keep the node's transform valid. What is left to
      // complain about is the missing asset_id, which the validation test looks for.
      node.transform.quaternion_xyzw = {0, 0, 0, 1};
      node.transform.scale = {1, 1, 1};
      next.nodes = {node};
      // The update raises the document's revision, so a document with a robot is at 2 where a
      // plain one is at 1.
      auto updated = authoring_->Update(project, created->id, created->revision, next);
      EXPECT_TRUE(updated) << updated.error().Message();
    }
    return created->id;
  }
  http::ClientResponse Build(const std::string& document, const std::string& project = "p1") {
    return Do("POST", Documents(project) + "/" + document + "/build");
  }
  // The bundle id of a 201 build answer.
  std::string BuiltBundle(const std::string& document, const std::string& project = "p1") {
    auto built = Build(document, project);
    EXPECT_EQ(built.status, 201) << built.body;
    auto body = core::Parse(built.body);
    return body ? (*body)["runtime_bundle"]["runtime_bundle_id"].get<std::string>() : "";
  }
  // Follows the file store's layout under the project's workspace. Tests use it to count bundles,
  // to copy one into another project and to block the folder.
  std::filesystem::path BundleFolder(const std::string& project = "p1") {
    return dir_.path() / "projects" / project / ".talveron" / "simulation" / "runtime-bundles";
  }
  size_t BundleFiles(const std::string& project = "p1") {
    std::error_code ec;
    // A project that has not stored a bundle has no such folder. Iterating over a missing folder
    // would throw, so this case is answered with 0 first.
    if (!std::filesystem::exists(BundleFolder(project), ec)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BundleFolder(project))) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }
  // The request id is the same in each body; the tests that use this vary the bundle and the
  // scene.
  std::string StartBody(const std::string& bundle) {
    return core::Json{{"request_id", "r1"}, {"runtime_bundle_id", bundle}}.dump();
  }
};

TEST_F(SceneBuildRoutesTest, BuildStoresTheBundleAndPublishesTheRuntimeResult) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  auto built = Build(document);
  ASSERT_EQ(built.status, 201) << built.body;
  const core::Json body = *core::Parse(built.body);
  const core::Json& bundle = body["runtime_bundle"];
  const std::string id = bundle["runtime_bundle_id"];
  // The id is the prefix followed by a random version 4 UUID: the pattern fixes the 4 and allows
  // 8, 9, a or b as the first digit of the fourth group.
  EXPECT_THAT(id, ::testing::MatchesRegex(
                      "runtime-bundle-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(bundle["document_id"], document);
  // A document's id serves as its scene key. Starts from a bundle therefore use the document id as
  // the scene in their path.
  EXPECT_EQ(bundle["scene_key"], document);
  EXPECT_EQ(bundle["revision"], 1);
  EXPECT_EQ(bundle["scene_version"], 1);
  EXPECT_EQ(bundle["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(bundle["document"]["id"], document);
  EXPECT_EQ(bundle["validation"], (core::Json{{"valid", true}, {"issues", core::Json::array()}}));
  EXPECT_EQ(body["runtime_result"]["runtime_bundle_id"], id);
  // The runtime keeps the bundle's scene under a key of its own, made from the bundle id. It
  // differs from scene_key, which is the document's.
  EXPECT_EQ(body["runtime_result"]["runtime_scene_key"], "bundle-" + id);

  // The stored file is the bundle the runtime was sent.
  auto stored = core::Parse(dir_.Read((BundleFolder() / (id + ".json")).lexically_relative(dir_.path()).string()));
  // Three copies are compared as whole JSON values: the file, the answer and the body sent to the
  // runtime. A field lost on one of these ways would show up here.
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bundle);
  EXPECT_EQ(LoggedBody("POST", "/api/v1/runtime-bundles"), bundle);
  {
    std::lock_guard lock(events_.mu);
    ASSERT_FALSE(events_.events.empty());
    EXPECT_EQ(events_.events.back().type, "simulation.scene.built");
    EXPECT_EQ(events_.events.back().resource_type, "runtime_bundle");
    EXPECT_EQ(events_.events.back().resource_id, id);
    EXPECT_EQ(events_.events.back().revision, 1);
    // The payload is the runtime's result, while the resource id names the bundle. A subscriber
    // that needs the bundle itself has to fetch it by that id.
    EXPECT_EQ(events_.payloads.back(), body["runtime_result"]);
  }

  // Another build of the same revision is another bundle of it.
  const std::string again = BuiltBundle(document);
  // Building does not replace: both files remain, with different ids but the same revision and
  // scene version. Old bundles stay available for starts that name them.
  EXPECT_NE(again, id);
  EXPECT_EQ(BundleFiles(), 2u);
  auto listed = files_.ListRuntimeBundles("p1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].scene_version, (*listed)[1].scene_version);
  EXPECT_EQ((*listed)[0].revision, (*listed)[1].revision);
}

// Each row is a request that decodes well but that a service turns down. The point is the answer:
// a 400, 404 or 409 with the service's own text and not a 500.
TEST_F(SceneBuildRoutesTest, RequestsTheServicesRefuseAreTheClientsError) {
  const std::string document = CreateDocument();
  const std::string base = Documents("p1");
  const std::string doc = base + "/" + document;
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"scene start without request_id", "POST", "/api/v1/projects/p1/simulation/scenes/k/instances", "{}", 400,
       ErrorAnswer("BAD_REQUEST", "project_id、scene_key 和 request_id 不能为空")},
      {"document with a blank name", "POST", base, R"({"name":"  "})", 400,
       ErrorAnswer("BAD_REQUEST", "project_id 和 name 不能为空")},
      {"layout with a blank name", "POST", doc + "/layouts", R"({"name":" "})", 400,
       ErrorAnswer("BAD_REQUEST", "layout name 不能为空")},
      {"layout renamed blank", "PATCH", doc + "/layout", R"({"revision":1,"name":""})", 400,
       ErrorAnswer("BAD_REQUEST", "layout name 不能为空")},
      {"no operations", "POST", doc + "/operations", R"({"revision":1,"operations":[]})", 400,
       ErrorAnswer("BAD_REQUEST", "operations 不能为空")},
      {"an operation without its node", "POST", doc + "/operations",
       R"({"revision":1,"operations":[{"type":"CreateNode"}]})", 400,
       ErrorAnswer("BAD_REQUEST", "第 1 个场景操作失败: 新增节点必须提供 node")},
      {"an unknown operation", "POST", doc + "/operations", R"({"revision":1,"operations":[{"type":"Jump"}]})", 400,
       ErrorAnswer("BAD_REQUEST", "第 1 个场景操作失败: 不支持的场景操作: Jump")},
      // What the request names but the document lacks stays not found, and a
      // stale revision a conflict.
      {"an operation on an unknown node", "POST", doc + "/operations",
       R"({"revision":1,"operations":[{"type":"DeleteNode","node_id":"ghost"}]})", 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {"blank name at a stale revision", "PATCH", doc + "/layout", R"({"revision":7,"name":""})", 409,
       ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Layout revision 已变化")},
  };
  // The last row combines a blank name with the stale revision 7 and expects the conflict, so the
  // revision is compared before the name is looked at. The loop compares the complete body and not
  // just the status.
  for (const Case& c : cases) {
    auto res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_FALSE(InternalErrorLogged());
  // After these refusals the document is still at revision 1 with the layout name it was created
  // with, so none of them wrote half a change.
  auto stored = authoring_->Get("p1", document);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->layout_name, "Default");
  // The lock is held to the end of the test, which is fine because no request follows.
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(SceneBuildRoutesTest, ARobotWithoutAssetFailsTheBuildAndShowsInValidation) {
  EnsureRuntime();
  const std::string document = CreateDocument("p1", true);
  auto built = Build(document);
  // The answer has no details on what is wrong with the document; the validation route below is
  // where a client finds the reason.
  EXPECT_EQ(built.status, 409);
  EXPECT_EQ(built.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突"));
  // Validation comes before the runtime and before the disk: there is no bundle file and no
  // registration.
  EXPECT_EQ(BundleFiles(), 0u);
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));

  // Validation needs ownership only: p3 is not writable.
  const std::map<std::string, std::string> documents = {{"p1", document}, {"p3", CreateDocument("p3", true)}};
  // Runs the same check for a writable project and for p3, and both get a 200 with valid set to
  // false. An invalid document is a result of the validation, not an error of the request.
  for (const auto& [project, id] : documents) {
    auto validated = Do("POST", Documents(project) + "/" + id + "/validate");
    ASSERT_EQ(validated.status, 200) << project << validated.body;
    const core::Json validation = (*core::Parse(validated.body))["validation"];
    EXPECT_EQ(validation["valid"], false) << project;
    // Looks at the last issue, so the test does not depend on how many others are listed before
    // it.
    EXPECT_EQ(validation["issues"].back(),
              (core::Json{{"level", "error"},
                          {"node_id", "r"},
                          {"field", "asset_id"},
                          {"message", "Robot 和 Object 必须通过 AttachAsset 使用发布资产"}}))
        << project;
  }
  EXPECT_EQ(Build(documents.at("p3"), "p3").status, 409);  // PROJECT_NOT_WRITABLE
  EXPECT_EQ(Do("POST", Documents("p1") + "/scene-doc-missing/validate").status, 404);
}

TEST_F(SceneBuildRoutesTest, RefusedOrForeignRegistrationsStoreNothing) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  // The runtime understood the bundle and turned it down. The text of its issue ends up in the
  // conflict message.
  const core::Json refused = {{"runtime_bundle_id", "x"},
                              {"valid", false},
                              {"issues", core::Json::array({{{"level", "error"}, {"message", "no floor"}}})}};
  // The runtime says valid, but for a bundle id that was not sent. An answer about something else
  // cannot be relied on, so it is treated like an unavailable runtime, with 503.
  const core::Json foreign = {{"runtime_bundle_id", "runtime-bundle-other"},
                              {"scene_key", document},
                              {"runtime_profile_id", "native-mujoco"},
                              {"runtime_scene_key", "k"},
                              {"valid", true},
                              {"issues", core::Json::array()}};
  struct Case {
    core::Json answer;
    int status;
    std::string body;
  } cases[] = {
      {refused, 409, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Runtime 拒绝场景构建: no floor")},
      {foreign, 503, ErrorAnswer("SIMULATION_OFFLINE", "仿真 Runtime 不可用: RuntimeBundle 注册结果与请求身份不一致")},
  };
  for (const Case& c : cases) {
    // The scripted answer holds for one registration, so the second case starts from a fake that
    // answers normally again. Neither case may leave a file behind.
    Script({{"routes", {{"POST /api/v1/runtime-bundles", {{"body", c.answer}, {"times", 1}}}}}});
    auto built = Build(document);
    EXPECT_EQ(built.status, c.status) << built.body;
    EXPECT_EQ(built.body, c.body);
    EXPECT_EQ(BundleFiles(), 0u);
  }
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(SceneBuildRoutesTest, ASaveThatFailsLeavesTheBundleRegisteredButNotStored) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  // Puts an ordinary file where the bundle folder belongs, so the save has nowhere to write. The
  // path is made relative because Write takes paths below the temporary folder.
  dir_.Write((BundleFolder().lexically_relative(dir_.path())).string(), "not a folder");
  auto built = Build(document);
  EXPECT_EQ(built.status, 500) << built.body;
  // The order of a build shows here: the bundle is registered with the runtime first and stored
  // afterwards. A failed save therefore leaves it known to the runtime but not to the project.
  EXPECT_TRUE(Logged("POST", "/api/v1/runtime-bundles"));
  auto listed = files_.ListRuntimeBundles("p1");
  EXPECT_FALSE(listed);
}

TEST_F(SceneBuildRoutesTest, PublishNeedsABundleOfTheCurrentRevision) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  const std::string publish = Documents("p1") + "/" + document + "/publish";
  // Revision 1 is the right one, so the missing build is the one thing that can be wrong here.
  auto early = Do("POST", publish, R"({"revision":1})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 发布前必须完成 RuntimeBundle 构建"));

  BuiltBundle(document);
  // The document is at revision 1 and has a bundle for it. Naming 2 is refused because of the
  // revision, and the document is left as it was for the publication that follows.
  auto stale = Do("POST", publish, R"({"revision":2})");
  EXPECT_EQ(stale.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 场景草稿 revision 已变化"));
  auto published = Do("POST", publish, R"({"revision":1})");
  ASSERT_EQ(published.status, 200) << published.body;
  const core::Json body = *core::Parse(published.body);
  EXPECT_EQ(body["document"]["status"], "published");
  // Publishing makes version 1 of the document and also raises its revision from 1 to 2. A client
  // that keeps the old revision has to take the new one from this answer.
  EXPECT_EQ(body["document"]["version"], 1);
  EXPECT_EQ(body["document"]["revision"], 2);
  // This fixture has no scene refresher, so HandlePublishDocument skips the refresh and answers
  // with an empty array.
  EXPECT_EQ(body["catalog_scenes"], core::Json::array());
  {
    std::lock_guard lock(events_.mu);
    ASSERT_FALSE(events_.events.empty());
    EXPECT_EQ(events_.events.back().type, "simulation.scene.document.published");
    EXPECT_EQ(events_.events.back().revision, 2);
  }

  // Sends back the published document with its correct revision. The refusal is therefore due to
  // its being published and not to a stale revision; changes need a fork.
  core::Json update = {{"revision", 2}, {"document", body["document"]}};
  auto overwrite = Do("PUT", Documents("p1") + "/" + document, update.dump());
  EXPECT_EQ(overwrite.status, 409);
  EXPECT_EQ(overwrite.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 已发布版本不能直接覆盖"));
  // The bundle of revision 1 does not publish revision 2.
  EXPECT_EQ(Do("POST", publish, R"({"revision":2})").body,
            ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 发布前必须完成 RuntimeBundle 构建"));
}

TEST_F(SceneBuildRoutesTest, AStartFromABundleChecksItAndRegistersItEveryTime) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  const std::string bundle = BuiltBundle(document);
  // Cleared after the build, so that the log below holds just what the refused starts send.
  ASSERT_TRUE(fake_->ClearRequests());

  // The bundle was built for the document's own scene key, not for k. A start has to name both
  // consistently.
  auto other_scene = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", StartBody(bundle));
  EXPECT_EQ(other_scene.status, 409);
  EXPECT_EQ(other_scene.body,
            ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: RuntimeBundle 与场景或 profile 不一致"));
  // An unknown id, one that tries to leave the folder and one with the wrong prefix all give the
  // same 404. The form of the id is not reported separately.
  for (const char* unknown : {"runtime-bundle-00000000", "runtime-bundle-../x", "scene-doc-x"}) {
    auto missing = Do("POST", "/api/v1/projects/p1/simulation/scenes/" + document + "/instances", StartBody(unknown));
    EXPECT_EQ(missing.status, 404) << unknown << missing.body;
  }
  auto log = fake_->Requests();
  ASSERT_TRUE(log);
  // None of the four refusals caused a call to the runtime: the bundle is checked before it is
  // registered or a scene is started.
  EXPECT_TRUE(log->empty()) << log->dump();

  const std::string starts = "/api/v1/projects/p1/simulation/scenes/" + document + "/instances";
  auto started = Do("POST", starts, StartBody(bundle));
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ((*core::Parse(started.body))["instance"]["runtime_bundle_id"], bundle);
  // The start sends the bundle to the runtime again although the build has already done so. The
  // server does not rely on the runtime's memory.
  EXPECT_EQ(LoggedBody("POST", "/api/v1/runtime-bundles")["runtime_bundle_id"], bundle);

  // A restarted runtime has forgotten the bundle and learns it again.
  ASSERT_TRUE(fake_->Restart());
  // The log is cleared once more, because LoggedBody returns the first match and would otherwise
  // find the registration of the start before.
  ASSERT_TRUE(fake_->ClearRequests());
  auto restarted = Do("POST", starts, StartBody(bundle));
  ASSERT_EQ(restarted.status, 201) << restarted.body;
  EXPECT_EQ(LoggedBody("POST", "/api/v1/runtime-bundles")["runtime_bundle_id"], bundle);
}

TEST_F(SceneBuildRoutesTest, ABundleOfAnotherProjectsDocumentIsNeverFound) {
  // Runtime, document and bundle are made in p2; p1 has nothing of its own.
  EnsureRuntime("p2");
  const std::string document = CreateDocument("p2");
  const std::string bundle = BuiltBundle(document, "p2");
  // The file copied into p1's folder names a document p1 does not have.
  const std::string name = bundle + ".json";
  // p1 has not built anything, so its bundle folder has to be made before the copy.
  std::filesystem::create_directories(BundleFolder("p1"));
  std::filesystem::copy_file(BundleFolder("p2") / name, BundleFolder("p1") / name);
  auto copied = files_.ListRuntimeBundles("p1");
  ASSERT_TRUE(copied) << copied.error().Message();
  // The file is readable and lies in the right place, yet the listing leaves it out and the start
  // answers 404. Its place in the folder is not enough: the bundle also has to name a document of
  // the same project.
  EXPECT_TRUE(copied->empty());
  auto started = Do("POST", "/api/v1/projects/p1/simulation/scenes/" + document + "/instances", StartBody(bundle));
  EXPECT_EQ(started.status, 404) << started.body;
  // In its own project it starts.
  auto own = Do("POST", "/api/v1/projects/p2/simulation/scenes/" + document + "/instances", StartBody(bundle));
  EXPECT_EQ(own.status, 201) << own.body;
}

TEST_F(SceneBuildRoutesTest, AProfileWithoutEditableScenesRefusesTheBuild) {
  // Scripted before EnsureRuntime, because that is when the profile is read from the runtime. It
  // differs from what the other tests get in that editable_scene is false.
  Script({{"profile",
           {{"runtime_profile_id", "native-mujoco"},
            {"name", "Native MuJoCo"},
            {"engine", "mujoco"},
            {"loader", "native"},
            {"api_version", "v1"},
            {"scene_kinds", {"scene_document"}},
            {"capabilities", {{"editable_scene", false}}},
            {"environment_ready", true},
            {"available", true}}}});
  EnsureRuntime();
  auto built = Build(CreateDocument());
  EXPECT_EQ(built.status, 409);
  EXPECT_THAT(built.body, ::testing::HasSubstr("不支持可编辑场景"));
  // The build ends at the profile check, so nothing is sent to the runtime.
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));
}

TEST_F(SceneBuildRoutesTest, ProjectProfileChecksOfDocumentsAndBundles) {
  EnsureRuntime();
  simulation::SceneDocument document;
  // An empty kind is accepted like the two named ones, so a document without a kind still fits.
  // The check returns the profile the project runs on.
  for (const char* kind : {"", "scene_document", "asset_scene"}) {
    document.scene_kind = kind;
    auto profile = bundles_->ValidateProjectDocumentProfile("p1", document);
    ASSERT_TRUE(profile) << kind << ": " << profile.error().Message();
    EXPECT_EQ(*profile, "native-mujoco");
  }
  document.scene_kind = "other";
  auto other = bundles_->ValidateProjectDocumentProfile("p1", document);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "仿真状态冲突: 场景类型 other 与 Project Runtime 不兼容");

  // The bundle has no profile yet. That is a mismatch like any other, and the empty name leaves
  // two spaces side by side in the expected message.
  simulation::RuntimeBundle bundle;
  bundle.runtime_bundle_id = "runtime-bundle-1";
  auto unnamed = bundles_->RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "仿真状态冲突: RuntimeBundle profile  与 Project Runtime native-mujoco 不一致");
  bundle.runtime_profile_id = "other-profile";
  auto foreign = bundles_->RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(foreign);
  // Checks the kind of the error, which is what decides on the HTTP status, instead of its text.
  EXPECT_TRUE(core::Is(foreign.error(), simulation::ErrConflict)) << foreign.error().Message();
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));
}

TEST_F(SceneBuildRoutesTest, WithoutProjectResourcesTheRegistrysOnlyProfileServes) {
  // Gives the registry and the supervisor alone and leaves the project's resources null. The
  // profile then has to come from the registry, which works here because it holds a single one.
  simulation::ProjectRuntimeBundles registry_wide({registry_.get(), supervisor_.get()});
  simulation::SceneDocument document;
  // The configured profile has no editable scenes; the runtime reports them.
  auto configured = registry_wide.ValidateProjectDocumentProfile("p1", document);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().Message(), "仿真状态冲突: Runtime profile native-mujoco 不支持可编辑场景");
  // After this the profile reported by the runtime is known, with its editable scenes, and the
  // check that failed above succeeds without any other change.
  EnsureRuntime();
  auto profile = registry_wide.ValidateProjectDocumentProfile("p1", document);
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(*profile, "native-mujoco");
  document.scene_kind = "other";
  auto other = registry_wide.ValidateProjectDocumentProfile("p1", document);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "仿真状态冲突: 场景类型 other 与 Runtime profile native-mujoco 不兼容");

  simulation::RuntimeBundle bundle;
  bundle.runtime_bundle_id = "runtime-bundle-1";
  bundle.scene_key = "scene-doc-1";
  bundle.runtime_profile_id = "native-mujoco";
  auto registered = registry_wide.RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_TRUE(registered) << registered.error().Message();
  // The runtime scene key is "bundle-" plus the bundle's id, and the id itself begins with
  // runtime-bundle, hence the doubled word.
  EXPECT_EQ(registered->runtime_scene_key, "bundle-runtime-bundle-1");
  // The kind is now read from the document inside the bundle. The bundle that was registered a
  // moment ago fails with this one field changed.
  bundle.document.scene_kind = "other";
  auto refused = registry_wide.RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "仿真状态冲突: RuntimeBundle 场景类型与 profile 不兼容");
}

// A project's published layouts in the scene catalog, and the visual files
// relayed from its runtime.
class ProjectCatalogRoutesTest : public SceneBuildRoutesTest {
 protected:
  // The files have to be on disk before the base SetUp runs, since it loads the runtime folder and
  // calls AddDeps, which loads the scenes folder. Written afterwards, neither the second profile
  // nor the shared scene would be known.
  void SetUp() override {
    // A second profile the project can move to; its runtime is never asked.
    dir_.Write("runtimes/b.yaml",
               simtest::Edit(simtest::RemoteRuntimeManifest("b", "http://127.0.0.1:9"),
                             "runtime_profile_id: native-mujoco", "runtime_profile_id: other-profile"));
    // An entry that belongs to no project. It appears in the listings with and without a project
    // and so serves as the baseline against which the project's own entry is seen.
    dir_.Write("scenes/shared.yaml", R"(schema_version: 1
catalog_version: "1.0.0"
entries:
  - scene_id: shared-scene
    name: Shared
    engine: mujoco
    loader: native
    source: builtin
    compatible_runtime_profile: native-mujoco
    versions:
      - version: "1"
        runtime_scene_key: shared
        published: true
)");
    SceneBuildRoutesTest::SetUp();
  }
  void AddDeps(SimulationHandlerDeps& deps) override {
    auto catalog = simulation::LoadSceneCatalog(dir_.path() / "scenes");
    ASSERT_TRUE(catalog) << catalog.error().Message();
    scene_catalog_ = std::move(*catalog);
    // Ties the catalog to the documents, the preferences and the files, so that it can put a
    // project's published layouts among the entries. Passing it as scene_refresher is what makes a
    // publication answer with catalog scenes.
    project_scenes_ = std::make_unique<simulation::ProjectSceneCatalog>(
        simulation::ProjectSceneCatalogDeps{scene_catalog_.get(), authoring_.get(), preferences_.get(), &files_});
    visuals_ = std::make_unique<simulation::ProjectVisualAssets>(
        simulation::ProjectVisualAssetsDeps{selection_.get(), runtimes_.get(), registry_.get(), kVisualLimit});
    deps.scene_catalog = scene_catalog_.get();
    deps.scene_refresher = project_scenes_.get();
    deps.visuals = visuals_.get();
  }

  // Publishes the document's current revision, a second after the last
  // publication; the 200 answer.
  http::ClientResponse Publish(const std::string& document) {
    // The name of a catalog version holds the time of the publication. Without the step two
    // publications would share a timestamp, and their order would not follow from it.
    clock_.Advance(std::chrono::seconds(1));
    auto current = authoring_->Get("p1", document);
    EXPECT_TRUE(current) << current.error().Message();
    return Do("POST", Documents("p1") + "/" + document + "/publish",
              core::Json{{"revision", current ? current->revision : 0}}.dump());
  }
  // Builds and publishes the document; the answer's body.
  core::Json BuildAndPublish(const std::string& document) {
    // The build has to come first, as a publication needs a bundle of the current revision. The
    // bundle's id is kept because Variant expects it in the catalog later.
    bundles_of_[document] = BuiltBundle(document);
    auto published = Publish(document);
    EXPECT_EQ(published.status, 200) << published.body;
    auto body = core::Parse(published.body);
    return body ? *body : core::Json();
  }
  // The catalog entries of the scene catalog listing.
  core::Json CatalogScenes(const std::string& query) {
    // The catalog route stands outside a project; the project is given by the query, which the
    // caller passes with its question mark.
    auto listed = Do("GET", "/api/v1/simulation/scene-catalog" + query);
    EXPECT_EQ(listed.status, 200) << listed.body;
    auto body = core::Parse(listed.body);
    return body ? (*body)["scenes"] : core::Json();
  }
  static std::vector<std::string> SceneIDs(const core::Json& scenes) {
    std::vector<std::string> ids;
    for (const auto& scene : scenes) ids.push_back(scene["scene_id"]);
    return ids;
  }
  // The catalog version name of a publication answer's document.
  static std::string VersionName(const core::Json& published) {
    // A version is named after the publication time in nanoseconds and the document. A document d
    // published one second after the epoch would give published-1000000000-d.
    auto at = core::Time::ParseRFC3339(published["document"]["updated_at"].get<std::string>());
    EXPECT_TRUE(at) << published.dump();
    return "published-" + std::to_string(at ? at->UnixNano() : 0) + "-" +
           published["document"]["id"].get<std::string>();
  }
  // The variant of a published layout document.
  core::Json Variant(const std::string& document, const std::string& name, int64_t scene_version) {
    auto read = authoring_->Get("p1", document);
    EXPECT_TRUE(read) << read.error().Message();
    // Written as the catalog is expected to show it: the layout's id is the variant, the
    // document's id is the scene key, and the scene version appears as a layout name such as
    // version-2.
    return {{"variant_id", read ? read->layout_id : ""},
            {"name", name},
            {"kind", "layout"},
            {"runtime_scene_key", document},
            {"runtime_bundle_id", bundles_of_[document]},
            {"runtime_layout", "version-" + std::to_string(scene_version)}};
  }
  // The largest visual file here: a file at the limit need not be 64 MiB to
  // show the limit at work (the default is checked on its own).
  static constexpr size_t kVisualLimit = size_t{1} << 20;
  // The path is appended unchanged, so a test can send escapes such as %2E or %2F just as they are
  // written.
  http::ClientResponse Visual(const std::string& project, const std::string& path) {
    return Do("GET", "/api/v1/projects/" + project + "/simulation/visual-assets/" + path);
  }

  std::unique_ptr<simulation::SceneCatalogService> scene_catalog_;
  std::unique_ptr<simulation::ProjectSceneCatalog> project_scenes_;
  std::unique_ptr<simulation::ProjectVisualAssets> visuals_;
  std::map<std::string, std::string> bundles_of_;  // document id -> its latest bundle
};

// Publishes three times, layout a, layout B and then a fork of a, and checks that each catalog
// version keeps the set of layouts as it was at that moment. Older versions must not change when a
// later layout is published.
TEST_F(ProjectCatalogRoutesTest, EachPublicationIsAVersionOfTheLayoutsAsTheyStood) {
  EnsureRuntime();
  const std::string a = CreateDocument();
  // B is a second layout of the same scene, so its publication extends the existing catalog entry
  // instead of adding one.
  auto b = authoring_->CreateLayout("p1", a, "B");
  ASSERT_TRUE(b) << b.error().Message();

  const core::Json first = BuildAndPublish(a);
  ASSERT_EQ(first["catalog_scenes"].size(), 1u) << first.dump();
  EXPECT_EQ(first["catalog_scenes"][0]["versions"].size(), 1u);
  const core::Json second = BuildAndPublish(b->id);
  // Changes to a published layout go through a fork. With an empty name the fork is called "A 副本",
  // which later shows up as the name of the whole entry.
  auto fork = authoring_->ForkPublished("p1", a, "");
  ASSERT_TRUE(fork) << fork.error().Message();
  const core::Json third = BuildAndPublish(fork->id);

  const core::Json scenes = CatalogScenes("?project_id=p1");
  ASSERT_EQ(scenes.size(), 2u) << scenes.dump();
  // Two entries are expected, the shared one and the project's. The project's is recognised by its
  // source, so the test does not depend on their order.
  const core::Json& entry = scenes[0]["source"] == "project:p1" ? scenes[0] : scenes[1];
  EXPECT_EQ(third["catalog_scenes"], core::Json::array({entry}));
  EXPECT_EQ(entry["scene_id"], third["document"]["scene_id"]);
  EXPECT_EQ(entry["name"], "A 副本");  // the newest publication's
  EXPECT_EQ(entry["engine"], "mujoco");
  EXPECT_EQ(entry["loader"], "native");
  EXPECT_EQ(entry["compatible_runtime_profile"], "native-mujoco");
  EXPECT_EQ(entry["tags"], core::Json::array());

  const core::Json& versions = entry["versions"];
  ASSERT_EQ(versions.size(), 3u) << entry.dump();
  // Newest first, as the catalog lists the versions. The other lists below are in the same order,
  // so that one index fits them all.
  const std::vector<std::string> names = {VersionName(third), VersionName(second), VersionName(first)};
  const core::Json a1 = Variant(a, "Default", 1);
  const core::Json a2 = Variant(fork->id, "Default", 2);
  const core::Json b1 = Variant(b->id, "B", 1);
  // From the newest to the oldest: B with the fork, B with a, and a alone. The fork takes the
  // place of a in the newest version because it is the same layout, and the version before still
  // shows a.
  const std::vector<core::Json> variants = {core::Json::array({b1, a2}), core::Json::array({b1, a1}),
                                            core::Json::array({a1})};
  // A version's own scene key is the document whose publication created it, even though the
  // version has variants of other documents as well.
  const std::vector<std::string> scene_keys = {fork->id, b->id, a};
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(versions[i]["version"], names[i]);
    EXPECT_EQ(versions[i]["runtime_scene_key"], scene_keys[i]);
    EXPECT_EQ(versions[i]["published"], true);
    EXPECT_EQ(versions[i]["variants"], variants[i]);
    EXPECT_EQ(versions[i]["robot_models"], core::Json::array({"r1_pro_chassis"}));
    EXPECT_EQ(versions[i]["capabilities"],
              core::Json::array({"layouts", "reset", "scene_details", "scene_editor", "step", "viewer"}));
    EXPECT_FALSE(versions[i].contains("evaluation"));
  }

  // Nobody else sees the project's entry.
  for (const char* query : {"", "?project_id=p2", "?project_id=%20"}) {
    // Without a project, with another project and with a blank one, just the shared scene is
    // listed. The blank is sent as %20 and trimmed by HandleSceneCatalog.
    EXPECT_EQ(SceneIDs(CatalogScenes(query)), std::vector<std::string>{"shared-scene"}) << query;
  }
  EXPECT_EQ(Do("GET", "/api/v1/simulation/scene-catalog?project_id=p9").status, 404);
}

TEST_F(ProjectCatalogRoutesTest, AProjectThatChangedProfilesStillReadsTheCatalogButCannotRefreshOnPublish) {
  EnsureRuntime();
  const std::string a = CreateDocument();
  auto b = authoring_->CreateLayout("p1", a, "B");
  ASSERT_TRUE(b) << b.error().Message();
  const core::Json first = BuildAndPublish(a);
  // B is built while the project still has its old profile, and published after the change. That
  // way the publication itself succeeds and the refresh is what fails.
  bundles_of_[b->id] = BuiltBundle(b->id);
  {
    std::lock_guard lock(prefs_.mu);
    // p1 moves to another profile, which its published layouts do not fit, and p2 has none at all.
    // The refresh has a problem in both cases, yet both listings below have to work.
    prefs_.stored["p1"] = {"other-profile", ""};
    prefs_.stored["p2"] = {"", ""};
  }

  // The refresh conflicts are ignored by the reads; the earlier entry stays.
  EXPECT_THAT(CatalogScenes("?project_id=p1"),
              ::testing::UnorderedElementsAre(CatalogScenes("")[0], first["catalog_scenes"][0]));
  EXPECT_EQ(SceneIDs(CatalogScenes("?project_id=p2")), std::vector<std::string>{"shared-scene"});

  // The events so far come from the first publication and the builds. The number is taken under a
  // lock that ends before Publish, since that request may need the mutex.
  size_t events = 0;
  {
    std::lock_guard lock(events_.mu);
    events = events_.events.size();
  }
  auto published = Publish(b->id);
  // The refresh fails after the document has been published. The caller gets the conflict, while
  // the document stays published and no event is added, as HandlePublishDocument returns before
  // both the event and the answer.
  EXPECT_EQ(published.status, 409);
  EXPECT_EQ(published.body,
            ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 已发布 Layout Default 与 Project Runtime 不兼容"));
  auto stored = authoring_->Get("p1", b->id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->status, "published");
  std::lock_guard lock(events_.mu);
  EXPECT_EQ(events_.events.size(), events);
}

TEST_F(ProjectCatalogRoutesTest, AVisualFileIsRelayedUnchangedWithItsHeaders) {
  auto served = Visual("p1", "box/3.glb");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.headers.Get("Content-Type"), "model/gltf-binary");
  EXPECT_EQ(served.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");
  // The header is made from the path: the folder is the visual's id and the file name without its
  // extension is the version, so box/3.glb becomes box@3.
  EXPECT_EQ(served.headers.Get("X-Talveron-Visual"), "box@3");
  EXPECT_TRUE(served.body.starts_with("glTF")) << served.body;
  EXPECT_THAT(served.body, ::testing::HasSubstr(R"("visual": "box@3")"));
  EXPECT_TRUE(Logged("GET", "/api/v1/visual-assets/box/3.glb"));

  // Any bytes of a GLB pass; the media type may carry parameters or capitals.
  const std::string bytes("glTF\x02\x00\x00\x00\xff\xfe\x00\x01\x80", 13);
  // Both spellings of the media type are accepted, and the answer carries the plain form either
  // way. The bytes, which include zeros and are not valid UTF-8, have to arrive unchanged.
  for (const char* type : {"model/gltf-binary", "Model/GLTF-Binary; charset=binary"}) {
    Script({{"routes",
             {{"GET /api/v1/visual-assets/{id}/{file}",
               {{"body_base64", core::Base64Encode(bytes)}, {"content_type", type}, {"times", 1}}}}}});
    auto scripted = Visual("p1", "pallet/v1.2.glb");
    ASSERT_EQ(scripted.status, 200) << type << scripted.body;
    EXPECT_EQ(scripted.body, bytes) << type;
    EXPECT_EQ(scripted.headers.Get("Content-Type"), "model/gltf-binary") << type;
    // Just the extension .glb is cut off. The dot inside v1.2 belongs to the version.
    EXPECT_EQ(scripted.headers.Get("X-Talveron-Visual"), "pallet@v1.2") << type;
  }

  // The largest file accepted: exactly the limit, 64 MiB unless the
  // service is given another.
  EXPECT_EQ(simulation::ProjectVisualAssetsDeps().max_bytes, simulation::kMaxVisualAssetBytes);
  // That is 67108864 bytes. The fixture's own limit is 1048576, and the requests in this class are
  // measured against that one.
  EXPECT_EQ(simulation::kMaxVisualAssetBytes, size_t{64} << 20);
  Script({{"routes",
           {{"GET /api/v1/visual-assets/{id}/{file}",
             {{"body_text", "x"},
              {"repeat", kVisualLimit - 4},
              {"body_prefix", "glTF"},
              {"content_type", "model/gltf-binary"},
              {"times", 1}}}}}});
  // The prefix has 4 bytes and the repeated text the limit less 4, so the file is exactly as long
  // as allowed. One byte more is tested with the refused answers.
  auto largest = Visual("p1", "box/3.glb");
  EXPECT_EQ(largest.status, 200);
  EXPECT_EQ(largest.body.size(), kVisualLimit);
}

TEST_F(ProjectCatalogRoutesTest, BadVisualRequestsAndRuntimeAnswers) {
  const std::string internal = ErrorAnswer("INTERNAL_ERROR", "服务内部错误");
  const std::string invalid = ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: visual_id 或 version 非法");
  // Refused before the runtime is asked.
  for (const std::string& path :
       {std::string(129, 'a') + "/3.glb", std::string("%2E%2E/3.glb"), std::string("../3.glb"),
        std::string("box/%2E%2E.glb"), std::string("box/3%20x.glb"), std::string("a%2Fb/3.glb")}) {
    // Cleared for each path, so an entry in the log can be put down to the path being tested. The
    // paths cover an overlong id, parent folders both escaped and plain, a space and an escaped
    // slash.
    ASSERT_TRUE(fake_->ClearRequests());
    auto refused = Visual("p1", path);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.body, invalid) << path;
    auto log = fake_->Requests();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->empty()) << path << log->dump();
  }

  // A well-formed name that the runtime does not have. This one does reach the runtime, and its
  // 404 becomes the general not-found answer.
  auto missing = Visual("p1", "crate/3.glb");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在"));

  // Twelve bytes, the length of a GLB header. The cases below cut one byte off, change the first
  // four or declare another type.
  const std::string glb("glTF\x02\x00\x00\x00\x0c\x00\x00\x00", 12);
  // Answers of the runtime that may not be relayed. In the first one the prefix of 4 and the limit
  // less 3 add up to one byte over the limit. Each ends as an internal error without any detail,
  // because the client has done nothing wrong.
  struct Case {
    const char* name;
    core::Json answer;
  } cases[] = {
      {"one byte over the limit",
       {{"body_text", "x"},
        {"repeat", kVisualLimit - 3},
        {"body_prefix", "glTF"},
        {"content_type", "model/gltf-binary"}}},
      {"11 bytes", {{"body_base64", core::Base64Encode(glb.substr(0, 11))}, {"content_type", "model/gltf-binary"}}},
      {"12 bytes without the magic",
       {{"body_base64", core::Base64Encode("GLTF" + glb.substr(4))}, {"content_type", "model/gltf-binary"}}},
      {"another media type", {{"body_base64", core::Base64Encode(glb)}, {"content_type", "application/octet-stream"}}},
      {"a server error", {{"status", 500}, {"body_text", "boom"}}},
  };
  for (Case& c : cases) {
    // Added here and not in each row. Without it an answer could also serve the next case and hide
    // what that case does.
    c.answer["times"] = 1;
    Script({{"routes", {{"GET /api/v1/visual-assets/{id}/{file}", c.answer}}}});
    auto failed = Visual("p1", "box/3.glb");
    EXPECT_EQ(failed.status, 500) << c.name;
    EXPECT_EQ(failed.body, internal) << c.name;
  }
}

TEST_F(ProjectCatalogRoutesTest, AVisualNeedsTheCallersProjectWithARuntimeProfile) {
  {
    std::lock_guard lock(prefs_.mu);
    prefs_.stored["p2"] = {"", ""};
  }
  // SetUp may already have talked to the runtime, so the log is emptied before checking that the
  // refused request adds nothing to it.
  ASSERT_TRUE(fake_->ClearRequests());
  auto unprofiled = Visual("p2", "box/3.glb");
  EXPECT_EQ(unprofiled.status, 409);
  EXPECT_EQ(unprofiled.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Project 尚未选择 Runtime Profile"));
  auto log = fake_->Requests();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << log->dump();

  // The ownership check comes before the profile check: p9 is answered as a missing project,
  // although it has no preference either.
  auto foreign = Visual("p9", "box/3.glb");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

// The project's simulation snapshot, the recovery of an interrupted
// instance and the viewer scene, against the remote installation "a".
class ProjectSimulationRoutesTest : public SceneRoutesTest {
 protected:
  // Sets the installation along with the profile. An empty argument leaves the profile without a
  // preferred installation, which the snapshot treats differently from one that no longer exists.
  void Prefer(const std::string& installation) {
    std::lock_guard lock(prefs_.mu);
    prefs_.stored["p1"] = {"native-mujoco", installation};
  }
  core::Json Snapshot() {
    auto r = Do("GET", "/api/v1/projects/p1/simulation/snapshot");
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["simulation"] : core::Json();
  }
  http::ClientResponse Recover(const std::string& body, const std::string& project = "p1") {
    return Do("POST", "/api/v1/projects/" + project + "/simulation/runtime/recover-interrupted", body);
  }
  static std::string RecoverBody(const std::string& instance_id) {
    return core::Json{{"instance_id", instance_id}}.dump();
  }
  // The raw text of the file and not the parsed state. Comparing texts shows that a read did not
  // write at all, even where a rewrite would have had the same content.
  std::string StateText() { return dir_.Read("projects/p1/.talveron/simulation/runtime-state.json"); }
  void WriteState(const simulation::ProjectRuntimeState& state) { ASSERT_TRUE(files_.SaveRuntimeState(state)); }
  // A request straight to the runtime, as another client of it would send.
  http::ClientResponse AtRuntime(const std::string& method, const std::string& path) {
    // Bypasses the server under test, so the runtime's state changes without the server being
    // told. This is how the tests make the recorded state fall behind.
    http::TestClient client("127.0.0.1:" + std::to_string(fake_->port()));
    http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(client.Do(method, path, {}, "", &r, &error)) << error;
    return r;
  }
  std::vector<std::string> EventTypes() {
    // Takes the lock itself and returns a copy. It must not be called while the test holds the
    // same mutex.
    std::lock_guard lock(events_.mu);
    std::vector<std::string> types;
    for (const auto& event : events_.events) types.push_back(event.type);
    return types;
  }
  std::string Now() const { return clock_.Now().FormatRFC3339Nano(); }
};

// A project without a state file still gets a complete snapshot. How much it shows depends on the
// preferred installation: one that exists is listed with its runtime, none gives empty sections,
// and one that is gone is reported as failed.
TEST_F(ProjectSimulationRoutesTest, AProjectThatNeverRanShowsItsRuntimes) {
  struct Case {
    const char* name;
    std::string preferred;
    bool listed;
    std::string view_status;  // "" for no view
  } cases[] = {
      {"preferred installation", "a", true, "ready"},
      {"no preferred installation", "", false, ""},
      {"a preferred installation that is gone", "gone", false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prefer(c.preferred);
    const core::Json s = Snapshot();
    EXPECT_EQ(s["project_id"], "p1");
    EXPECT_EQ(s["revision"], 0);
    EXPECT_FALSE(s.contains("instance"));
    EXPECT_FALSE(s.contains("recovery"));
    // Sections without content are null and not empty arrays. Clients have to be ready for that,
    // and the test fixes it for the document, bundle and robot lists.
    EXPECT_TRUE(s["robots"].is_null());
    EXPECT_TRUE(s["scene_documents"].is_null());
    EXPECT_TRUE(s["runtime_bundles"].is_null());
    EXPECT_EQ(s["updated_at"], Now());
    if (c.listed) {
      ASSERT_EQ(s["runtimes"].size(), 1u) << s.dump();
      EXPECT_EQ(s["runtimes"][0]["runtime_installation_id"], "a");
      EXPECT_EQ(s["runtimes"][0]["state"], "idle");
      EXPECT_EQ(s["profiles"][0]["runtime_profile_id"], "native-mujoco");
      EXPECT_EQ(s["scenes"][0]["scene_key"], "tabletop");
      std::vector<std::string> keys;
      // Compares the names and the order of the fields. A new field in the snapshot makes this
      // fail, so it has to be added here deliberately.
      for (const auto& [key, value] : s.items()) keys.push_back(key);
      EXPECT_THAT(keys, ::testing::ElementsAre("project_id", "revision", "runtime_installation", "profiles", "runtimes",
                                               "scenes", "scene_documents", "runtime_bundles", "robots", "updated_at"));
    } else {
      EXPECT_TRUE(s["runtimes"].is_null());
      EXPECT_TRUE(s["profiles"].is_null());
      EXPECT_TRUE(s["scenes"].is_null());
    }
    if (c.view_status.empty()) {
      EXPECT_FALSE(s.contains("runtime_installation"));
    } else {
      EXPECT_EQ(s["runtime_installation"]["installation_id"], c.preferred);
      EXPECT_EQ(s["runtime_installation"]["status"], c.view_status);
    }
  }
  // The reason for the failed status is given in the installation's diagnostic, which asks the
  // user to choose again.
  Prefer("gone");
  EXPECT_EQ(Snapshot()["runtime_installation"]["diagnostic"],
            "Project 偏好的 Runtime Installation 不存在，请重新选择兼容安装");
  // After all these reads there is still no state file: looking at a project does not create one.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "projects/p1/.talveron/simulation/runtime-state.json"));
}

TEST_F(ProjectSimulationRoutesTest, ARuntimeThatIsDownIsOfflineAndItsInstanceInterrupted) {
  Prefer("a");
  const std::string id = StartInstance();
  // The text is kept before the runtime goes away, to show at the end that an outage does not
  // change the record.
  const std::string recorded = StateText();
  fake_.reset();

  const core::Json s = Snapshot();
  ASSERT_EQ(s["runtimes"].size(), 1u) << s.dump();
  const core::Json& runtime = s["runtimes"][0];
  // The entry is put together without the runtime: installation, profile and engine are filled in
  // from what the server knows, while the runtime_id is left out.
  EXPECT_EQ(runtime["state"], "offline");
  EXPECT_EQ(runtime["runtime_installation_id"], "a");
  EXPECT_EQ(runtime["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(runtime["engine"], "mujoco");
  EXPECT_EQ(runtime["managed"], false);
  EXPECT_FALSE(runtime.contains("runtime_id"));
  EXPECT_TRUE(s["scenes"].is_null());
  EXPECT_EQ(s["runtime_installation"]["status"], "offline");
  EXPECT_EQ(s["recovery"], "runtime_offline");
  EXPECT_EQ(s["recovery_info"]["message"], "Runtime 当前不可连接，场景实例状态无法继续确认");
  // The last known instance is still shown. Being interrupted is derived for the answer and not
  // written to the file, so the instance can be found again once the runtime is back.
  EXPECT_EQ(s["instance"]["instance_id"], id);
  EXPECT_EQ(StateText(), recorded);
}

// Goes through the reasons why a recorded instance cannot be confirmed. Each has its own code and
// message, while the derived state is "interrupted" for all of them and the record on disk stays
// as it was.
TEST_F(ProjectSimulationRoutesTest, RecoveryCodesOfAnInstanceTheRuntimeCannotVouchFor) {
  Prefer("a");
  const std::string id = StartInstance();
  const simulation::ProjectRuntimeState started = State();
  // Builds the setup step of a case: a function that copies the started state, applies the change
  // and saves it. The change is captured by value because the parameter is gone by the time the
  // step runs.
  auto edited = [&](auto change) {
    return [&, change] {
      simulation::ProjectRuntimeState state = started;
      change(state);
      WriteState(state);
    };
  };
  auto runtime_state = [&](const char* value) { return [this, value] { Script({{"runtime", {{"state", value}}}}); }; };
  // The expected message is taken from the service itself, since the snapshot passes on the text
  // of this very error.
  auto identity = lifecycle_->RuntimeIdentity("p1", "other", "");
  ASSERT_FALSE(identity);

  struct Case {
    const char* name;
    std::function<void()> apply;
    std::string code;
    std::string message;
  } cases[] = {
      {"no installation and none for the profile", edited([](auto& s) {
         s.runtime_installation_id.clear();
         s.runtime_profile_id = "other";
       }),
       "runtime_installation_missing", identity.error().Message()},
      {"an installation without binding", edited([](auto& s) { s.runtime_installation_id = "gone"; }),
       "runtime_profile_missing", "Framework 找不到场景实例对应的 Runtime Profile"},
      {"a runtime reporting unknown", runtime_state("unknown"), "runtime_unknown",
       "Runtime 返回 unknown，场景实例状态无法继续确认"},
      {"a runtime reporting offline", runtime_state("offline"), "runtime_offline",
       "Runtime 返回 offline，场景实例状态无法继续确认"},
      {"an instance the runtime cannot read",
       [&] {
         // The case before left the runtime reporting offline. It has to report running again, or
         // the snapshot would stop at that reason before trying to read the instance.
         runtime_state("running")();
         Script({{"routes", {{"GET /api/v1/scene-instances/{id}", {{"status", 404}, {"times", 2}}}}}});  // two reads
       },
       "instance_missing", "Runtime 无法确认 Framework 最后记录的场景实例"},
      {"a lower generation than recorded", edited([](auto& s) { s.last_instance->generation = 4; }),
       "generation_regressed", "Runtime 返回的 generation 小于 Framework 最后记录"},
      {"a restarted runtime", [&] { ASSERT_TRUE(fake_->Restart()); }, "instance_mismatch",
       "Runtime 当前实例与 Framework 最后记录不一致"},
  };
  // The order of the cases matters. A state scripted in one lasts until another replaces it, and
  // the restart comes last because the fake has no instance afterwards. The record itself is put
  // back at the start of each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(started);
    c.apply();
    // Moves the clock past the recorded time, so that observed_at, the time of this read, differs
    // from last_known_updated_at, the time of the last record.
    clock_.Advance(std::chrono::seconds(1));
    const std::string before = StateText();
    const simulation::ProjectRuntimeState recorded = State();
    // Read twice, to show that the first read does not change what the second one finds.
    for (int read = 0; read < 2; ++read) {
      const core::Json s = Snapshot();
      EXPECT_EQ(s["recovery"], c.code);
      const core::Json& info = s["recovery_info"];
      EXPECT_EQ(info["code"], c.code);
      EXPECT_EQ(info["derived_state"], "interrupted");
      EXPECT_EQ(info["message"], c.message);
      EXPECT_EQ(info["instance_id"], id);
      EXPECT_EQ(info["runtime_profile_id"], recorded.runtime_profile_id);
      EXPECT_EQ(info["last_known_state"], "running");
      EXPECT_EQ(info["last_known_updated_at"], recorded.last_instance->updated_at.FormatRFC3339Nano());
      EXPECT_EQ(info["observed_at"], Now());
      // The instance comes from the record and not from the runtime, even where the runtime did
      // answer with something.
      EXPECT_EQ(s["instance"], simulation::ToJson(*recorded.last_instance));
      EXPECT_TRUE(s["robots"].is_null());
      EXPECT_FALSE(s.contains("evaluation"));
      EXPECT_EQ(s["revision"], recorded.revision);
    }
    EXPECT_EQ(StateText(), before);
  }

  // Without a last instance only the ids are known.
  simulation::ProjectRuntimeState bare = started;
  // Keeps the instance id but drops the details. The fake has been restarted, so the outcome is a
  // mismatch again.
  bare.last_instance.reset();
  WriteState(bare);
  const core::Json s = Snapshot();
  EXPECT_EQ(s["recovery"], "instance_mismatch");
  EXPECT_EQ(s["instance"]["instance_id"], id);
  EXPECT_EQ(s["instance"]["runtime_profile_id"], "native-mujoco");
  // With just the ids at hand, the rest is filled with neutral values: state unknown, generation 0
  // and the zero time, while last_known_state is left out.
  EXPECT_EQ(s["instance"]["state"], "unknown");
  EXPECT_EQ(s["instance"]["generation"], 0);
  EXPECT_FALSE(s["recovery_info"].contains("last_known_state"));
  EXPECT_EQ(s["recovery_info"]["last_known_updated_at"], "0001-01-01T00:00:00Z");
}

TEST_F(ProjectSimulationRoutesTest, TheStateFileFollowsTheRuntimeOnlyWhenTheInstanceMovedOn) {
  Prefer("a");
  const std::string id = StartInstance();
  const std::string started = StateText();
  core::Json s = Snapshot();
  EXPECT_EQ(s["revision"], 1);
  EXPECT_EQ(s["instance"]["instance_id"], id);
  EXPECT_EQ(s["instance"]["generation"], 1);
  ASSERT_EQ(s["robots"].size(), 1u) << s.dump();
  EXPECT_EQ(s["robots"][0]["robot_id"], "robot-1");
  EXPECT_FALSE(s.contains("recovery"));
  EXPECT_FALSE(s.contains("evaluation"));
  // The runtime agreed with the record, so the read did not write. The file is still the very text
  // the start left behind.
  EXPECT_EQ(StateText(), started);

  // Another client of the runtime resets the scene: the record follows once.
  ASSERT_EQ(AtRuntime("POST", "/api/v1/scene-instances/" + id + "/reset").status, 200);
  clock_.Advance(std::chrono::seconds(1));
  // The first read finds generation 2 against the recorded 1 and saves it, which raises the
  // revision from 1 to 2. The second finds them equal and leaves the revision at 2.
  for (int read = 0; read < 2; ++read) {
    s = Snapshot();
    EXPECT_EQ(s["revision"], 2);
    EXPECT_EQ(s["instance"]["generation"], 2);
  }
  const simulation::ProjectRuntimeState state = State();
  EXPECT_EQ(state.revision, 2);
  ASSERT_TRUE(state.last_instance);
  EXPECT_EQ(state.last_instance->generation, 2);
  EXPECT_EQ(state.updated_at.FormatRFC3339Nano(), Now());

  // With a native evaluator, only an evaluation of the instance's generation
  // is shown.
  core::Json profile = (*core::Parse(AtRuntime("GET", "/api/v1/runtime-profiles").body))[0];
  // Takes the fake's own profile and switches on one capability, so nothing else about it changes.
  // Now the snapshot asks for an evaluation.
  profile["capabilities"]["native_evaluator"] = true;
  Script({{"profile", profile}});
  s = Snapshot();
  ASSERT_TRUE(s.contains("evaluation")) << s.dump();
  EXPECT_EQ(s["evaluation"]["generation"], 2);
  // An evaluation of generation 1 for an instance at generation 2 belongs to the run before the
  // reset. It is left out silently: the second check shows that it does not count as an
  // interruption.
  Script({{"routes",
           {{"GET /api/v1/scene-instances/{id}/evaluation",
             {{"body",
               {{"scene_key", "k"},
                {"instance_id", id},
                {"generation", 1},
                {"runtime_profile_id", "native-mujoco"},
                {"reward", 0},
                {"success", false},
                {"terminated", false},
                {"observed_at", "2026-12-16T12:00:00Z"}}}}}}}});
  s = Snapshot();
  EXPECT_FALSE(s.contains("evaluation"));
  EXPECT_FALSE(s.contains("recovery"));
}

TEST_F(ProjectSimulationRoutesTest, AStateFileEditedByHandIsShownAsRead) {
  Prefer("a");
  const std::string id = StartInstance();
  // Edits the saved file as a user might: one field removed, a negative revision, a generation set
  // back and a key that the state does not know.
  core::Json edited = *core::Parse(StateText());
  edited.erase("project_id");
  edited["revision"] = -5;
  edited["last_instance"]["generation"] = 0;
  edited["comment"] = "edited by hand";
  const std::string file = "projects/p1/.talveron/simulation/runtime-state.json";
  dir_.Write(file, edited.dump());

  // The runtime is ahead of the recorded generation 0: the record follows it
  // and the revision rises from the one read.
  core::Json s = Snapshot();
  // One above the -5 in the file. The revision is continued from whatever was read and not started
  // afresh.
  EXPECT_EQ(s["revision"], -4);
  EXPECT_EQ(s["instance"]["generation"], 1);
  const simulation::ProjectRuntimeState state = State();
  // The project id was missing in the file and is back after the save, and the unknown key is
  // gone: a rewrite holds just what the state knows.
  EXPECT_EQ(state.project_id, "p1");
  EXPECT_EQ(state.revision, -4);
  EXPECT_EQ(state.instance_id, id);
  EXPECT_FALSE(core::Parse(StateText())->contains("comment"));

  // An interrupted instance shows the file as read and leaves it alone.
  dir_.Write(file, edited.dump());
  ASSERT_TRUE(fake_->Restart());
  s = Snapshot();
  // No save takes place this time, so the values appear as they were written by hand. The
  // comparison of the texts shows that even the unknown comment is still there.
  EXPECT_EQ(s["revision"], -5);
  EXPECT_EQ(s["recovery"], "instance_mismatch");
  EXPECT_EQ(s["instance"]["generation"], 0);
  EXPECT_EQ(StateText(), edited.dump());
}

// Recovery is meant for instances that are already lost. Each row is a request that must not end a
// healthy instance, and the checks after the loop show that it kept running, that no stop was sent
// and that the start is still the one event.
TEST_F(ProjectSimulationRoutesTest, RecoveryRefusesWhatIsNotInterrupted) {
  const std::string id = StartInstance();
  struct Case {
    const char* name;
    std::string project;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"a running instance", "p1", RecoverBody(id), 409,
       ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 当前实例不是中断状态，请使用正常 stop")},
      {"another instance", "p1", RecoverBody("other"), 409,
       ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 待恢复的场景实例已变化")},
      {"a blank instance", "p1", RecoverBody("  "), 400, ErrorAnswer("BAD_REQUEST", "instance_id 不能为空")},
      {"no body", "p1", "", 400, ErrorAnswer("BAD_REQUEST", "请求体不能为空")},
      {"an unknown key", "p1", R"({"instance_id":"x","force":true})", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"a project that is not writable", "p3", RecoverBody(id), 409,
       ErrorAnswer("PROJECT_NOT_WRITABLE", "Project 当前不可写")},
      {"another user's project", "p9", RecoverBody(id), 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
  };
  // Taken before the loop, so one comparison at the end covers the refused requests together.
  const std::string before = StateText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Recover(c.body, c.project);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(StateText(), before);
  EXPECT_EQ(Do("GET", kInstances + id).status, 200);
  EXPECT_FALSE(Logged("POST", "/api/v1/scene-instances/" + id + "/stop"));
  EXPECT_THAT(EventTypes(), ::testing::ElementsAre("simulation.scene.started"));
}

TEST_F(ProjectSimulationRoutesTest, ARemoteRuntimesInstanceIsNeverAbandoned) {
  const std::string id = StartInstance();
  // The restarted fake no longer has the instance, while the state file still names it. From the
  // server's side this looks the same as a remote runtime that lost it or one that cannot be asked
  // properly.
  ASSERT_TRUE(fake_->Restart());
  const std::string before = StateText();
  auto r = Recover(RecoverBody(id));
  // The installation is remote, so the server cannot make sure that the instance has ended. It
  // refuses to give it up, and the record remains with the same interruption as before.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            ErrorAnswer("SIMULATION_OFFLINE",
                        "仿真 Runtime 不可用: 远程 Runtime 状态不可确认，不能强制放弃实例；请先恢复远程连接后 stop"));
  EXPECT_EQ(StateText(), before);
  EXPECT_EQ(State().instance_id, id);
  EXPECT_EQ(Snapshot()["recovery"], "instance_mismatch");
  EXPECT_THAT(EventTypes(), ::testing::ElementsAre("simulation.scene.started"));
}

TEST_F(ProjectSimulationRoutesTest, AnInstanceTheRuntimeStillStopsEndsWithTheNormalStop) {
  const std::string id = StartInstance();
  // The runtime cannot vouch for its state, but it still knows the instance.
  Script({{"runtime", {{"state", "unknown"}}}});
  // The snapshot calls the instance interrupted, which is the condition for recovery, although the
  // fake still has it and can stop it.
  EXPECT_EQ(Snapshot()["recovery"], "runtime_unknown");
  auto r = Recover(RecoverBody(id));
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json body = *core::Parse(r.body);
  EXPECT_EQ(body["runtime"]["runtime_installation_id"], "a");
  EXPECT_EQ(body["instance_cleared"], true);
  const simulation::ProjectRuntimeState state = State();
  // The active id is cleared, while the last instance is kept with the state "stopped". The empty
  // failure reason shows that it ended through an ordinary stop and was not given up.
  EXPECT_TRUE(state.instance_id.empty());
  ASSERT_TRUE(state.last_instance);
  EXPECT_EQ(state.last_instance->state, "stopped");
  EXPECT_TRUE(state.last_instance->failure_reason.empty());
  EXPECT_TRUE(Logged("POST", "/api/v1/scene-instances/" + id + "/stop"));
  std::lock_guard lock(events_.mu);
  ASSERT_FALSE(events_.events.empty());
  EXPECT_EQ(events_.events.back().type, "simulation.runtime.recovered");
  EXPECT_EQ(events_.events.back().resource_type, "runtime");
  // The event is about the runtime and not the instance: the resource is the installation, and the
  // payload is the runtime part of the answer.
  EXPECT_EQ(events_.events.back().resource_id, "a");
  EXPECT_EQ(events_.events.back().revision, 1);
  EXPECT_EQ(events_.payloads.back(), body["runtime"]);
}

TEST_F(ProjectSimulationRoutesTest, TheViewerSceneIsServedAtTheServersAddresses) {
  const std::string id = StartInstance();
  const std::string at = "/api/v1/scene-instances/" + id + "/viewer-scene";
  auto r = Do("GET", kInstances + id + "/viewer-scene");
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json scene = (*core::Parse(r.body))["viewer_scene"];
  // The same scene as the runtime describes it. What has no address in it must agree in both
  // answers, while the addresses are the server's own.
  const core::Json runtime = *core::Parse(AtRuntime("GET", at).body);
  EXPECT_EQ(scene["generation"], 1);
  EXPECT_EQ(scene["content_url"], "/api/v1/projects/p1/simulation/instances/" + id + "/viewer-scene/content");
  // The browser is sent to a stream on the server, with the project and the instance in the query.
  // The runtime's address does not appear.
  EXPECT_EQ(scene["pose_stream_url"], "/ws/simulation-stream?kind=pose&project_id=p1&instance_id=" + id);
  EXPECT_EQ(scene["scene_revision"], runtime["scene_revision"]);
  EXPECT_EQ(scene["cameras"], runtime["cameras"]);
  EXPECT_EQ(scene["dynamic_node_order"], runtime["dynamic_node_order"]);

  // Follows the address from the answer instead of building it, so the test also shows that the
  // address works.
  auto content = Do("GET", scene["content_url"].get<std::string>());
  ASSERT_EQ(content.status, 200) << content.body;
  EXPECT_EQ(content.headers.Get("Content-Type"), "model/gltf-binary");
  EXPECT_EQ(content.headers.Get("Cache-Control"), "private, max-age=31536000, immutable");
  // The content is relayed byte for byte. It may be cached for good, but privately, since it
  // belongs to one project.
  EXPECT_EQ(content.body, AtRuntime("GET", at + "/content").body);
  EXPECT_TRUE(content.body.starts_with("glTF"));

  // The stream relay reaches the runtime's own pose stream.
  auto pose = viewer_->ScenePoseURL("p1", id);
  ASSERT_TRUE(pose) << pose.error().Message();
  EXPECT_EQ(*pose,
            "ws://127.0.0.1:" + std::to_string(fake_->port()) + "/api/v1/scene-instances/" + id + "/pose-stream");

  // An instance the project does not have on record is not found, even though the same runtime is
  // serving the project's real one.
  for (const char* suffix : {"/viewer-scene", "/viewer-scene/content"}) {
    auto other = Do("GET", kInstances + std::string("other") + suffix);
    EXPECT_EQ(other.status, 404) << suffix;
    EXPECT_EQ(other.body, ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在"));
  }
  EXPECT_EQ(Do("GET", "/api/v1/projects/p9/simulation/instances/" + id + "/viewer-scene").status, 404);
  auto no_pose = viewer_->ScenePoseURL("p1", "other");
  ASSERT_FALSE(no_pose);
  EXPECT_TRUE(core::Is(no_pose.error(), simulation::ErrNotFound));

  // The runtime moved to another generation than the one recorded.
  ASSERT_EQ(AtRuntime("POST", "/api/v1/scene-instances/" + id + "/reset").status, 200);
  // The record says generation 1 and the runtime is at 2 after the direct reset. The viewer scene
  // is refused as stale instead of mixing one generation's geometry with the poses of another.
  auto stale = Do("GET", kInstances + id + "/viewer-scene");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Viewer Scene generation 已失效"));
}

TEST_F(SceneBuildRoutesTest, TheSnapshotListsTheProjectsDocumentsAndBundles) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  const std::string bundle = BuiltBundle(document);
  // A document in another project, which must not turn up in p1's list.
  CreateDocument("p2");
  auto r = Do("GET", "/api/v1/projects/p1/simulation/snapshot");
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json s = (*core::Parse(r.body))["simulation"];
  ASSERT_EQ(s["scene_documents"].size(), 1u) << s.dump();
  EXPECT_EQ(s["scene_documents"][0]["id"], document);
  ASSERT_EQ(s["runtime_bundles"].size(), 1u) << s.dump();
  EXPECT_EQ(s["runtime_bundles"][0]["runtime_bundle_id"], bundle);
  EXPECT_EQ(s["runtime_bundles"][0]["document_id"], document);
  // No instance was started, and the state's revision is nevertheless 1.
  EXPECT_EQ(s["revision"], 1);
}

// Scene document writes under a small limit: a body at the limit need not be
// 8 MiB to show the limit at work (the default is checked on its own).
class SceneDocumentLimitRoutesTest : public SceneBuildRoutesTest {
 protected:
  // 65536 bytes. The default of 8388608 is compared separately, so no request of that size has to
  // be sent.
  static constexpr int64_t kDocumentLimit = int64_t{64} << 10;
  void AddDeps(SimulationHandlerDeps& deps) override { deps.scene_document_max_bytes = kDocumentLimit; }
};

TEST_F(SceneDocumentLimitRoutesTest, AWriteOfExactlyTheLimitPassesTheDecoderOneByteMoreDoesNot) {
  // 8 MiB unless the routes are given another limit.
  EXPECT_EQ(SimulationHandlerDeps().scene_document_max_bytes, kDocumentBodyLimit);
  EXPECT_EQ(kDocumentBodyLimit, int64_t{8} << 20);

  const std::string id = CreateDocument();
  auto stored = authoring_->Get("p1", id);
  ASSERT_TRUE(stored) << stored.error().Message();
  core::Json next = simulation::ToJson(*stored);
  // Makes sure that the text holds the empty description that is searched for below, whatever the
  // stored document had there.
  next["description"] = "";
  std::string body = core::Marshal(core::Json{{"revision", 1}, {"document", next}});
  const size_t limit = kDocumentLimit;
  const std::string marker = R"("description":"")";
  // Inserts the filler between the two quotes of the empty description: the search result plus the
  // marker's length less 1 is the place of the closing quote. The number of letters is what the
  // body still lacks, so it ends up exactly at the limit.
  body.insert(body.find(marker) + marker.size() - 1, std::string(limit - body.size(), 'd'));
  ASSERT_EQ(body.size(), limit);
  // The extra byte is a space behind the JSON, which changes nothing about its meaning. Its length
  // alone is what gets this body refused.
  auto too_long = Do("PUT", Documents("p1") + "/" + id, body + " ");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON"));
  auto fits = Do("PUT", Documents("p1") + "/" + id, body);
  // The answer repeats the long description, so a failure prints just its beginning.
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);

  // A batch of operations has the same limit.
  std::string operations = R"({"revision":2,"operations":[]})";
  // Padded with spaces to one byte over the limit. Within the limit, an empty list of operations
  // would be refused with a message of its own; the decoder's message shows that the length was
  // checked first.
  operations.append(limit + 1 - operations.size(), ' ');
  auto too_many = Do("POST", Documents("p1") + "/" + id + "/operations", operations);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON"));
}

// Scene packages exported from one project and imported into another.
class ScenePackageRoutesTest : public SceneBuildRoutesTest {
 protected:
  // The import's limit here: the packages of these cases are far smaller,
  // and a body at the limit need not be 64 MiB to show the limit at work
  // (the default is checked on its own).
  static constexpr uint64_t kPackageLimit = uint64_t{1} << 20;
  void AddDeps(SimulationHandlerDeps& deps) override { deps.scene_package_max_bytes = kPackageLimit; }

  static std::string Import(const std::string& project) {
    return "/api/v1/projects/" + project + "/simulation/scene-packages/import";
  }
  // The export is addressed by the scene and not by a document, since a package can hold several
  // layouts of one scene.
  static std::string Export(const std::string& project, const std::string& scene_id) {
    return "/api/v1/projects/" + project + "/simulation/scenes/" + scene_id + "/package";
  }
  // A published scene of p1 with one layout; its scene id.
  std::string PublishedScene(const std::string& name) {
    EnsureRuntime();
    auto created = authoring_->Create("p1", name);
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return "";
    // The publication needs a bundle of revision 1, so the build has to come first. The runtime
    // was brought up before, as a build needs its profile.
    BuiltBundle(created->id);
    auto published = Do("POST", Documents("p1") + "/" + created->id + "/publish", R"({"revision":1})");
    EXPECT_EQ(published.status, 200) << published.body;
    return created->scene_id;
  }
  // Counts the files on disk, so that a refused import is seen to leave nothing behind, not even
  // something a listing would pass over.
  size_t DocumentFiles(const std::string& project) {
    const auto folder = dir_.path() / "projects" / project / ".talveron" / "simulation" / "scene-documents";
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
  // A request on a connection of its own: an answer given before the body
  // was read closes its connection.
  http::ClientResponse DoAlone(const std::string& method, const std::string& target, const std::string& body = "") {
    http::TestClient client(api_->Addr());
    http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(client.Do(method, target, {{"Authorization", "Bearer " + api_->token()}}, body, &r, &error)) << error;
    return r;
  }
  std::vector<SimulationEvent> Imported() {
    std::lock_guard lock(events_.mu);
    // Returns copies, so the lock is released before the caller sends its next request.
    std::vector<SimulationEvent> out;
    for (const auto& event : events_.events) {
      if (event.type == "simulation.scene.package.imported") out.push_back(event);
    }
    return out;
  }
};

TEST_F(ScenePackageRoutesTest, ExportDownloadsTheZipThatImportTurnsIntoNewDrafts) {
  const std::string scene_id = PublishedScene("Warehouse Layout B");
  auto exported = Do("GET", Export("p1", scene_id));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(exported.headers.Get("Content-Disposition"),
            "attachment; filename=\"Warehouse-Layout-B.talveron-scene.zip\"");
  // The length is announced, and the file name is made from the scene's name with its spaces
  // turned into hyphens.
  EXPECT_EQ(exported.headers.Get("Content-Length"), std::to_string(exported.body.size()));
  auto reader = simulation::PackageZipReader::Open(exported.body);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::vector<std::string> names;
  for (const auto& entry : reader->Entries()) names.push_back(entry.name);
  // One manifest, the scene, one layout, the references and two notes. The layout's name holds a
  // generated id, so it is matched by its form and the others by their exact names and places.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "talveron-scene.yaml");
  EXPECT_EQ(names[1], "scene.json");
  EXPECT_THAT(names[2], ::testing::MatchesRegex("layouts/layout-[0-9a-f-]{36}\\.json"));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"asset-references.json", "previews/README.txt", "licenses/README.txt"}));

  std::vector<std::string> scenes;
  // Imports the same package twice. Each round has to give a new scene with new documents: an
  // import neither overwrites nor recognises an earlier one.
  for (int round = 0; round < 2; ++round) {
    const size_t events_before = Imported().size();
    auto imported = Do("POST", Import("p2"), exported.body);
    ASSERT_EQ(imported.status, 201) << imported.body;
    const core::Json documents = (*core::Parse(imported.body))["documents"];
    ASSERT_EQ(documents.size(), 1u);
    const core::Json& document = documents[0];
    EXPECT_EQ(document["revision"], 1);
    // The exported layout was published, but the import arrives as a draft at version 0 and
    // revision 1. The publication is not carried over to the new project.
    EXPECT_EQ(document["version"], 0);
    EXPECT_EQ(document["status"], "draft");
    EXPECT_EQ(document["project_id"], "p2");
    EXPECT_EQ(document["name"], "Warehouse Layout B");
    EXPECT_NE(document["scene_id"], scene_id);
    scenes.push_back(document["scene_id"]);
    const auto events = Imported();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().resource_type, "scene_document");
    EXPECT_EQ(events.back().resource_id, document["id"]);
    EXPECT_EQ(events.back().revision, 1);
    EXPECT_EQ(events.back().project_id, "p2");
    // The lock ends with the round, before the next import needs the mutex to publish its event.
    std::lock_guard lock(events_.mu);
    EXPECT_EQ(events_.payloads.back(), document);
  }
  EXPECT_NE(scenes[0], scenes[1]);
  EXPECT_EQ(DocumentFiles("p2"), 2u);

  // A scene with drafts only has nothing to export.
  auto draft = authoring_->Create("p1", "Drafts");
  ASSERT_TRUE(draft);
  // The scene exists but has nothing published, which is a conflict. The unknown scene below is a
  // 404 instead.
  auto drafts = Do("GET", Export("p1", draft->scene_id));
  EXPECT_EQ(drafts.status, 409);
  EXPECT_THAT(drafts.body, ::testing::HasSubstr("场景没有可导出的已发布 Layout"));
  EXPECT_EQ(Do("GET", Export("p1", "scene-unknown")).status, 404);
}

TEST_F(ScenePackageRoutesTest, TheProjectAndItsProfileComeBeforeTheBody) {
  // A well-formed package whose manifest asks for the profile "other". Its content is fine; it
  // just does not suit p1, and the message names both profiles.
  const std::string package =
      simulation::testing::CraftZip({{"talveron-scene.yaml", simulation::testing::PackageManifest("", "[a]", "other")},
                                     {"layouts/a.json", simulation::testing::PackageLayout()}});
  auto other = Do("POST", Import("p1"), package);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, ErrorAnswer("SIMULATION_CONFLICT",
                                    "仿真状态冲突: Scene Package 需要 other，Project Runtime 是 native-mujoco"));
  // Both projects are refused for what they are, with the same package that p1 could at least
  // read.
  EXPECT_EQ(DoAlone("POST", Import("p3"), package).body, ErrorAnswer("PROJECT_NOT_WRITABLE", "Project 当前不可写"));
  EXPECT_EQ(DoAlone("POST", Import("p9"), package).body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
  auto get = DoAlone("GET", Import("p1"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");

  // A project without a profile is answered with the body still unsent.
  {
    std::lock_guard lock(prefs_.mu);
    prefs_.stored["p2"] = {"", ""};
  }
  // Announces a body of 67108864 bytes and sends none of it. An answer can arrive only if the
  // server decides on the project and its profile without waiting for the body.
  http::TestClient client(api_->Addr());
  const std::string answer = client.Raw("POST " + Import("p2") + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
                                        api_->token() + "\r\nContent-Length: 67108864\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(answer, ::testing::HasSubstr("仿真状态冲突: Project 尚未选择 Runtime Profile"));
  EXPECT_TRUE(Imported().empty());
}

TEST_F(ScenePackageRoutesTest, BodiesUpTo64MiBReachTheService) {
  // 64 MiB unless the route is given another limit.
  EXPECT_EQ(SimulationHandlerDeps().scene_package_max_bytes, simulation::kScenePackageMaxBytes);
  EXPECT_EQ(simulation::kScenePackageMaxBytes, uint64_t{64} << 20);
  // One byte above this fixture's limit. The text would not be an archive either, but the message
  // is about reading the body, so the size decided.
  auto over = Do("POST", Import("p1"), std::string(kPackageLimit + 1, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, ErrorAnswer("BAD_REQUEST", "Scene Package 读取失败或超过 64 MiB"));
  // A body at the limit is read whole; the service finds no archive in it.
  auto exact = Do("POST", Import("p1"), std::string(kPackageLimit, 'x'));
  // The same letters at exactly the limit get past the size check and fail as an archive. The two
  // different messages show on which side of the limit each body fell.
  EXPECT_EQ(exact.status, 400);
  EXPECT_EQ(exact.body, ErrorAnswer("BAD_REQUEST", "Scene Package 不是合法 ZIP: Not a zip archive"));
  EXPECT_FALSE(InternalErrorLogged());
}

TEST_F(ScenePackageRoutesTest, RefusedPackagesWriteNoDocument) {
  namespace pt = simulation::testing;
  const std::string manifest = pt::PackageManifest();
  const std::string layout = pt::PackageLayout();
  // A package with 257 layout files and no manifest. The message is about the number of files, so
  // that is checked before the missing manifest is noticed.
  std::vector<pt::CraftedEntry> many;
  for (int i = 0; i < 257; ++i) many.push_back({"layouts/x" + std::to_string(i) + ".json", "{}"});
  // A layout with a negative timestep, which reads well but cannot be simulated. It makes the one
  // row that is a conflict and not a bad request.
  const std::string broken =
      pt::Edit(pt::PackageLayout("Broken"), "\"timestep_seconds\": 0.002", "\"timestep_seconds\": -1");
  struct Case {
    std::string label;
    std::vector<pt::CraftedEntry> entries;
    int status;
    std::string holds;
  } cases[] = {
      {"folder entry",
       {pt::CraftedEntry::Folder("layouts/"), {"talveron-scene.yaml", manifest}, {"layouts/a.json", layout}},
       400,
       R"("BAD_REQUEST","message":"Scene Package 包含非法路径: layouts/")"},
      {"extra file",
       {{"talveron-scene.yaml", manifest}, {"layouts/a.json", layout}, {"notes.txt", "x"}},
       400,
       R"("BAD_REQUEST","message":"Scene Package 包含不支持的文件: notes.txt")"},
      {"257 entries", many, 400, R"("BAD_REQUEST","message":"Scene Package 文件数量非法")"},
      {"repeated layout id",
       {{"talveron-scene.yaml", pt::PackageManifest("", "[a, a]")}, {"layouts/a.json", layout}},
       400,
       R"("BAD_REQUEST","message":"Scene Package layout_id 重复: a")"},
      {"unknown manifest key",
       {{"talveron-scene.yaml", pt::PackageManifest("owner: me\n")}, {"layouts/a.json", layout}},
       400,
       R"("BAD_REQUEST","message":"解析 talveron-scene.yaml 失败: 第 6 行：未知字段 \"owner\"")"},
      {"missing layout file",
       {{"talveron-scene.yaml", pt::PackageManifest("", "[a, b]")}, {"layouts/a.json", layout}},
       400,
       R"("BAD_REQUEST","message":"Scene Package 缺少 Layout: b")"},
      {"invalid layout",
       {{"talveron-scene.yaml", pt::PackageManifest("", "[a, b]")},
        {"layouts/a.json", layout},
        {"layouts/b.json", broken}},
       409,
       "仿真状态冲突: 导入 Layout Broken 无效: "},
  };
  // The loop expects p1 to have no document after each row. The last row matters most: layout a is
  // valid and comes before the broken b, and still it is not written, so an import takes effect as
  // a whole or not at all.
  for (const Case& c : cases) {
    auto imported = Do("POST", Import("p1"), pt::CraftZip(c.entries));
    EXPECT_EQ(imported.status, c.status) << c.label << imported.body;
    EXPECT_THAT(imported.body, ::testing::HasSubstr(c.holds)) << c.label;
    EXPECT_EQ(DocumentFiles("p1"), 0u) << c.label;
  }
  EXPECT_TRUE(Imported().empty());
  EXPECT_FALSE(InternalErrorLogged());
}

// The project's scene references, kept in memory; the project record's
// profile is the fixture's remembered preference, as in the server, where
// both are the project row.
class ProjectScenesStore final : public SimulationProjectStore {
 public:
  // Keeps a reference to the fixture's preferences, so a profile set through this store is at once
  // the one the other services see.
  explicit ProjectScenesStore(Preferences& prefs) : prefs_(prefs) {}
  core::Result<store::Project> SetProjectRuntimePreference(const std::string&, const std::string& project_id,
                                                           const std::string& profile_id,
                                                           const std::string& installation_id) override {
    // The user id is not used. A failed write is returned as it is; after a successful one the
    // project is read again, so the caller gets what was stored.
    if (auto st = prefs_.RememberRuntimePreference(project_id, profile_id, installation_id); !st) {
      return core::Fail(st.error());
    }
    return GetProject(project_id);
  }
  core::Result<store::Project> GetProject(const std::string& project_id) override {
    auto preference = prefs_.RuntimePreference(project_id);
    // A project without an entry in the preferences becomes the store's own not-found error, which
    // callers can recognise by its kind.
    if (!preference) return core::Fail(store::ErrNotFound);
    store::Project project;
    project.id = project_id;
    project.runtime_profile_id = preference->runtime_profile_id;
    project.preferred_runtime_installation_id = preference->preferred_runtime_installation_id;
    project.revision = 1;
    return project;
  }
  core::Result<store::ProjectSceneReference> AddProjectSceneReference(
      const store::ProjectSceneReference& ref) override {
    std::lock_guard lock(mu_);
    for (const auto& stored : refs_) {
      // The three fields together identify a reference: the same scene may be added in another
      // version or to another project. The error imitates the text of a database's unique
      // constraint, which the route turns into PROJECT_SCENE_EXISTS.
      if (stored.project_id == ref.project_id && stored.catalog_scene_id == ref.catalog_scene_id &&
          stored.scene_version == ref.scene_version) {
        return core::Fail("UNIQUE constraint failed");
      }
    }
    store::ProjectSceneReference stored = ref;
    // Numbered by the size of the list. That stays unique because this store has no way to remove
    // a reference.
    stored.project_scene_id = "project-scene-" + std::to_string(refs_.size() + 1);
    refs_.push_back(stored);
    return stored;
  }
  core::Result<store::ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                                      const std::string& project_scene_id) override {
    std::lock_guard lock(mu_);
    for (const auto& ref : refs_) {
      // Both ids have to fit, so a reference of another project is not found, just like one that
      // does not exist.
      if (ref.project_id == project_id && ref.project_scene_id == project_scene_id) return ref;
    }
    return core::Fail(store::ErrNotFound);
  }
  core::Result<std::vector<store::ProjectSceneReference>> ListProjectSceneReferences(
      const std::string& project_id) override {
    std::lock_guard lock(mu_);
    std::vector<store::ProjectSceneReference> out;
    // Goes backwards through the list, so the newest reference comes first.
    for (auto it = refs_.rbegin(); it != refs_.rend(); ++it) {
      if (it->project_id == project_id) out.push_back(*it);
    }
    return out;
  }

 private:
  Preferences& prefs_;
  std::mutex mu_;
  std::vector<store::ProjectSceneReference> refs_;
};

// A catalog scene of native-mujoco with variants that name their own scene
// key, layout or bundle, and one that declares an evaluation.
std::vector<simulation::SceneCatalogEntry> FixtureScenes() {
  simulation::SceneCatalogEntry custom;
  custom.scene_id = "custom";
  custom.name = "Custom";
  custom.engine = "mujoco";
  custom.loader = "native";
  custom.compatible_runtime_profile = "native-mujoco";
  simulation::SceneCatalogVersion version;
  version.version = "2.0.0";
  version.runtime_scene_key = "base-key";
  version.published = true;
  auto variant = [](std::string id, std::string key, std::string bundle, std::string layout) {
    simulation::SceneCatalogVariant v;
    v.variant_id = std::move(id);
    v.name = v.variant_id;
    v.kind = "layout";
    v.runtime_scene_key = std::move(key);
    v.runtime_bundle_id = std::move(bundle);
    v.runtime_layout = std::move(layout);
    return v;
  };
  // Three ways to fill a variant. The first names nothing and has to fall back on the version's
  // scene key and its own id as layout, the second overrides both, and the third asks for a bundle
  // that the project does not have.
  version.variants = {variant("plain", "", "", ""), variant("keyed", "other-key", "", "L7"),
                      variant("bundled", "", "bundle-x", "")};
  custom.versions = {version};
  // A copy of the first scene that differs in its id and in declaring an evaluation, so a refusal
  // of it can be put down to the evaluation.
  simulation::SceneCatalogEntry evaluated = custom;
  evaluated.scene_id = "evaluated";
  evaluated.versions[0].evaluation = simulation::EvaluationDescriptor{"native", "native_success", {}, false, {}};
  return {custom, evaluated};
}

class ProjectSceneRoutesTest : public SceneRoutesTest {
 protected:
  void AddDeps(SimulationHandlerDeps& deps) override {
    // Loads the catalog from a relative path, so the test has to run in a directory where that
    // folder exists. The names and versions the tests below expect come from there.
    auto catalog = simulation::ConfiguredSceneCatalog("configs/scenes.d");
    ASSERT_TRUE(catalog) << catalog.error().Message();
    scene_catalog_ = std::move(*catalog);
    auto fixtures = FixtureScenes();
    // Adds the two fixture scenes under a source of their own, so the entries loaded above stay as
    // they are.
    ASSERT_TRUE(scene_catalog_->ReplaceSourceEntries("project:fixtures", fixtures));
    simulation::CatalogScenesDeps catalog_deps;
    catalog_deps.catalog = scene_catalog_.get();
    catalog_deps.registry = registry_.get();
    catalog_deps.selection = selection_.get();
    catalog_deps.scenes = scenes_.get();
    catalog_deps.states = &files_;
    // Shares the lifecycle's mutex instead of using one of its own. Both write the project's state
    // file, and two separate locks would let one overwrite what the other had just saved.
    catalog_deps.state_mu = &lifecycle_->StateMutex();
    catalog_deps.preferences = &prefs_;
    // A ticker driven by the test takes the place of real waiting. The watcher of a start stands
    // still at each pause until the test releases it.
    catalog_deps.ticker = &ticker_;
    catalog_scenes_ = std::make_unique<simulation::CatalogScenes>(catalog_deps, clock_);
    deps.scene_catalog = scene_catalog_.get();
    deps.catalog_scenes = catalog_scenes_.get();
    deps.projects = &project_store_;
  }

  std::string Route(const std::string& rest) { return "/api/v1/projects/p1/simulation" + rest; }
  // Adds a catalog scene version to p1 and returns its reference id.
  std::string AddScene(const std::string& scene = "depalletizing-r1pro", const std::string& version = "1.0.0") {
    auto r = Do("POST", Route("/project-scenes"),
                core::Json{{"catalog_scene_id", scene}, {"scene_version", version}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["project_scene"]["project_scene_id"].get<std::string>() : "";
  }
  // Starts the reference and returns the answered instance.
  core::Json StartScene(const std::string& project_scene, const std::string& body = R"({"request_id":"r1"})") {
    auto r = Do("POST", Route("/project-scenes/" + project_scene + "/instances"), body);
    EXPECT_EQ(r.status, 201) << r.body;
    auto parsed = core::Parse(r.body);
    return parsed ? (*parsed)["instance"] : core::Json();
  }
  // Counts the matches where Logged just tells whether there is one. With a log that cannot be
  // read it gives 0.
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    if (auto log = fake_->Requests(); log) {
      for (const auto& entry : *log) n += entry["method"] == method && entry["path"] == path;
    }
    return n;
  }
  // Taking a checkpoint shows as a request for the instance's snapshot, so the tests read the
  // number of checkpoints from this.
  int Snapshots(const std::string& instance_id) {
    return Count("GET", "/api/v1/scene-instances/" + instance_id + "/snapshot");
  }
  // Waits for the start watchers to end of their own accord (the limit only
  // bounds a failing test).
  void JoinWatchers() { ASSERT_TRUE(scenes_->WaitBackgroundTasks(std::chrono::seconds(20))); }
  std::vector<SimulationEvent> EventsOf(const std::string& type) {
    std::lock_guard lock(events_.mu);
    std::vector<SimulationEvent> out;
    for (const auto& e : events_.events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Works on the fixture's clock, so releasing pauses and the watcher's time limit refer to the
  // same time.
  simtest::ManualPollTicker ticker_{&clock_};
  std::unique_ptr<simulation::SceneCatalogService> scene_catalog_;
  ProjectScenesStore project_store_{prefs_};
  std::unique_ptr<simulation::CatalogScenes> catalog_scenes_;
};

TEST(SelectCatalogVariant, TheNamedOrFirstVariant) {
  simulation::SceneCatalogVersion version = FixtureScenes()[0].versions[0];
  struct Case {
    std::string wanted;
    std::string found;  // empty: not found
  };
  // An empty name takes the first variant. Names have to match exactly: "Keyed" does not find
  // "keyed", and an unknown name does not fall back to the first.
  for (const Case& c : {Case{"", "plain"}, Case{"keyed", "keyed"}, Case{"nope", ""}, Case{"Keyed", ""}}) {
    auto variant = simulation::SelectCatalogVariant(version, c.wanted);
    if (c.found.empty()) {
      ASSERT_FALSE(variant) << c.wanted;
      EXPECT_TRUE(core::Is(variant.error(), simulation::ErrNotFound));
      EXPECT_EQ(variant.error().Message(), "仿真资源不存在: 场景版本不存在 variant " + c.wanted);
    } else {
      ASSERT_TRUE(variant) << c.wanted;
      EXPECT_EQ(variant->variant_id, c.found);
    }
  }
  // Without any variant even the empty name finds nothing, so callers cannot take for granted that
  // a default exists.
  version.variants.clear();
  auto none = simulation::SelectCatalogVariant(version, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "仿真资源不存在: 场景版本不存在 variant ");
}

TEST_F(ProjectSceneRoutesTest, AddingASceneGivesAProjectWithoutProfileThatOfTheScene) {
  // The project has no profile yet. Adding a scene gives it the one the scene needs.
  prefs_.stored["p1"] = {"", ""};
  auto added =
      Do("POST", Route("/project-scenes"), R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})");
  ASSERT_EQ(added.status, 201) << added.body;
  core::Json ref = (*core::Parse(added.body))["project_scene"];
  // The request did not name a variant, so the reference takes the first of the version.
  EXPECT_EQ(ref["default_variant_id"], "layout001");
  EXPECT_EQ(ref["catalog_scene_id"], "depalletizing-r1pro");
  EXPECT_EQ(prefs_.stored["p1"].runtime_profile_id, "native-mujoco");
  auto events = EventsOf("simulation.project_scene.added");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resource_type, "project_scene");
  EXPECT_EQ(events[0].resource_id, ref["project_scene_id"]);
  EXPECT_EQ(events[0].revision, 1);

  // The same scene in the same version is refused on the second try. The profile was already set
  // by the first.
  auto again =
      Do("POST", Route("/project-scenes"), R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorAnswer("PROJECT_SCENE_EXISTS", "该场景版本已加入 Project"));
  // The profile is set before the reference is refused, and stays set.
  prefs_.stored["p1"] = {"", ""};
  auto refused =
      Do("POST", Route("/project-scenes"), R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})");
  EXPECT_EQ(refused.status, 409);
  // The profile was cleared before this repeated request. It is set again although the reference
  // was refused, because the preference is written before the store looks for duplicates.
  EXPECT_EQ(prefs_.stored["p1"].runtime_profile_id, "native-mujoco");

  auto listed = Do("GET", Route("/project-scenes"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  core::Json list = *core::Parse(listed.body);
  ASSERT_EQ(list["project_scenes"].size(), 1u);
  EXPECT_EQ(list["project_scenes"][0]["project_scene_id"], ref["project_scene_id"]);
  std::vector<std::string> ids;
  // The listing carries the catalog scenes beside the project's references, so a client can show
  // what may be added without a second request.
  for (const auto& entry : list["catalog_scenes"]) ids.push_back(entry["scene_id"]);
  EXPECT_THAT(ids, ::testing::Contains("depalletizing-r1pro"));
}

TEST_F(ProjectSceneRoutesTest, AddingRefusesWhatTheProjectCannotUse) {
  // p2 has no profile, in contrast to p1. The same scene is a conflict for p1, which has another
  // profile, and not found for p2, where just the scene's own profile is left to check.
  prefs_.stored["p2"] = {"", ""};
  struct Case {
    std::string project;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"p1", "{}", 400, ErrorAnswer("BAD_REQUEST", "catalog_scene_id 和 scene_version 不能为空")},
      {"p1", R"({"catalog_scene_id":" ","scene_version":"1.0.0"})", 400,
       ErrorAnswer("BAD_REQUEST", "catalog_scene_id 和 scene_version 不能为空")},
      {"p1", R"({"catalog_scene_id":"x","scene_version":"1.0.0","extra":1})", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"p1", R"({"catalog_scene_id":"nope","scene_version":"1.0.0"})", 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {"p1", R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0","default_variant_id":"x"})", 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {"p1", R"({"catalog_scene_id":"robosuite-lift","scene_version":"1.5.0"})", 409,
       ErrorAnswer("SIMULATION_CONFLICT",
                   "仿真状态冲突: 场景 robosuite-lift 需要 robosuite-1.5，Project 默认 Profile 是 native-mujoco")},
      // Without a profile any scene passes the profile check, but its own
      // profile must be known.
      {"p2", R"({"catalog_scene_id":"robosuite-lift","scene_version":"1.5.0"})", 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {"p1", R"({"catalog_scene_id":"evaluated","scene_version":"2.0.0"})", 409,
       ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 场景声明了评测，但绑定 Runtime 不提供 evaluator")},
      {"p3", R"({"catalog_scene_id":"custom","scene_version":"2.0.0"})", 409,
       ErrorAnswer("PROJECT_NOT_WRITABLE", "Project 当前不可写")},
  };
  // Each refusal is compared with its complete body. Afterwards p2 still has no profile: these
  // checks come before the preference is written, unlike the duplicate in the test above.
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/v1/projects/" + c.project + "/simulation/project-scenes", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(prefs_.stored["p2"].runtime_profile_id, "");
  EXPECT_TRUE(EventsOf("simulation.project_scene.added").empty());
}

TEST_F(ProjectSceneRoutesTest, LayoutDraftsComeFromTheTemplateOrTheVariant) {
  const std::string ps = AddScene();
  // The name is sent with spaces around it. They are cut off, and the draft is called after the
  // scene and the given name together.
  auto empty = Do("POST", Route("/project-scenes/" + ps + "/layout-drafts"),
                  R"({"name":" A ","initialization":"empty_layout"})");
  ASSERT_EQ(empty.status, 201) << empty.body;
  core::Json document = (*core::Parse(empty.body))["scene_document"];
  EXPECT_EQ(document["name"], "R1 Pro 料箱拆垛 · A");
  EXPECT_EQ(document["authoring"]["initialization"], "empty_layout");
  // The reference's default variant is still named as the source.
  EXPECT_EQ(document["authoring"]["source_variant_id"], "layout001");
  // The draft has as many nodes as the scene's template, so an empty layout means the template
  // without a variant's additions and not a document without nodes.
  auto template_doc = scene_catalog_->AuthoringDocument("depalletizing-r1pro", "1.0.0", "");
  ASSERT_TRUE(template_doc);
  EXPECT_EQ(document["nodes"].size(), template_doc->nodes.size());
  auto events = EventsOf("simulation.layout_draft.created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resource_type, "scene_document");
  EXPECT_EQ(events[0].resource_id, document["id"]);
  EXPECT_EQ(events[0].revision, 1);

  // Names layout002, which is not the reference's default. The draft has to record the variant
  // that was really copied.
  auto copied = Do("POST", Route("/project-scenes/" + ps + "/layout-drafts"),
                   R"({"name":"B","initialization":"copy_variant","source_variant_id":"layout002"})");
  ASSERT_EQ(copied.status, 201) << copied.body;
  EXPECT_EQ((*core::Parse(copied.body))["scene_document"]["authoring"]["source_variant_id"], "layout002");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // A missing name, an unknown reference, an unknown variant and an unknown way of starting, each
  // refused at a different place: by the route, by the store, by the catalog and by the authoring
  // service.
  const std::vector<Case> cases = {
      {ps, R"({"initialization":"empty_layout"})", 400, ErrorAnswer("BAD_REQUEST", "name 不能为空")},
      {"project-scene-404", R"({"name":"A","initialization":"empty_layout"})", 404,
       ErrorAnswer("PROJECT_SCENE_NOT_FOUND", "Project 场景不存在")},
      {ps, R"({"name":"A","initialization":"copy_variant","source_variant_id":"nope"})", 404,
       ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      // The authoring service's own check of the request.
      {ps, R"({"name":"A","initialization":"other"})", 400,
       ErrorAnswer("BAD_REQUEST", "initialization 只允许 copy_variant 或 empty_layout")},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", Route("/project-scenes/" + c.path + "/layout-drafts"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_FALSE(InternalErrorLogged());
}

TEST_F(ProjectSceneRoutesTest, AStartingInstanceGetsItsCheckpointOnceItRuns) {
  const std::string ps = AddScene();
  // The fake now reports new instances as "starting", so the request is answered before the scene
  // runs and the checkpoint is left to a watcher in the background.
  Script({{"start_state", "starting"}});
  core::Json instance = StartScene(ps);
  const std::string id = instance["instance_id"];
  EXPECT_EQ(instance["state"], "starting");
  auto events = EventsOf("simulation.scene.started");
  ASSERT_EQ(events.size(), 1u);
  // A start from a reference publishes the instance's generation as the revision.
  EXPECT_EQ(events[0].revision, instance["generation"]);
  const core::Json sent = LoggedBody("POST", "/api/v1/scenes/palletizing_depalletizing_tote_v1/instances");
  // The body gave neither a layout nor a profile. The layout is the reference's default variant,
  // and the profile is that of the scene.
  EXPECT_EQ(sent["layout"], "layout001");
  EXPECT_EQ(sent["runtime_profile_id"], "native-mujoco");

  // Three seconds of polls see it starting.
  for (int pause = 1; pause <= 30; ++pause) {
    ASSERT_TRUE(ticker_.AwaitPause(pause));
    ticker_.Release();
  }
  // The watcher stands at its 31st pause here. While it waits, the test can check that there is no
  // checkpoint yet and change the instance without a race.
  ASSERT_TRUE(ticker_.AwaitPause(31));
  EXPECT_EQ(Snapshots(id), 0);
  ASSERT_TRUE(fake_->SetInstance(id, R"({"state":"running"})"));
  // Released once more, the watcher sees the instance running, takes the checkpoint and ends. It
  // has to be joined first, since the request for the snapshot comes from its thread.
  ticker_.Release();
  JoinWatchers();
  EXPECT_EQ(Snapshots(id), 1);
  // No further pause was begun, so the watcher stopped polling as soon as it had its answer.
  EXPECT_EQ(ticker_.Pauses(), 31);

  const simulation::ProjectRuntimeState state = State();
  EXPECT_EQ(state.instance_id, id);
  // The state remembers which scene, version and variant were started. Switching a variant later
  // depends on this.
  EXPECT_EQ(state.catalog_scene_id, "depalletizing-r1pro");
  EXPECT_EQ(state.scene_version, "1.0.0");
  EXPECT_EQ(state.variant_id, "layout001");
  EXPECT_FALSE(state.evaluation);
}

TEST_F(ProjectSceneRoutesTest, AWatcherEndsWithoutCheckpointWhenTheStartGoesAnotherWay) {
  const std::string ps = AddScene();
  Script({{"start_state", "starting"}});
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> change;
  };
  // Three ways in which the wait becomes pointless: the instance moved to generation 2 and is
  // another run, it failed, or the time limit passed. In each the watcher has to end by itself and
  // take no checkpoint.
  const std::vector<Case> cases = {
      {"reset meanwhile",
       [&](const std::string& id) { ASSERT_TRUE(fake_->SetInstance(id, R"({"state":"running","generation":2})")); }},
      {"failed", [&](const std::string& id) { ASSERT_TRUE(fake_->SetInstance(id, R"({"state":"failed"})")); }},
      {"limit passed", [&](const std::string&) { clock_.Advance(simulation::CatalogScenes::kStartWatchLimit); }},
  };
  // The ticker counts over the whole test and not per case, so the expected number of pauses is
  // carried along.
  int64_t pauses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = StartScene(ps)["instance_id"];
    // Waits until the watcher has come to its pause. The change is made while it stands there, so
    // its next look is certain to see it.
    ASSERT_TRUE(ticker_.AwaitPause(++pauses));
    c.change(id);
    ticker_.Release();
    JoinWatchers();
    EXPECT_EQ(ticker_.Pauses(), pauses);
    // A fresh runtime and no active instance for the next case.
    ASSERT_TRUE(fake_->Restart());
    simulation::ProjectRuntimeState state = State();
    // The watcher leaves the instance on record. Clearing the id lets the next case start a scene
    // again.
    state.instance_id.clear();
    ASSERT_TRUE(files_.SaveRuntimeState(state));
    EXPECT_EQ(Snapshots(id), 0);
  }
}

TEST_F(ProjectSceneRoutesTest, ShutdownCancelsAndJoinsAWaitingWatcher) {
  const std::string ps = AddScene();
  Script({{"start_state", "starting"}});
  const std::string id = StartScene(ps)["instance_id"];
  // Makes sure that the watcher is really waiting; otherwise the shutdown might come before there
  // is anything to cancel.
  ASSERT_TRUE(ticker_.AwaitPause(1));
  ASSERT_TRUE(scenes_->Shutdown(core::Context::Background()));
  // The pause was cut short and the watcher had ended when Shutdown returned.
  EXPECT_EQ(ticker_.Ended(), 1);
  // One pause, ended without a release from the test, and no snapshot: the watcher was cancelled
  // and did not make one last attempt. TearDown calls Shutdown a second time, which has to work as
  // well.
  EXPECT_EQ(ticker_.Pauses(), 1);
  EXPECT_EQ(Snapshots(id), 0);
}

TEST_F(ProjectSceneRoutesTest, ARunningStartTakesItsCheckpointAtOnce) {
  prefs_.stored["p1"] = {"", ""};
  const std::string ps = AddScene();
  // Adding the scene has just set the profile. It is cleared again, so that the check below proves
  // that the start sets it too.
  prefs_.stored["p1"] = {"", ""};
  const std::string id = StartScene(ps)["instance_id"];
  // The instance is running when the start returns, so the checkpoint is taken within the request
  // and no watcher begins to poll.
  EXPECT_EQ(Snapshots(id), 1);
  EXPECT_EQ(ticker_.Pauses(), 0);
  // The runtime actually used becomes the project's preference.
  EXPECT_EQ(prefs_.stored["p1"].runtime_profile_id, "native-mujoco");
  EXPECT_EQ(prefs_.stored["p1"].preferred_runtime_installation_id, "a");

  // A checkpoint that fails stops the new instance.
  ASSERT_TRUE(Do("POST", kInstances + id + "/stop").status == 200);
  // The instance from above is stopped first. Then the next snapshot fails once, just when the new
  // start wants its checkpoint.
  Script({{"routes",
           {{"GET /api/v1/scene-instances/{id}/snapshot", {{"status", 500}, {"body_text", "x"}, {"times", 1}}}}}});
  auto failed = Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r2"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  const simulation::ProjectRuntimeState state = State();
  // The start counts as failed, so the instance must not go on running unnoticed: it is stopped,
  // is no longer the active one and remains as the last instance with that state.
  EXPECT_TRUE(state.instance_id.empty());
  ASSERT_TRUE(state.last_instance);
  EXPECT_EQ(state.last_instance->state, "stopped");
}

TEST_F(ProjectSceneRoutesTest, AnUnexpectedStartStateIsAConflictAndStaysRecorded) {
  const std::string ps = AddScene();
  Script({{"start_state", "failed"}});
  auto r = Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r1"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Runtime 启动返回状态 failed"));
  const simulation::ProjectRuntimeState state = State();
  ASSERT_TRUE(state.last_instance);
  // Unlike after a failed checkpoint, the instance stays active on record together with its
  // catalog scene, so that it can still be found and stopped. The start is a conflict, and no
  // event is sent.
  EXPECT_EQ(state.instance_id, state.last_instance->instance_id);
  EXPECT_EQ(state.catalog_scene_id, "depalletizing-r1pro");
  EXPECT_TRUE(EventsOf("simulation.scene.started").empty());
}

TEST_F(ProjectSceneRoutesTest, VariantsMapOntoScenesLayoutsAndBundles) {
  const std::string ps = AddScene("custom", "2.0.0");
  struct Case {
    std::string body;
    std::string path;  // of the runtime start
    std::string layout;
  };
  // The first body names no variant and gets "plain", which has no key or layout of its own: the
  // version's base-key and the variant's id are used. "keyed" brings its own scene key and the
  // layout L7.
  for (const Case& c :
       {Case{R"({"request_id":"r1"})", "/api/v1/scenes/base-key/instances", "plain"},
        Case{R"({"request_id":"r2","variant_id":"keyed"})", "/api/v1/scenes/other-key/instances", "L7"}}) {
    const std::string id = StartScene(ps, c.body)["instance_id"];
    EXPECT_EQ(LoggedBody("POST", c.path)["layout"], c.layout) << c.body;
    // The runtime and the project are free again for the next start.
    ASSERT_EQ(Do("POST", kInstances + id + "/stop").status, 200);
  }
  // The variant's bundle must be the project's.
  auto bundled =
      Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r3","variant_id":"bundled"})");
  EXPECT_EQ(bundled.status, 404) << bundled.body;
  // The one start of base-key is that of the first body. The refused one uses the same scene key
  // and would have made it two if it had got as far as the runtime.
  EXPECT_EQ(Count("POST", "/api/v1/scenes/base-key/instances"), 1);

  // The seed is 2 to the power of 64, one more than the largest unsigned 64-bit number. It is
  // refused while decoding, not cut down to 0.
  auto seed =
      Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r4","seed":18446744073709551616})");
  EXPECT_EQ(seed.status, 400);
  EXPECT_EQ(seed.body, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON"));
  auto unknown = Do("POST", Route("/project-scenes/project-scene-404/instances"), R"({"request_id":"r4"})");
  EXPECT_EQ(unknown.body, ErrorAnswer("PROJECT_SCENE_NOT_FOUND", "Project 场景不存在"));
}

TEST_F(ProjectSceneRoutesTest, SwitchingStartsAnotherVariantHeadlessOnEgl) {
  const std::string ps = AddScene();
  // Starts with a window and an automatic backend on purpose, to show that the switch does not
  // take over these two settings.
  const std::string id =
      StartScene(ps, R"({"request_id":"r1","headless":false,"render_backend":"auto"})")["instance_id"];
  ASSERT_TRUE(fake_->ClearRequests());
  auto switched =
      Do("POST", kInstances + id + "/switch-variant", R"({"variant_id":"layout002","request_id":"r2","seed":7})");
  ASSERT_EQ(switched.status, 201) << switched.body;
  core::Json instance = (*core::Parse(switched.body))["instance"];
  // A switch is a stop and a new start, so the instance has a new id. Clients have to go on with
  // the one from the answer.
  EXPECT_NE(instance["instance_id"], id);
  const core::Json sent = LoggedBody("POST", "/api/v1/scenes/palletizing_depalletizing_tote_v1/instances");
  // Headless and egl are set by the switch itself. The layout, the seed and the request id come
  // from its body.
  EXPECT_EQ(sent["headless"], true);
  EXPECT_EQ(sent["render_backend"], "egl");
  EXPECT_EQ(sent["layout"], "layout002");
  EXPECT_EQ(sent["seed"], 7);
  EXPECT_EQ(sent["request_id"], "r2");
  EXPECT_TRUE(Logged("POST", "/api/v1/scene-instances/" + id + "/stop"));
  EXPECT_EQ(State().variant_id, "layout002");
  auto events = EventsOf("simulation.scene.variant_switched");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resource_id, instance["instance_id"]);
  EXPECT_EQ(events[0].revision, instance["generation"]);
}

// A switch has to stop the old instance, so whatever can be refused has to be refused before that.
// Afterwards the original instance must still be running and on record.
TEST_F(ProjectSceneRoutesTest, ASwitchThatCannotGoOnLeavesTheInstanceRunning) {
  const std::string ps = AddScene();
  const std::string id = StartScene(ps)["instance_id"];
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"variant_id":"x","request_id":"  "})", 400, ErrorAnswer("BAD_REQUEST", "request_id 不能为空")},
      {R"({"variant_id":"layout002","request_id":"  "})", 400, ErrorAnswer("BAD_REQUEST", "request_id 不能为空")},
      {R"({"variant_id":"nope","request_id":"r2"})", 404, ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {R"({"request_id":"r2"})", 400, ErrorAnswer("BAD_REQUEST", "variant_id 不能为空")},
      {R"({"variant_id":"layout002","request_id":"r2","seed":99999999999999999999})", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
  };
  // In the first two rows the request id is blank, once with an unknown and once with a valid
  // variant, and both get the same answer: the request id is checked before the variant is looked
  // up.
  for (const Case& c : cases) {
    auto r = Do("POST", kInstances + id + "/switch-variant", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_FALSE(Logged("POST", "/api/v1/scene-instances/" + id + "/stop"));
  // A start of the project scene without a request id is refused the same way.
  auto unnamed = Do("POST", Route("/project-scenes/" + ps + "/instances"), "{}");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body, ErrorAnswer("BAD_REQUEST", "project_id、scene_key 和 request_id 不能为空"));
  EXPECT_FALSE(InternalErrorLogged());
  // The same instance as before, and the runtime says that it is running. The refused switches had
  // no effect on it.
  EXPECT_EQ(State().instance_id, id);
  auto read = Do("GET", kInstances + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ((*core::Parse(read.body))["instance"]["state"], "running");

  // The service refuses the blank request id before it stops anything.
  auto blank = catalog_scenes_->SwitchCatalogVariant(core::Context::Background(), "p1", id, "layout002", " ", 0);
  // Calls the service directly, past the route that has its own check. The service has to hold
  // this rule by itself, because a start refused after the stop would leave the project without an
  // instance.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "request_id 不能为空");
}

TEST_F(ProjectSceneRoutesTest, OnlyCatalogStartsCanSwitch) {
  // Starts through the plain scene route, which records no catalog scene. Without one there is
  // nothing to look up another variant in, so the switch is a conflict and the instance goes on
  // running.
  const std::string id = StartInstance();
  auto r = Do("POST", kInstances + id + "/switch-variant", R"({"variant_id":"layout002","request_id":"r2"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 当前实例不是从 Project 场景引用启动"));
  EXPECT_FALSE(Logged("POST", "/api/v1/scene-instances/" + id + "/stop"));
  // An id that the project does not have on record is not found, whereas the known one above is a
  // conflict.
  auto other = Do("POST", kInstances + std::string("inst-other") + "/switch-variant",
                  R"({"variant_id":"layout002","request_id":"r2"})");
  EXPECT_EQ(other.status, 404);
}

}  // namespace scene_routes_test
}  // namespace
}  // namespace talveron::server::simapi
