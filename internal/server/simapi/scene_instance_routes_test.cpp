// The scene instance and robot routes end to end over HTTP on 127.0.0.1,
// against the fake simulation runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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
#include "internal/server/simapi/routes.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/package_zip.h"
#include "internal/simulation/project_bundles.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_build.h"
#include "internal/simulation/scene_package.h"
#include "internal/simulation/scene_package_testing.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/simulation/supervisor.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {
namespace {
namespace scene_routes_test {

namespace simtest = simulation::testing;

constexpr const char* kInstances = "/api/v1/projects/p1/simulation/instances/";

std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// p1 and p2 are the caller's; p3 is the caller's too but not writable.
class Owned final : public SimulationAccess {
 public:
  core::Status ProjectOwnedByUser(const std::string&, const std::string& project_id) override {
    if (project_id == "p1" || project_id == "p2" || project_id == "p3") return core::Ok();
    return core::Fail("not found");
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    if (project_id == "p3") return core::Fail("archived");
    return ProjectOwnedByUser(user_id, project_id);
  }
};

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
  std::mutex mu;
  std::map<std::string, simulation::StoredRuntimePreference> stored = {{"p1", {"native-mujoco", ""}},
                                                                       {"p2", {"native-mujoco", ""}}};
};

class Workspaces final : public simulation::WorkspaceResolver {
 public:
  explicit Workspaces(std::filesystem::path root) : root_(std::move(root)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    return (root_ / project_id).string();
  }

