// The simulation services as the server wires them: the catalogs loaded at
// start-up and their routes, start-up failures, the runtime supervisor
// behind the installation routes and its place in the shutdown.
#include "internal/bootstrap/simulation_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/ports/process/process.h"
#include "internal/server/http/http_testing.h"
#include "internal/simulation/launcher.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace simtest = simulation::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSimPassword = "wired-sim-secret";

// A wired server on loopback ports with its database in a fresh folder.
class WiredSimulationTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Wires the server; empty folders keep the defaults.
  core::Status Wire(const std::string& runtimes_dir = "", const std::string& catalog_dir = "") {
    config::Config cfg = config::Default();
    cfg.Store.SQLitePath = (dir_.path() / ("talveron-" + std::to_string(++wires_) + ".db")).string();
    cfg.Server.HTTPAddr = "127.0.0.1:0";
    cfg.Server.WSAddr = "127.0.0.1:0";
    if (!runtimes_dir.empty()) cfg.Simulation.RuntimesDir = runtimes_dir;
    if (!catalog_dir.empty()) cfg.Simulation.CatalogDir = catalog_dir;
    simtest::ScopedEnv password("TALVERON_ADMIN_PASSWORD", kSimPassword);
    auto wired = WireWithOptions(cfg, logger_, {.route_modules = {}, .io = {.io_threads = 1, .worker_threads = 2}});
    if (!wired) return core::Fail(wired.error());
    app_ = std::move(*wired);
    return core::Ok();
  }

  // Wires and runs the server, signed in as the administrator.
  void Start(const std::string& runtimes_dir = "", const std::string& catalog_dir = "") {
    auto wired = Wire(runtimes_dir, catalog_dir);
    ASSERT_TRUE(wired) << wired.error().Message();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    std::promise<void> started;
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { run_result_ = app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    client_ = std::make_unique<server::http::TestClient>(app_->HTTPAddr());
    auto login = client_->Post("/api/v1/auth/login",
                               std::string(R"({"username":"admin","password":")") + kSimPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
    auto admin = store::Users(app_->Store()).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_id_ = admin->id;
    auto project = store::Projects(app_->Store()).EnsureDefaultProject(admin_id_);
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // Stops a running server (its shutdown); the app stays for inspection.
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
    EXPECT_TRUE(run_result_) << run_result_.error().Message();
  }

  server::http::ClientResponse Do(const std::string& method, const std::string& target) {
    server::http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(client_->Do(method, target, {{"Authorization", "Bearer " + token_}}, "", &r, &error)) << error;
    return r;
  }
  core::Json Get(const std::string& target) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    auto body = core::Parse(r.body);
    return body ? *body : core::Json();
  }

  simtest::TempDir dir_;
  int wires_ = 0;
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::Info, capture_);
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  core::Status run_result_;
  std::unique_ptr<server::http::TestClient> client_;
  std::string token_;
  std::string admin_id_;
  std::string project_id_;
};

std::vector<std::string> SceneIDs(const core::Json& listing) {
  std::vector<std::string> ids;
  for (const auto& scene : listing["scenes"]) ids.push_back(scene["scene_id"].get<std::string>());
  return ids;
}

TEST_F(WiredSimulationTest, DefaultStartServesTheBuiltInCatalogs) {
  ASSERT_FALSE(fs::exists("configs/scenes.d"));
  simtest::ScopedEnv assets("TALVERON_SIMULATION_ASSET_CATALOG", " ");
  Start();

  auto catalog = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(catalog["catalog_version"], "0.4.0-dev.0");
  EXPECT_THAT(SceneIDs(catalog),
              ElementsAre("depalletizing-r1pro", "libero-spatial-0", "robosuite-lift", "robosuite-stack"));
  // The engine is compared exactly.
  for (const auto& scene : Get("/api/v1/simulation/scene-catalog?engine=MuJoCo")["scenes"]) {
    EXPECT_NE(scene["engine"], "mujoco") << scene["scene_id"];
  }
  auto mujoco = Get("/api/v1/simulation/scene-catalog?engine=mujoco");
  EXPECT_THAT(SceneIDs(mujoco), ::testing::Contains("depalletizing-r1pro"));
  for (const auto& scene : mujoco["scenes"]) EXPECT_EQ(scene["engine"], "mujoco");
  EXPECT_EQ(SceneIDs(Get("/api/v1/simulation/scene-catalog?project_id=" + project_id_)), SceneIDs(catalog));

  auto assets_answer = Get("/api/v1/projects/" + project_id_ + "/simulation/scene-assets");
  EXPECT_EQ(assets_answer["schema_version"], "1");
  EXPECT_EQ(assets_answer["catalog_version"], "0.4.0-dev.0");
  ASSERT_EQ(assets_answer["assets"].size(), 4u);
  for (const auto& asset : assets_answer["assets"]) {
    if (asset["catalog_id"] != "pallet") continue;
    EXPECT_EQ(asset["visual"]["editor_visual"]["content_url"],
              "/api/v1/projects/" + project_id_ + "/simulation/visual-assets/pallet/3.glb");
  }

  // The built-in runtime installations are registered.
  auto profiles = Get("/api/v1/projects/" + project_id_ + "/simulation/runtime-profiles");
  EXPECT_EQ(profiles["runtime_profiles"].size(), 3u) << profiles.dump();
}