 private:
  std::filesystem::path root_;
};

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

class SceneRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = simtest::FakeRuntime::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    dir_.Write("runtimes/a.yaml", simtest::RemoteRuntimeManifest("a", fake_->endpoint()));
    auto loaded = simulation::ConfiguredRuntimeInstallations((dir_.path() / "runtimes").string());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    catalog_ = std::move(*loaded);
    auto registry = simulation::NewRuntimeRegistryFromCatalog(*catalog_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    supervisor_ = std::make_unique<simulation::RuntimeSupervisor>(registry_.get());
    installations_ = std::make_unique<simulation::RuntimeInstallationService>(catalog_.get(), supervisor_.get());
    runtimes_ =
        std::make_unique<simulation::RuntimeInstallationRuntimes>(catalog_.get(), registry_.get(), supervisor_.get());
    selection_ = std::make_unique<simulation::ProjectRuntimeSelection>(catalog_.get(), &prefs_);
    lifecycle_ = std::make_unique<simulation::ProjectRuntimeLifecycle>(simulation::ProjectRuntimeLifecycleDeps{
        selection_.get(), runtimes_.get(), registry_.get(), supervisor_.get(), &files_, nullptr, &clock_});
    scenes_ = std::make_unique<simulation::SceneService>(simulation::SceneServiceDeps{
        registry_.get(), supervisor_.get(), &files_, lifecycle_.get(), catalog_.get(), false, nullptr, &clock_});
    preferences_ =
        std::make_unique<simulation::ProjectRuntimePreferences>(catalog_.get(), registry_.get(), selection_.get());
    bundles_ = std::make_unique<simulation::ProjectRuntimeBundles>(simulation::ProjectRuntimeBundlesDeps{
        registry_.get(), supervisor_.get(), selection_.get(), preferences_.get(), runtimes_.get()});
    auto authoring = simulation::SceneAuthoringService::New(&files_, simulation::DefaultSceneAssetCatalog(), clock_);
    ASSERT_TRUE(authoring) << authoring.error().Message();
    authoring_ = std::move(*authoring);
    builds_ = std::make_unique<simulation::SceneBuildService>(authoring_.get(), bundles_.get(), &files_, clock_);
    packages_ = std::make_unique<simulation::ScenePackages>(authoring_.get(), &files_, clock_);

    SimulationHandlerDeps deps;
    deps.installations = installations_.get();
    deps.access = &access_;
    deps.events = &events_;
    deps.logger = ts_.logger;
    deps.scenes = scenes_.get();
    deps.authoring = authoring_.get();
    deps.builds = builds_.get();
    deps.packages = packages_.get();
    deps.preferences = preferences_.get();
    handler_ = std::make_unique<SimulationHandler>(std::move(deps));
    auto started = api::TestAPIServer::Start(ts_, clock_, {SimulationRoutes(*handler_)}, {.worker_threads = 4});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
  }
  void TearDown() override {
    api_.reset();
    if (scenes_) {
      EXPECT_TRUE(scenes_->Shutdown(core::Context::Background()));
    }
  }

  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(api_->client().Do(method, target, {{"Authorization", "Bearer " + api_->token()}}, body, &r, &error))
        << error;
    return r;
  }
  // Starts scene k for p1 and returns the instance id.
  std::string StartInstance() {
    auto r = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["instance"]["instance_id"].get<std::string>() : "";
  }
  void Script(const core::Json& script) { ASSERT_TRUE(fake_->Script(script.dump())); }
  bool Logged(const std::string& method, const std::string& path) {
    auto log = fake_->Requests();
    EXPECT_TRUE(log);
    if (!log) return false;
    for (const auto& entry : *log) {
      if (entry["method"] == method && entry["path"] == path) return true;
    }
    return false;
  }
  core::Json LoggedBody(const std::string& method, const std::string& path) {
    auto log = fake_->Requests();
    if (log) {
      for (const auto& entry : *log) {
        if (entry["method"] == method && entry["path"] == path) return *core::Parse(entry["body"].get<std::string>());
      }
    }
    return nullptr;
  }
  simulation::ProjectRuntimeState State(const std::string& project = "p1") {
    auto state = files_.LoadRuntimeState(project);
    EXPECT_TRUE(state) << state.error().Message();
    return state ? *state : simulation::ProjectRuntimeState{};
  }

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
  std::unique_ptr<simulation::ScenePackages> packages_;
  std::unique_ptr<SimulationHandler> handler_;
  std::unique_ptr<api::TestAPIServer> api_;
};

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
  EXPECT_EQ(sent["render_backend"], "auto");
  EXPECT_FALSE(sent.contains("runtime_installation_id"));
  {
    std::lock_guard lock(events_.mu);
    ASSERT_EQ(events_.events.size(), 1u);
    EXPECT_EQ(events_.events[0].type, "simulation.scene.started");
    EXPECT_EQ(events_.events[0].resource_type, "scene_instance");
    EXPECT_EQ(events_.events[0].resource_id, id);
    EXPECT_EQ(events_.events[0].revision, 1);
  }
  auto read = Do("GET", kInstances + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ((*core::Parse(read.body))["instance"]["instance_id"], id);
  auto snapshot = Do("GET", kInstances + id + "/snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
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
  EXPECT_TRUE(Logged("POST", "/api/v1/scenes/b%20c/instances"));
}

TEST_F(SceneRoutesTest, StartFailuresMapToAnswers) {
  const std::string starts = "POST /api/v1/scenes/{key}/instances";
  Script({{"routes", {{starts, {{"status", 409}, {"body_text", "busy"}, {"times", 1}}}}}});
  auto busy = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: busy"));
  Script({{"routes", {{starts, {{"status", 500}, {"body_text", "boom"}, {"times", 1}}}}}});
  auto failed = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
  auto no_body = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", R"({"request_id":"r1","x":1})");
  EXPECT_EQ(no_body.status, 400);

  // Another project's instance runs on the runtime.
  const std::string id = StartInstance();
  auto used = Do("POST", "/api/v1/projects/p2/simulation/scenes/k/instances", R"({"request_id":"r2"})");
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Runtime 已由另一个 Project 使用"));

  // A runtime that is down.
  fake_.reset();
  auto down = Do("POST", "/api/v1/projects/p2/simulation/scenes/k/instances", R"({"request_id":"r2"})");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_THAT(down.body, ::testing::HasSubstr("SIMULATION_OFFLINE"));
}

TEST_F(SceneRoutesTest, ProfileConflictAndParallelStarts) {
  simulation::ProjectRuntimeState active;
  active.project_id = "p1";
  active.runtime_profile_id = "other";
  active.instance_id = "i0";
  ASSERT_TRUE(files_.SaveRuntimeState(active));
  {
    std::lock_guard lock(prefs_.mu);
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
  active.instance_id.clear();
  ASSERT_TRUE(files_.SaveRuntimeState(active));
  std::atomic<int> created{0};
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
  EXPECT_EQ(created.load(), 1);
}

TEST_F(SceneRoutesTest, OperationsHoldRobotsAndCheckTheirInput) {
  const std::string id = StartInstance();
  auto steps = Do("POST", kInstances + id + "/step", R"({"steps":1001})");
  EXPECT_EQ(steps.status, 400);
  EXPECT_EQ(steps.body, ErrorAnswer("BAD_REQUEST", "steps 必须在 1 到 1000 之间"));
  auto step = Do("POST", kInstances + id + "/step", R"({"steps":1000})");
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_EQ((*core::Parse(step.body))["instance"]["step_count"], 1000);
  EXPECT_EQ(Do("POST", kInstances + id + "/frobnicate").status, 404);

  core::Json robots = core::Json::array();
  for (const char* robot : {"r1", "r2", "r3"}) robots.push_back({{"robot_id", robot}});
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
  auto reset = Do("POST", kInstances + id + "/reset");
  EXPECT_EQ(reset.status, 500);
  EXPECT_FALSE(Logged("POST", "/api/v1/scene-instances/" + id + "/reset"));
  EXPECT_FALSE(Logged("POST", "/api/v1/robots/r3/hold"));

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
  EXPECT_EQ(State().instance_id, id);
  auto stopped = Do("POST", kInstances + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Do("GET", kInstances + id).status, 404);
}

TEST_F(SceneRoutesTest, RobotCommandsEvaluationAndSourceLinks) {
  const std::string id = StartInstance();
  const std::string commands = kInstances + id + "/robots/robot-1/commands";
  auto old = Do("POST", commands,
                R"({"command_id":"c1","scene_generation":2,"type":"base_trajectory","base_trajectory":)"
                R"({"points":[{"time_from_start_seconds":0,"positions":{"x":0}}]}})");
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: Robot 命令 generation 与场景不一致"));
  const std::string points = R"({"time_from_start_seconds":0,"positions":{"x":0}},)"
                             R"({"time_from_start_seconds":0.5,"positions":{"x":1}})";
  auto repeated = Do("POST", commands,
                     R"({"command_id":"c1","scene_generation":1,"type":"base_trajectory","base_trajectory":)"
                     R"({"points":[)" +
                         points + R"(,{"time_from_start_seconds":0.5,"positions":{"x":2}}]}})");
  EXPECT_EQ(repeated.status, 500);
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
    EXPECT_EQ(events_.events.back().revision, 1);
  }
  EXPECT_EQ(Do("GET", commands + "/c1").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots/robot-1/state").status, 200);
  EXPECT_EQ(Do("GET", kInstances + id + "/robots/ghost/sensors").status, 404);

  auto evaluation = Do("GET", kInstances + id + "/evaluation");
  EXPECT_EQ(evaluation.status, 409);
  EXPECT_EQ(evaluation.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 当前 Runtime 不提供原生评测"));
  EXPECT_FALSE(Logged("GET", "/api/v1/scene-instances/" + id + "/evaluation"));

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
    auto ensured = lifecycle_->EnsureProjectRuntime(core::Context::Background(), project);
    ASSERT_TRUE(ensured) << ensured.error().Message();
  }
  // A new document of the project; with a robot node, one without asset_id.
  std::string CreateDocument(const std::string& project = "p1", bool robot = false) {
    auto created = authoring_->Create(project, "A");
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return "";
    if (robot) {
      simulation::SceneDocument next = *created;
      simulation::SceneNode node;
      node.id = "r";
      node.name = "r";
      node.kind = "robot";
      node.transform.quaternion_xyzw = {0, 0, 0, 1};
      node.transform.scale = {1, 1, 1};
      next.nodes = {node};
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
  std::filesystem::path BundleFolder(const std::string& project = "p1") {
    return dir_.path() / "projects" / project / ".talveron" / "simulation" / "runtime-bundles";
  }
  size_t BundleFiles(const std::string& project = "p1") {
    std::error_code ec;
    if (!std::filesystem::exists(BundleFolder(project), ec)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BundleFolder(project))) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }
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
  EXPECT_THAT(id, ::testing::MatchesRegex(
                      "runtime-bundle-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(bundle["document_id"], document);
  EXPECT_EQ(bundle["scene_key"], document);
  EXPECT_EQ(bundle["revision"], 1);
  EXPECT_EQ(bundle["scene_version"], 1);
  EXPECT_EQ(bundle["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(bundle["document"]["id"], document);
  EXPECT_EQ(bundle["validation"], (core::Json{{"valid", true}, {"issues", core::Json::array()}}));
  EXPECT_EQ(body["runtime_result"]["runtime_bundle_id"], id);
  EXPECT_EQ(body["runtime_result"]["runtime_scene_key"], "bundle-" + id);

  // The stored file is the bundle the runtime was sent.
  auto stored = core::Parse(dir_.Read((BundleFolder() / (id + ".json")).lexically_relative(dir_.path()).string()));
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
    EXPECT_EQ(events_.payloads.back(), body["runtime_result"]);
  }

  // Another build of the same revision is another bundle of it.
  const std::string again = BuiltBundle(document);
  EXPECT_NE(again, id);
  EXPECT_EQ(BundleFiles(), 2u);
  auto listed = files_.ListRuntimeBundles("p1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].scene_version, (*listed)[1].scene_version);
  EXPECT_EQ((*listed)[0].revision, (*listed)[1].revision);
}

TEST_F(SceneBuildRoutesTest, ARobotWithoutAssetFailsTheBuildAndShowsInValidation) {
  EnsureRuntime();
  const std::string document = CreateDocument("p1", true);
  auto built = Build(document);
  EXPECT_EQ(built.status, 409);
  EXPECT_EQ(built.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突"));
  EXPECT_EQ(BundleFiles(), 0u);
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));

  // Validation needs ownership only: p3 is not writable.
  const std::map<std::string, std::string> documents = {{"p1", document}, {"p3", CreateDocument("p3", true)}};
  for (const auto& [project, id] : documents) {
    auto validated = Do("POST", Documents(project) + "/" + id + "/validate");
    ASSERT_EQ(validated.status, 200) << project << validated.body;
    const core::Json validation = (*core::Parse(validated.body))["validation"];
    EXPECT_EQ(validation["valid"], false) << project;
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
  const core::Json refused = {{"runtime_bundle_id", "x"},
                              {"valid", false},
                              {"issues", core::Json::array({{{"level", "error"}, {"message", "no floor"}}})}};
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
  dir_.Write((BundleFolder().lexically_relative(dir_.path())).string(), "not a folder");
  auto built = Build(document);
  EXPECT_EQ(built.status, 500) << built.body;
  EXPECT_TRUE(Logged("POST", "/api/v1/runtime-bundles"));
  auto listed = files_.ListRuntimeBundles("p1");
  EXPECT_FALSE(listed);
}

TEST_F(SceneBuildRoutesTest, PublishNeedsABundleOfTheCurrentRevision) {
  EnsureRuntime();
  const std::string document = CreateDocument();
  const std::string publish = Documents("p1") + "/" + document + "/publish";
  auto early = Do("POST", publish, R"({"revision":1})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 发布前必须完成 RuntimeBundle 构建"));

  BuiltBundle(document);
  auto stale = Do("POST", publish, R"({"revision":2})");
  EXPECT_EQ(stale.body, ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: 场景草稿 revision 已变化"));
  auto published = Do("POST", publish, R"({"revision":1})");
  ASSERT_EQ(published.status, 200) << published.body;
  const core::Json body = *core::Parse(published.body);
  EXPECT_EQ(body["document"]["status"], "published");
  EXPECT_EQ(body["document"]["version"], 1);
  EXPECT_EQ(body["document"]["revision"], 2);
  EXPECT_EQ(body["catalog_scenes"], core::Json::array());
  {
    std::lock_guard lock(events_.mu);
    ASSERT_FALSE(events_.events.empty());
    EXPECT_EQ(events_.events.back().type, "simulation.scene.document.published");
    EXPECT_EQ(events_.events.back().revision, 2);
  }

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
  ASSERT_TRUE(fake_->ClearRequests());

  auto other_scene = Do("POST", "/api/v1/projects/p1/simulation/scenes/k/instances", StartBody(bundle));
  EXPECT_EQ(other_scene.status, 409);
  EXPECT_EQ(other_scene.body,
            ErrorAnswer("SIMULATION_CONFLICT", "仿真状态冲突: RuntimeBundle 与场景或 profile 不一致"));
  for (const char* unknown : {"runtime-bundle-00000000", "runtime-bundle-../x", "scene-doc-x"}) {
    auto missing = Do("POST", "/api/v1/projects/p1/simulation/scenes/" + document + "/instances", StartBody(unknown));
    EXPECT_EQ(missing.status, 404) << unknown << missing.body;
  }
  auto log = fake_->Requests();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << log->dump();

  const std::string starts = "/api/v1/projects/p1/simulation/scenes/" + document + "/instances";
  auto started = Do("POST", starts, StartBody(bundle));
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ((*core::Parse(started.body))["instance"]["runtime_bundle_id"], bundle);
  EXPECT_EQ(LoggedBody("POST", "/api/v1/runtime-bundles")["runtime_bundle_id"], bundle);

  // A restarted runtime has forgotten the bundle and learns it again.
  ASSERT_TRUE(fake_->Restart());
  ASSERT_TRUE(fake_->ClearRequests());
  auto restarted = Do("POST", starts, StartBody(bundle));
  ASSERT_EQ(restarted.status, 201) << restarted.body;
  EXPECT_EQ(LoggedBody("POST", "/api/v1/runtime-bundles")["runtime_bundle_id"], bundle);
}

TEST_F(SceneBuildRoutesTest, ABundleOfAnotherProjectsDocumentIsNeverFound) {
  EnsureRuntime("p2");
  const std::string document = CreateDocument("p2");
  const std::string bundle = BuiltBundle(document, "p2");
  // The file copied into p1's folder names a document p1 does not have.
  const std::string name = bundle + ".json";
  std::filesystem::create_directories(BundleFolder("p1"));
  std::filesystem::copy_file(BundleFolder("p2") / name, BundleFolder("p1") / name);
  auto copied = files_.ListRuntimeBundles("p1");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->empty());
  auto started = Do("POST", "/api/v1/projects/p1/simulation/scenes/" + document + "/instances", StartBody(bundle));
  EXPECT_EQ(started.status, 404) << started.body;
  // In its own project it starts.
  auto own = Do("POST", "/api/v1/projects/p2/simulation/scenes/" + document + "/instances", StartBody(bundle));
  EXPECT_EQ(own.status, 201) << own.body;
}

TEST_F(SceneBuildRoutesTest, AProfileWithoutEditableScenesRefusesTheBuild) {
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
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));
}

TEST_F(SceneBuildRoutesTest, ProjectProfileChecksOfDocumentsAndBundles) {
  EnsureRuntime();
  simulation::SceneDocument document;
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

  simulation::RuntimeBundle bundle;
  bundle.runtime_bundle_id = "runtime-bundle-1";
  auto unnamed = bundles_->RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "仿真状态冲突: RuntimeBundle profile  与 Project Runtime native-mujoco 不一致");
  bundle.runtime_profile_id = "other-profile";
  auto foreign = bundles_->RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), simulation::ErrConflict)) << foreign.error().Message();
  EXPECT_FALSE(Logged("POST", "/api/v1/runtime-bundles"));
}

TEST_F(SceneBuildRoutesTest, WithoutProjectResourcesTheRegistrysOnlyProfileServes) {
  simulation::ProjectRuntimeBundles registry_wide({registry_.get(), supervisor_.get()});
  simulation::SceneDocument document;
  // The configured profile has no editable scenes; the runtime reports them.
  auto configured = registry_wide.ValidateProjectDocumentProfile("p1", document);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().Message(), "仿真状态冲突: Runtime profile native-mujoco 不支持可编辑场景");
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
  EXPECT_EQ(registered->runtime_scene_key, "bundle-runtime-bundle-1");
  bundle.document.scene_kind = "other";
  auto refused = registry_wide.RegisterProjectRuntimeBundle(core::Context::Background(), "p1", bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "仿真状态冲突: RuntimeBundle 场景类型与 profile 不兼容");
}

// Scene packages exported from one project and imported into another.
class ScenePackageRoutesTest : public SceneBuildRoutesTest {
 protected:
  static std::string Import(const std::string& project) {
    return "/api/v1/projects/" + project + "/simulation/scene-packages/import";
  }
  static std::string Export(const std::string& project, const std::string& scene_id) {
    return "/api/v1/projects/" + project + "/simulation/scenes/" + scene_id + "/package";
  }
  // A published scene of p1 with one layout; its scene id.
  std::string PublishedScene(const std::string& name) {
    EnsureRuntime();
    auto created = authoring_->Create("p1", name);
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return "";
    BuiltBundle(created->id);
    auto published = Do("POST", Documents("p1") + "/" + created->id + "/publish", R"({"revision":1})");
    EXPECT_EQ(published.status, 200) << published.body;
    return created->scene_id;
  }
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
  EXPECT_EQ(exported.headers.Get("Content-Length"), std::to_string(exported.body.size()));
  auto reader = simulation::PackageZipReader::Open(exported.body);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::vector<std::string> names;
  for (const auto& entry : reader->Entries()) names.push_back(entry.name);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "talveron-scene.yaml");
  EXPECT_EQ(names[1], "scene.json");
  EXPECT_THAT(names[2], ::testing::MatchesRegex("layouts/layout-[0-9a-f-]{36}\\.json"));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"asset-references.json", "previews/README.txt", "licenses/README.txt"}));

  std::vector<std::string> scenes;
  for (int round = 0; round < 2; ++round) {
    const size_t events_before = Imported().size();
    auto imported = Do("POST", Import("p2"), exported.body);
    ASSERT_EQ(imported.status, 201) << imported.body;
    const core::Json documents = (*core::Parse(imported.body))["documents"];
    ASSERT_EQ(documents.size(), 1u);
    const core::Json& document = documents[0];
    EXPECT_EQ(document["revision"], 1);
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
    std::lock_guard lock(events_.mu);
    EXPECT_EQ(events_.payloads.back(), document);
  }
  EXPECT_NE(scenes[0], scenes[1]);
  EXPECT_EQ(DocumentFiles("p2"), 2u);

  // A scene with drafts only has nothing to export.
  auto draft = authoring_->Create("p1", "Drafts");
  ASSERT_TRUE(draft);
  auto drafts = Do("GET", Export("p1", draft->scene_id));
  EXPECT_EQ(drafts.status, 409);
  EXPECT_THAT(drafts.body, ::testing::HasSubstr("场景没有可导出的已发布 Layout"));
  EXPECT_EQ(Do("GET", Export("p1", "scene-unknown")).status, 404);
}