TEST_F(WiredSimulationTest, ProjectsOfOthersAndArchivedOnesAreNotFound) {
  Start();
  store::Projects projects(app_->Store());
  auto theirs = projects.CreateProject("someone-else", "Theirs");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  auto old = projects.CreateProject(admin_id_, "Old");
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_TRUE(projects.ArchiveProject(admin_id_, old->id, old->revision));

  const std::string not_found = R"({"error":{"code":"PROJECT_NOT_FOUND","message":"Project 不存在"}})"
                                "\n";
  for (const std::string& id : {theirs->id, old->id, std::string("no-such-project")}) {
    SCOPED_TRACE(id);
    for (const std::string& target : {"/api/v1/projects/" + id + "/simulation/scene-assets",
                                      "/api/v1/projects/" + id + "/simulation/runtime-profiles",
                                      "/api/v1/simulation/scene-catalog?project_id=" + id}) {
      auto r = Do("GET", target);
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, not_found) << target;
    }
  }
}

// A catalog file with one scene per id: read-only, or editable when
// variant_extra names the variant's authoring document.
std::string CatalogFile(const std::string& version, const std::vector<std::string>& ids,
                        const std::string& variant_extra = "") {
  std::string text = "schema_version: 1\ncatalog_version: \"" + version + "\"\nentries:\n";
  for (const auto& id : ids) {
    text += "  - scene_id: " + id + "\n    name: Scene " + id +
            "\n    engine: mujoco\n    loader: native\n    compatible_runtime_profile: native-mujoco\n"
            "    versions:\n      - version: \"1.0.0\"\n        runtime_scene_key: key-" +
            id + "\n        published: true\n        variants:\n          - {variant_id: a, name: A, kind: layout" +
            variant_extra + "}\n";
    if (!variant_extra.empty()) {
      text += "        authoring: {mode: layout_only, template_ref: t.json, asset_catalog_version: 0.4.0-dev.0}\n";
    }
  }
  return text;
}

TEST_F(WiredSimulationTest, CatalogFoldersChosenByTheOperator) {
  simtest::TempDir scenes;
  scenes.Write("a/newer.yaml", CatalogFile("0.10.0", {"s2"}));
  scenes.Write("b.yml", CatalogFile("0.9.0", {"s1"}));
  scenes.Write("notes.txt", "not a catalog");
  Start("", scenes.path().string());
  auto listing = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(listing["catalog_version"], "0.9.0");  // versions compare byte by byte
  EXPECT_THAT(SceneIDs(listing), ElementsAre("s1", "s2"));
  Stop();

  simtest::TempDir empty;
  Start("", empty.path().string());
  listing = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(listing["catalog_version"], "empty");
  EXPECT_EQ(listing["scenes"], core::Json::array());
}