TEST_F(ScenePackageRoutesTest, TheProjectAndItsProfileComeBeforeTheBody) {
  const std::string package =
      simulation::testing::CraftZip({{"talveron-scene.yaml", simulation::testing::PackageManifest("", "[a]", "other")},
                                     {"layouts/a.json", simulation::testing::PackageLayout()}});
  auto other = Do("POST", Import("p1"), package);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, ErrorAnswer("SIMULATION_CONFLICT",
                                    "仿真状态冲突: Scene Package 需要 other，Project Runtime 是 native-mujoco"));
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
  http::TestClient client(api_->Addr());
  const std::string answer = client.Raw("POST " + Import("p2") + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
                                        api_->token() + "\r\nContent-Length: 67108864\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(answer, ::testing::HasSubstr("仿真状态冲突: Project 尚未选择 Runtime Profile"));
  EXPECT_TRUE(Imported().empty());
}

TEST_F(ScenePackageRoutesTest, BodiesUpTo64MiBReachTheService) {
  auto over = Do("POST", Import("p1"), std::string(simulation::kScenePackageMaxBytes + 1, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, ErrorAnswer("BAD_REQUEST", "Scene Package 读取失败或超过 64 MiB"));
  // Exactly 64 MiB is read whole; the service finds no archive in it.
  auto exact = Do("POST", Import("p1"), std::string(simulation::kScenePackageMaxBytes, 'x'));
  EXPECT_EQ(exact.status, 500);
  EXPECT_EQ(exact.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
}

TEST_F(ScenePackageRoutesTest, RefusedPackagesWriteNoDocument) {
  namespace pt = simulation::testing;
  const std::string manifest = pt::PackageManifest();
  const std::string layout = pt::PackageLayout();
  std::vector<pt::CraftedEntry> many;
  for (int i = 0; i < 257; ++i) many.push_back({"layouts/x" + std::to_string(i) + ".json", "{}"});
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
       500,
       "服务内部错误"},
      {"extra file",
       {{"talveron-scene.yaml", manifest}, {"layouts/a.json", layout}, {"notes.txt", "x"}},
       500,
       "服务内部错误"},
      {"257 entries", many, 500, "服务内部错误"},
      {"repeated layout id",
       {{"talveron-scene.yaml", pt::PackageManifest("", "[a, a]")}, {"layouts/a.json", layout}},
       500,
       "服务内部错误"},
      {"unknown manifest key",
       {{"talveron-scene.yaml", pt::PackageManifest("owner: me\n")}, {"layouts/a.json", layout}},
       500,
       "服务内部错误"},
      {"invalid layout",
       {{"talveron-scene.yaml", pt::PackageManifest("", "[a, b]")},
        {"layouts/a.json", layout},
        {"layouts/b.json", broken}},
       409,
       "仿真状态冲突: 导入 Layout Broken 无效: "},
  };
  for (const Case& c : cases) {
    auto imported = Do("POST", Import("p1"), pt::CraftZip(c.entries));
    EXPECT_EQ(imported.status, c.status) << c.label << imported.body;
    EXPECT_THAT(imported.body, ::testing::HasSubstr(c.holds)) << c.label;
    EXPECT_EQ(DocumentFiles("p1"), 0u) << c.label;
  }
  EXPECT_TRUE(Imported().empty());
}

}  // namespace scene_routes_test
}  // namespace
}  // namespace talveron::server::simapi