TEST_F(WiredSimulationTest, BadCatalogsStopTheStart) {
  simtest::TempDir scenes;
  const fs::path duplicate = scenes.Write("dup/a.yaml", CatalogFile("1.0.0", {"same", "same"})).parent_path();
  const fs::path escaping =
      scenes.Write("escape/a.yaml", CatalogFile("1.0.0", {"s"}, ", authoring_ref: ../x.json")).parent_path();
  core::Json good = simulation::ToJson(simulation::DefaultSceneAssetCatalog());
  core::Json two_bad = good;
  two_bad["entries"][0]["catalog_id"] = "";
  two_bad["entries"][1]["license"] = "";
  core::Json number = good;
  number["schema_version"] = 1;
  std::string too_big = good.dump();
  too_big.resize(simulation::kMaxSceneAssetCatalogBytes + 1, ' ');

  struct Case {
    const char* name;
    std::string catalog_dir;
    std::string asset_catalog;  // file text; empty: none
    std::vector<std::string> texts;
  } cases[] = {
      {"duplicate scene", duplicate.string(), "", {"场景目录 scene_id 重复: same"}},
      {"authoring outside", escaping.string(), "", {"必须是场景目录内的规范相对路径"}},
      {"two bad assets", "", two_bad.dump(), {"entries[0].", "; entries[1]."}},
      {"schema number", "", number.dump(), {"SceneAssetCatalog.schema_version: expected a string, got the number 1"}},
      {"two objects", "", good.dump() + "\n{}", {"只能包含一个 JSON 对象"}},
      {"too big", "", too_big, {"超过 4194304 字节限制"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asset_path;
    if (!c.asset_catalog.empty()) asset_path = scenes.Write("assets.json", c.asset_catalog).string();
    simtest::ScopedEnv assets("TALVERON_SIMULATION_ASSET_CATALOG", asset_path);
    auto wired = Wire("", c.catalog_dir);
    ASSERT_FALSE(wired);
    const std::string message = wired.error().Message();
    EXPECT_THAT(message, ::testing::StartsWith("装配仿真 Runtime 与场景目录失败: "));
    if (!asset_path.empty()) {
      EXPECT_THAT(message, HasSubstr("加载 TALVERON_SIMULATION_ASSET_CATALOG=" + core::Quote(asset_path) + " 失败: "));
    }
    for (const auto& text : c.texts) EXPECT_THAT(message, HasSubstr(text));
  }
}

// The pids the fake runtime wrote: its own and its child's.
std::vector<int> Pids(const fs::path& pid_file) {
  auto json = simtest::ReadJsonFile(pid_file.string());
  EXPECT_TRUE(json) << json.error().Message();
  if (!json) return {};
  return {(*json)["pid"].get<int>(), (*json)["child"].get<int>()};
}

TEST_F(WiredSimulationTest, ShutdownStopsTheManagedRuntimes) {
  simtest::TempDir runtimes;
  for (std::string id : {"one", "two"}) {
    runtimes.Write(id + ".yaml", simtest::FakeRuntimeProcessManifest(
                                     id, simtest::FreeLoopbackPort(), runtimes.path().string(),
                                     {"--child", "--pid-file", (runtimes.path() / (id + ".pids")).string()}));
  }
  Start(runtimes.path().string());
  std::vector<int> pids;
  for (std::string id : {"one", "two"}) {
    auto r = Do("POST", "/api/v1/simulation/runtime-installations/" + id + "/start-test");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ((*core::Parse(r.body))["runtime"]["managed"], true);
    for (int pid : Pids(runtimes.path() / (id + ".pids"))) pids.push_back(pid);
  }
  ASSERT_EQ(pids.size(), 4u);
  for (int pid : pids) ASSERT_TRUE(ports::process::Alive(pid)) << pid;

  Stop();
  for (int pid : pids) EXPECT_FALSE(ports::process::Alive(pid)) << pid;
  EXPECT_TRUE(capture_->Records("受管 Simulation Runtime 优雅退出失败").empty());
  EXPECT_EQ(capture_->Records("服务已退出").size(), 1u);
}

// A runtime process that refuses to stop.
class StuckProcess final : public simulation::RuntimeProcess {
 public:
  bool Alive() override { return true; }
  core::Status Stop(const core::Context&) override { return core::Fail("refuses to stop"); }
};
class StuckLauncher final : public simulation::RuntimeLauncher {
 public:
  core::Result<std::shared_ptr<simulation::RuntimeProcess>> Start(const core::Context&) override {
    return std::shared_ptr<simulation::RuntimeProcess>(std::make_shared<StuckProcess>());
  }
};

TEST(SimulationServices, AFailedStopOfAManagedRuntimeIsLoggedAndShutdownGoesOn) {
  auto fake = simtest::FakeRuntime::Start(R"({"routes": {"GET /healthz": {"status": 503, "times": 1}}})");
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::FakeRuntimeProcessManifest("lab", (*fake)->port(), runtimes.path().string(), {}));
  store::TestStore ts = store::OpenTestStore();
  config::SimulationConfig cfg = config::Default().Simulation;
  cfg.RuntimesDir = runtimes.path().string();
  simulation::RuntimeSupervisorOptions options;
  options.make_launcher = [](const simulation::RuntimeLaunchSpec&) { return std::make_shared<StuckLauncher>(); };
  auto services = SimulationServices::New(cfg, *ts, ts.logger, options);
  ASSERT_TRUE(services) << services.error().Message();
  auto info = (*services)->Supervisor().Ensure(core::Context::Background(), "lab");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->managed);

  (*services)->Shutdown(std::chrono::seconds(1));
  auto logged = ts.log->Records("受管 Simulation Runtime 优雅退出失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "停止受管 Runtime profile lab 失败: refuses to stop");
  (*services)->Shutdown();  // once only
  EXPECT_EQ(ts.log->Records("受管 Simulation Runtime 优雅退出失败").size(), 1u);
}

}  // namespace
}  // namespace talveron::bootstrap
