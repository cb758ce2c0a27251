// The simulation services as the server wires them: the catalogs loaded at
// start-up and their routes, start-up failures, the runtime supervisor
// behind the installation routes and its place in the shutdown.
#include "internal/bootstrap/simulation_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/ports/process/process.h"
#include "internal/server/http/http_testing.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/launcher.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/core/base64.h"
#include "pkg/core/clock.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace simtest = simulation::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wire puts this into TALVERON_ADMIN_PASSWORD while the server is wired, and Start signs in with
// it, so both must use the same constant.
constexpr const char* kSimPassword = "wired-sim-secret";

// A wired server on loopback ports with its database in a fresh folder.
class WiredSimulationTest : public ::testing::Test {
 protected:
  // Runs Stop even when a test has stopped the server itself, which is then a no-op. Destroying a
  // std::thread that is still joinable would end the whole test program through std::terminate.
  void TearDown() override { Stop(); }

  // Wires the server; empty folders keep the defaults.
  core::Status Wire(const std::string& runtimes_dir = "", const std::string& catalog_dir = "") {
    config::Config cfg = config::Default();
    // Each wiring gets a database of its own: talveron-1.db, then talveron-2.db. With
    // reuse_database_ set the number stays, so a second Start after the first opens talveron-1.db
    // again with its stored projects and preferences.
    if (!reuse_database_) ++wires_;
    cfg.Store.SQLitePath = (dir_.path() / ("talveron-" + std::to_string(wires_) + ".db")).string();
    // Port 0 lets the system pick a free port, so tests can run side by side. The real addresses
    // are read from the app once it runs.
    cfg.Server.HTTPAddr = "127.0.0.1:0";
    cfg.Server.WSAddr = "127.0.0.1:0";
    cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    if (!runtimes_dir.empty()) cfg.Simulation.RuntimesDir = runtimes_dir;
    if (!catalog_dir.empty()) cfg.Simulation.CatalogDir = catalog_dir;
    // The variable is set until Wire returns, which covers the whole wiring; afterwards the scope
    // puts the environment back.
    simtest::ScopedEnv password("TALVERON_ADMIN_PASSWORD", kSimPassword);
    app_.reset();  // the database of the last run is closed first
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
    // The promise lives on this stack frame and the thread refers to it. Waiting for it below
    // keeps the frame alive until Run has reported that it started, and HTTPAddr is read only
    // after that.
    std::promise<void> started;
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { run_result_ = app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    client_ = std::make_unique<server::http::TestClient>(app_->HTTPAddr());
    auto login = client_->Post("/api/v1/auth/login",
                               std::string(R"({"username":"admin","password":")") + kSimPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    // The token is kept for the Authorization header of Do and for the query of the stream tests,
    // so one sign-in serves the whole test.
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
    auto admin = store::Users(app_->Store()).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_id_ = admin->id;
    // The project comes straight from the store rather than from a route, so tests of the
    // simulation routes do not depend on the project routes.
    auto project = store::Projects(app_->Store()).EnsureDefaultProject(admin_id_);
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // Stops a running server (its shutdown); the app stays for inspection.
  void Stop() {
    if (!runner_.joinable()) return;
    // The order matters: cancelling makes Run return, and joining makes its result visible to this
    // thread before it is read. A second call ends at the joinable check above.
    cancel_();
    runner_.join();
    EXPECT_TRUE(run_result_) << run_result_.error().Message();
  }

  server::http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    server::http::ClientResponse r;
    std::string error;
    // A transport error fails the test here, but the untouched response is still returned, so the
    // status check of the caller fails as well instead of the test crashing.
    EXPECT_TRUE(client_->Do(method, target, {{"Authorization", "Bearer " + token_}}, body, &r, &error)) << error;
    return r;
  }
  core::Json Get(const std::string& target) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    auto body = core::Parse(r.body);
    // A body that is not JSON gives a null value, on which the caller's comparisons then fail.
    return body ? *body : core::Json();
  }

  // Declared before app_ and therefore destroyed after it, so the folder still holds the database
  // when the app closes it.
  simtest::TempDir dir_;
  int wires_ = 0;
  bool reuse_database_ = false;  // Wire opens the last run's database again
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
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
  // Keeps the order of the answer, so comparisons with ElementsAre check the order of the listing
  // as well as its members.
  for (const auto& scene : listing["scenes"]) ids.push_back(scene["scene_id"].get<std::string>());
  return ids;
}

TEST_F(WiredSimulationTest, DefaultStartServesTheBuiltInCatalogs) {
  ASSERT_FALSE(fs::exists("configs/scenes.d"));
  // A blank path counts as no path: the server starts and the checks below find the four assets of
  // the built-in catalog.
  simtest::ScopedEnv assets("TALVERON_SIMULATION_ASSET_CATALOG", " ");
  Start();

  auto catalog = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(catalog["catalog_version"], "0.4.0-dev.0");
  EXPECT_THAT(SceneIDs(catalog),
              ElementsAre("depalletizing-r1pro", "libero-spatial-0", "robosuite-lift", "robosuite-stack"));
  // The engine is compared exactly.
  const core::Json capitalised = Get("/api/v1/simulation/scene-catalog?engine=MuJoCo");
  for (const auto& scene : capitalised["scenes"]) {
    EXPECT_NE(scene["engine"], "mujoco") << scene["scene_id"];
  }
  auto mujoco = Get("/api/v1/simulation/scene-catalog?engine=mujoco");
  EXPECT_THAT(SceneIDs(mujoco), ::testing::Contains("depalletizing-r1pro"));
  for (const auto& scene : mujoco["scenes"]) EXPECT_EQ(scene["engine"], "mujoco");
  // Naming a project the caller owns does not narrow the listing here; the ids and their order
  // equal those of the plain request.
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

  // The three kinds of project, someone else's, archived and nonexistent, must give this same body
  // byte for byte, trailing newline included. A caller then cannot tell from the answer whether an
  // id exists.
  const std::string not_found = R"({"error":{"code":"PROJECT_NOT_FOUND","message":"Project 不存在"}})"
                                "\n";
  for (const std::string& id : {theirs->id, old->id, std::string("no-such-project")}) {
    SCOPED_TRACE(id);
    const std::string project = "/api/v1/projects/" + id + "/simulation";
    const std::pair<std::string, std::string> routes[] = {
        {"GET", project + "/scene-assets"},
        {"GET", project + "/runtime-profiles"},
        {"GET", "/api/v1/simulation/scene-catalog?project_id=" + id},
        {"POST", project + "/runtime/ensure"},
        {"POST", project + "/runtime/release"},
        {"GET", project + "/runtime-preference"},
        {"PUT", project + "/runtime-preference"},
    };
    for (const auto& [method, target] : routes) {
      // The PUT carries a well-formed preference, so its 404 comes from the project and not from a
      // complaint about the body.
      auto r = Do(method, target, method == "PUT" ? R"({"runtime_profile_id":"native-mujoco"})" : "");
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(r.body, not_found) << method << " " << target;
    }
  }
}

// A catalog file with one scene per id: read-only, or editable when
// variant_extra names the variant's authoring document.
std::string CatalogFile(const std::string& version, const std::vector<std::string>& ids,
                        const std::string& variant_extra = "") {
  // The text is indented by hand, and YAML reads structure from that. variant_extra is pasted
  // inside the braces of the variant and so must begin with a comma, as in ", authoring_ref:
  // ../x.json".
  std::string text = "schema_version: 1\ncatalog_version: \"" + version + "\"\nentries:\n";
  for (const auto& id : ids) {
    text += "  - scene_id: " + id + "\n    name: Scene " + id +
            "\n    engine: mujoco\n    loader: native\n    compatible_runtime_profile: native-mujoco\n"
            "    versions:\n      - version: \"1.0.0\"\n        runtime_scene_key: key-" +
            id + "\n        published: true\n        variants:\n          - {variant_id: a, name: A, kind: layout" +
            variant_extra + "}\n";
    if (!variant_extra.empty()) {
      // Eight spaces put this key beside published and variants, which makes it a property of the
      // scene version and not of the variant.
      text += "        authoring: {mode: layout_only, template_ref: t.json, asset_catalog_version: 0.4.0-dev.0}\n";
    }
  }
  return text;
}

TEST_F(WiredSimulationTest, CatalogFoldersChosenByTheOperator) {
  simtest::TempDir scenes;
  // The three files show which ones are read: .yaml in a subfolder and .yml at the top count,
  // while notes.txt is ignored although its text is no catalog. The file of s2 sorts first, yet s1
  // is listed first below, so the listing follows the ids and not the file names.
  scenes.Write("a/newer.yaml", CatalogFile("0.10.0", {"s2"}));
  scenes.Write("b.yml", CatalogFile("0.9.0", {"s1"}));
  scenes.Write("notes.txt", "not a catalog");
  Start("", scenes.path().string());
  auto listing = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(listing["catalog_version"], "0.9.0");  // versions compare byte by byte
  EXPECT_THAT(SceneIDs(listing), ElementsAre("s1", "s2"));
  Stop();

  // A folder that exists but holds no catalog is not an error, and the built-in scenes do not step
  // in for it: the listing is empty and says so in its version.
  simtest::TempDir empty;
  Start("", empty.path().string());
  listing = Get("/api/v1/simulation/scene-catalog");
  EXPECT_EQ(listing["catalog_version"], "empty");
  EXPECT_EQ(listing["scenes"], core::Json::array());
}

TEST_F(WiredSimulationTest, BadCatalogsStopTheStart) {
  simtest::TempDir scenes;
  // Write returns the path of the file, while the catalog option takes a folder, hence
  // parent_path. Each bad catalog has a folder of its own so that it cannot affect the other
  // cases.
  const fs::path duplicate = scenes.Write("dup/a.yaml", CatalogFile("1.0.0", {"same", "same"})).parent_path();
  const fs::path escaping =
      scenes.Write("escape/a.yaml", CatalogFile("1.0.0", {"s"}, ", authoring_ref: ../x.json")).parent_path();
  core::Json good = simulation::ToJson(simulation::DefaultSceneAssetCatalog());
  // Two entries are broken in different fields, so the expected message must name entries[0] and
  // entries[1], joined by a semicolon. A loader that stopped at the first problem would fail this
  // case.
  core::Json two_bad = good;
  two_bad["entries"][0]["catalog_id"] = "";
  two_bad["entries"][1]["license"] = "";
  core::Json number = good;
  number["schema_version"] = 1;
  std::string too_big = good.dump();
  // Padding with spaces keeps the text valid JSON, so only the size check can refuse it. The limit
  // in the expected message is 4194304 bytes, and the text has 4194305.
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
    // The cases share one file name and overwrite it in turn. That works because each Wire reads
    // the file before it returns.
    if (!c.asset_catalog.empty()) asset_path = scenes.Write("assets.json", c.asset_catalog).string();
    simtest::ScopedEnv assets("TALVERON_SIMULATION_ASSET_CATALOG", asset_path);
    auto wired = Wire("", c.catalog_dir);
    // Wire hands back the error and leaves app_ empty, so no server is running here and TearDown
    // has nothing to stop.
    ASSERT_FALSE(wired);
    const std::string message = wired.error().Message();
    EXPECT_THAT(message, ::testing::StartsWith("装配仿真 Runtime 与场景目录失败: "));
    if (!asset_path.empty()) {
      // The message names the variable and the quoted path, which tells the operator which setting
      // to look at. The scene catalog cases set no asset file and skip this check.
      EXPECT_THAT(message, HasSubstr("加载 TALVERON_SIMULATION_ASSET_CATALOG=" + core::Quote(asset_path) + " 失败: "));
    }
    for (const auto& text : c.texts) EXPECT_THAT(message, HasSubstr(text));
  }
}

// The pids the fake runtime wrote: its own and its child's.
std::vector<int> Pids(const fs::path& pid_file) {
  auto json = simtest::ReadJsonFile(pid_file.string());
  EXPECT_TRUE(json) << json.error().Message();
  // The failure is already recorded above; returning no pids avoids reading an absent value. The
  // runtime's own pid comes first, and the crash test relies on that position.
  if (!json) return {};
  return {(*json)["pid"].get<int>(), (*json)["child"].get<int>()};
}

TEST_F(WiredSimulationTest, ShutdownStopsTheManagedRuntimes) {
  simtest::TempDir runtimes;
  for (std::string id : {"one", "two"}) {
    // Each runtime gets a free port and a pid file of its own. With --child it also starts a
    // process of its own, so stopping only the direct child of the server would leave one behind.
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
  // Two runtimes with two processes each make four pids. They must be alive first, otherwise the
  // checks after Stop would also pass for processes that had ended by themselves.
  ASSERT_EQ(pids.size(), 4u);
  for (int pid : pids) ASSERT_TRUE(ports::process::Alive(pid)) << pid;

  Stop();
  for (int pid : pids) EXPECT_FALSE(ports::process::Alive(pid)) << pid;
  // No failure record together with one exit record shows that the runtimes stopped in the regular
  // way and that the server finished its shutdown.
  EXPECT_TRUE(capture_->Records("受管 Simulation Runtime 优雅退出失败").empty());
  EXPECT_EQ(capture_->Records("服务已退出").size(), 1u);
}

// A runtime process that refuses to stop.
class StuckProcess final : public simulation::RuntimeProcess {
 public:
  // Stays alive and refuses each stop, so the supervisor's close must end in an error without a
  // real process being involved.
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
  // The first health check gets a 503 and later ones succeed. The supervisor thus does not adopt
  // the fake that is already listening, goes through the launcher, and then finds the runtime
  // healthy; the managed flag checked below depends on this.
  auto fake = simtest::FakeRuntime::Start(R"({"routes": {"GET /healthz": {"status": 503, "times": 1}}})");
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::FakeRuntimeProcessManifest("lab", (*fake)->port(), runtimes.path().string(), {}));
  store::TestStore ts = store::OpenTestStore();
  config::SimulationConfig cfg = config::Default().Simulation;
  cfg.RuntimesDir = runtimes.path().string();
  simulation::RuntimeSupervisorOptions options;
  // The replaced launcher starts no process and hands out the stuck one, so the health answers
  // come from the fake on the same port.
  options.make_launcher = [](const simulation::RuntimeLaunchSpec&) { return std::make_shared<StuckLauncher>(); };
  // Declared before the services, so it outlives them when the test ends, as New requires.
  StoreAreas areas(*ts);
  auto services = SimulationServices::New(cfg, areas, ts.logger, options);
  ASSERT_TRUE(services) << services.error().Message();
  auto info = (*services)->Supervisor().Ensure(core::Context::Background(), "lab");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->managed);

  (*services)->Shutdown(std::chrono::seconds(1));
  // The record carries the profile and the reason given by the process. The same count is checked
  // again after a second Shutdown, which shows that a failed stop is neither repeated nor logged
  // twice.
  auto logged = ts.log->Records("受管 Simulation Runtime 优雅退出失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "停止受管 Runtime profile lab 失败: refuses to stop");
  (*services)->Shutdown();  // once only
  EXPECT_EQ(ts.log->Records("受管 Simulation Runtime 优雅退出失败").size(), 1u);
}

// ---- the project runtime ----

std::string ErrorBody(const std::string& code, const std::string& message) {
  // Gives the exact text of an error answer: code before message, no spaces, a newline at the end.
  // Nothing is escaped, so arguments with quotes or backslashes would not give valid JSON.
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The next envelope of type that the bus hands rx, waiting at most 10 s.
std::optional<event::Envelope> NextEvent(const event::Receiver& rx, const std::string& type) {
  // The ten seconds cover the whole search, not each Receive, so a stream of other events cannot
  // extend the wait.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  std::optional<event::Envelope> found;
  // Events of other types are taken off the receiver and dropped. A test that expects several
  // events therefore has to ask for them in the order in which they were published.
  while (!found) {
    auto item = rx.Receive(ctx);
    if (!item) break;
    const auto* envelope = item->As<event::Envelope>();
    if (envelope != nullptr && envelope->type == type) found = *envelope;
  }
  cancel();
  return found;
}

unsigned Mode(const fs::path& p) {
  // lstat looks at the entry itself, so a symbolic link in place of the file would show its own
  // mode. The mask keeps the setuid, setgid and sticky bits, and a comparison with 0600 rules
  // those out as well.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The same manifest serving another profile.
std::string OtherProfile(std::string manifest) {
  const std::string from = "runtime_profile_id: native-mujoco";
  // If the manifest lacked the line, find would return npos and replace would throw
  // std::out_of_range, so a changed template cannot pass unnoticed as the old profile.
  manifest.replace(manifest.find(from), from.size(), "runtime_profile_id: other-mujoco");
  return manifest;
}

class WiredProjectRuntimeTest : public WiredSimulationTest {
 protected:
  std::string Route(const std::string& suffix, const std::string& project = "") const {
    // The suffix must begin with a slash. Without a project id the default project of Start is
    // used, as in the other helpers of this class.
    return "/api/v1/projects/" + (project.empty() ? project_id_ : project) + "/simulation" + suffix;
  }
  store::Project Project(const std::string& id = "") {
    // Reads the stored record and not an answer of the server, so tests can check that a route
    // really wrote, or did not write, the project.
    auto project = store::Projects(app_->Store()).GetProject(id.empty() ? project_id_ : id);
    EXPECT_TRUE(project) << project.error().Message();
    return project ? *project : store::Project{};
  }
  fs::path StateFile(const std::string& id = "") {
    return fs::path(Project(id).workspace_root) / ".talveron" / "simulation" / "runtime-state.json";
  }
  core::Json State(const std::string& id = "") {
    auto text = core::ReadFile(StateFile(id));
    EXPECT_TRUE(text) << text.error().Message();
    auto parsed = text ? core::Parse(*text) : core::Result<core::Json>(core::Fail("no file"));
    return parsed ? *parsed : core::Json();
  }
  void Remember(const std::string& profile, const std::string& installation, const std::string& id = "") {
    // Writes the preference directly into the store, past the checks of the PUT route. Tests use
    // it to set up combinations which that route would refuse, such as a preference on a project
    // that is not active.
    ASSERT_TRUE(store::ProjectSimulation(app_->Store())
                    .RememberProjectRuntimePreference(id.empty() ? project_id_ : id, profile, installation));
  }
  // Ensures the project's runtime and returns the installation that serves it.
  std::string Ensure(const std::string& id = "") {
    auto r = Do("POST", Route("/runtime/ensure", id));
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["runtime"].value("runtime_installation_id", "") : "";
  }
};

TEST_F(WiredProjectRuntimeTest, EnsuringRecordsTheRuntimeInTheStateFile) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", (*fake)->endpoint()));
  Start(runtimes.path().string());
  Remember("native-mujoco", "");
  // Taken after Remember, so that the later comparison covers the two ensures alone.
  const int64_t project_revision = Project().revision;
  // Subscribed before the first request, so that its event is waiting on the receiver when the
  // test asks for it further down.
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);

  // Two ensures in a row both succeed and both write: the state file stands at revision 2
  // afterwards, while the project record keeps its revision.
  EXPECT_EQ(Ensure(), "lab");
  EXPECT_EQ(Ensure(), "lab");

  const fs::path file = StateFile();
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  auto text = core::ReadFile(file);
  ASSERT_TRUE(text);
  // Checks the raw text, since parsing would hide the layout: two-space indentation, project_id
  // first, the UTC time last and a newline at the end.
  EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"project_id\": "));
  EXPECT_THAT(*text, ::testing::EndsWith("Z\"\n}\n"));
  core::Json state = State();
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("project_id", "runtime_installation_id", "runtime_profile_id", "revision", "updated_at"));
  EXPECT_EQ(state["project_id"], project_id_);
  EXPECT_EQ(state["runtime_installation_id"], "lab");
  EXPECT_EQ(state["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(state["revision"], 2);
  EXPECT_TRUE(core::Time::ParseRFC3339(state["updated_at"].get<std::string>()));
  // Once the write is done, no file with this prefix may remain beside the state file.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".talveron-")) << entry.path();
  }
  // The choice lives in the state file only.
  EXPECT_EQ(Project().revision, project_revision);

  auto ready = NextEvent(events, "simulation.runtime.ready");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->channel, event::kChannelSimulation);
  EXPECT_EQ(ready->project_id, project_id_);
  EXPECT_EQ(ready->resource_type, "runtime");
  EXPECT_EQ(ready->resource_id, "lab");
  EXPECT_EQ(ready->revision, 1);
  ASSERT_TRUE(ready->payload);
  EXPECT_EQ((*ready->payload)["runtime_installation_id"], "lab");
}

TEST_F(WiredProjectRuntimeTest, TheRuntimeIsChosenByTheSelectionRule) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("a.yaml", simtest::RemoteRuntimeManifest("a", (*fake)->endpoint()));
  runtimes.Write("b.yaml", simtest::RemoteRuntimeManifest("b", (*fake)->endpoint()));
  Start(runtimes.path().string());
  Remember("native-mujoco", "");

  // Two installations serve the profile and none is preferred, so the server refuses to pick one.
  // The missing state file shows that a refused ensure records nothing.
  auto several = Do("POST", Route("/runtime/ensure"));
  EXPECT_EQ(several.status, 409);
  EXPECT_EQ(several.body, ErrorBody("SIMULATION_CONFLICT",
                                    "仿真状态冲突: native-mujoco 有多个可用 Runtime Installation，请在启动场景时选择"));
  EXPECT_FALSE(fs::exists(StateFile()));

  auto set = Do("PUT", Route("/runtime-preference"),
                R"({"runtime_profile_id":"native-mujoco","preferred_runtime_installation_id":"b"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Ensure(), "b");
  EXPECT_EQ(State()["runtime_installation_id"], "b");

  auto disabled = Do("PUT", "/api/v1/simulation/runtime-installations/b/enabled", R"({"enabled":false})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  Stop();
  // Set between Stop and Start, so the second run opens the same database and still knows the
  // preference for b and that b was disabled. The restart is needed because the registry takes in
  // the enabled installations at start-up only.
  reuse_database_ = true;
  Start(runtimes.path().string());
  // b stays preferred, but only a is available.
  EXPECT_EQ(Project().preferred_runtime_installation_id, "b");
  // With b disabled, a is the one installation left for the profile, so there is no choice to make
  // and the conflict seen above does not come back. The stored preference is left as it was.
  EXPECT_EQ(Ensure(), "a");
  EXPECT_EQ(State()["runtime_installation_id"], "a");
  // The ensure that chose b wrote revision 1 and the one that chose a wrote revision 2, so the
  // state file carried on across the restart.
  EXPECT_EQ(State()["revision"], 2);
}

TEST_F(WiredProjectRuntimeTest, SettingThePreference) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", (*fake)->endpoint()));
  // Same endpoint, other profile: this installation exists and is enabled, so preferring it for
  // native-mujoco can fail only because the profiles differ.
  runtimes.Write("other.yaml", OtherProfile(simtest::RemoteRuntimeManifest("other", (*fake)->endpoint())));
  Start(runtimes.path().string());
  const std::string target = Route("/runtime-preference");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // the whole body, or a part of it after "~"
  } cases[] = {
      {"empty profile", R"({"runtime_profile_id":""})", 400, ErrorBody("BAD_REQUEST", "runtime_profile_id 不能为空")},
      {"blank profile", R"({"runtime_profile_id":"  ","preferred_runtime_installation_id":"lab"})", 400,
       ErrorBody("BAD_REQUEST", "runtime_profile_id 不能为空")},
      {"unknown key", R"({"runtime_profile_id":"native-mujoco","x":1})", 400,
       ErrorBody("BAD_REQUEST", "请求体不是合法 JSON")},
      {"unknown profile", R"({"runtime_profile_id":"nope"})", 404, ErrorBody("SIMULATION_NOT_FOUND", "仿真资源不存在")},
      {"another profile's installation",
       R"({"runtime_profile_id":"native-mujoco","preferred_runtime_installation_id":"other"})", 409,
       "~仿真状态冲突: Runtime Installation other 不属于 Profile native-mujoco"},
  };
  const int64_t before = Project().revision;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("PUT", target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The tilde marks an answer of which just a part is compared; the other cases compare the
    // whole body, newline included.
    if (c.answer.starts_with("~")) {
      EXPECT_THAT(r.body, HasSubstr(c.answer.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Taken before the loop and compared after it, so a refused request that still touched the
  // project would show as a raised revision.
  EXPECT_EQ(Project().revision, before);

  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  // The blanks around the profile are trimmed before it is checked and stored, whereas a profile
  // made of blanks alone was refused above as empty.
  auto set = Do("PUT", target, R"({"runtime_profile_id":" native-mujoco ","preferred_runtime_installation_id":"lab"})");
  ASSERT_EQ(set.status, 200) << set.body;
  core::Json project = (*core::Parse(set.body))["project"];
  EXPECT_EQ(project["id"], project_id_);
  EXPECT_EQ(project["revision"], before + 1);
  EXPECT_EQ(project["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(project["preferred_runtime_installation_id"], "lab");
  auto updated = NextEvent(events, "simulation.runtime.preference_updated");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->resource_type, "project");
  EXPECT_EQ(updated->resource_id, project_id_);
  EXPECT_EQ(updated->project_id, project_id_);
  EXPECT_EQ(updated->revision, before + 1);
  // The event carries the same project as the answer, so a listener needs no further request to
  // learn the new state.
  EXPECT_EQ(*updated->payload, project);

  core::Json preference = Get(target);
  EXPECT_EQ(preference["runtime_profile_id"], "native-mujoco");
  EXPECT_EQ(preference["preferred_runtime_installation_id"], "lab");
  // The installation named other is left out, since it serves a different profile.
  ASSERT_EQ(preference["compatible_runtime_installations"].size(), 1u) << preference.dump();
  EXPECT_EQ(preference["compatible_runtime_installations"][0]["installation_id"], "lab");

  // An owned project that is not the active one: read-only, but its runtime
  // may still be brought up and released.
  auto second = store::Projects(app_->Store()).CreateProject(admin_id_, "Second");
  ASSERT_TRUE(second) << second.error().Message();
  // Makes sure that the new project did not become the active one; the 409 below depends on it.
  ASSERT_FALSE(second->is_active);
  auto refused = Do("PUT", Route("/runtime-preference", second->id), R"({"runtime_profile_id":"native-mujoco"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorBody("PROJECT_NOT_WRITABLE", "Project 当前不可写"));
  // The route has just refused to set a preference on this project, so the test puts it into the
  // store itself to give the ensure something to choose by.
  Remember("native-mujoco", "lab", second->id);
  EXPECT_EQ(Ensure(second->id), "lab");
  auto released = Do("POST", Route("/runtime/release", second->id));
  EXPECT_EQ(released.status, 200) << released.body;
}

TEST_F(WiredProjectRuntimeTest, ReadingThePreferenceRemembersADerivedProfileOnce) {
  simtest::TempDir runtimes;
  // Just the profile in the manifest matters here. The test starts no runtime behind this
  // endpoint, and the reads have to succeed without one.
  runtimes.Write("x.yaml", simtest::RemoteRuntimeManifest("x", "http://127.0.0.1:1"));
  Start(runtimes.path().string());
  Remember("", "x");
  const int64_t before = Project().revision;

  // The first read derives native-mujoco from installation x and stores it, raising the revision
  // by one. The second finds the profile in place and writes nothing, so both rounds expect the
  // same before + 1.
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    core::Json preference = Get(Route("/runtime-preference"));
    EXPECT_EQ(preference["runtime_profile_id"], "native-mujoco");
    EXPECT_EQ(preference["preferred_runtime_installation_id"], "x");
    store::Project project = Project();
    EXPECT_EQ(project.revision, before + 1);
    EXPECT_EQ(project.runtime_profile_id, "native-mujoco");
  }
}

TEST_F(WiredProjectRuntimeTest, ReleasingStopsTheManagedRuntimeAndKeepsTheBinding) {
  simtest::TempDir runtimes;
  const fs::path pid_file = runtimes.path() / "proc.pids";
  runtimes.Write("proc.yaml",
                 simtest::FakeRuntimeProcessManifest("proc", simtest::FreeLoopbackPort(), runtimes.path().string(),
                                                     {"--child", "--pid-file", pid_file.string()}));
  Start(runtimes.path().string());
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);

  // A project that never ran has nothing to release.
  auto idle = Do("POST", Route("/runtime/release"));
  // A release without anything to stop still succeeds and is still announced, with an empty
  // resource id and just the project in the payload. It must not create a state file.
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "{\"released\":true}\n");
  EXPECT_FALSE(fs::exists(StateFile()));
  auto released = NextEvent(events, "simulation.project.released");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->resource_type, "runtime");
  EXPECT_EQ(released->resource_id, "");
  EXPECT_EQ(released->revision, 1);
  EXPECT_EQ(*released->payload, core::Json({{"project_id", project_id_}}));

  Remember("native-mujoco", "");
  EXPECT_EQ(Ensure(), "proc");
  std::vector<int> pids = Pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) ASSERT_TRUE(ports::process::Alive(pid)) << pid;

  auto r = Do("POST", Route("/runtime/release"));
  EXPECT_EQ(r.status, 200) << r.body;
  // The process and its child must both be gone once the request has returned; there is no waiting
  // loop, so the release has to finish the stop before it answers.
  for (int pid : pids) EXPECT_FALSE(ports::process::Alive(pid)) << pid;
  core::Json state = State();
  EXPECT_EQ(state["runtime_installation_id"], "proc");
  EXPECT_EQ(state["runtime_profile_id"], "native-mujoco");
  // Still the revision written by the ensure: the release stopped the processes without rewriting
  // the binding, so a later ensure finds the same installation on record.
  EXPECT_EQ(state["revision"], 1);
  // NextEvent took the event of the idle release off the receiver earlier, so this one belongs to
  // the second release.
  EXPECT_TRUE(NextEvent(events, "simulation.project.released"));
  app_->EventBus().Unsubscribe(events);
}

TEST_F(WiredProjectRuntimeTest, ReleasingStopsTheActiveScene) {
  simtest::TempDir runtimes;
  runtimes.Write("proc.yaml", simtest::FakeRuntimeProcessManifest("proc", simtest::FreeLoopbackPort(),
                                                                  runtimes.path().string(), {}));
  Start(runtimes.path().string());
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  Remember("native-mujoco", "");
  EXPECT_EQ(Ensure(), "proc");
  auto started = Do("POST", Route("/scenes/k/instances"), R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = (*core::Parse(started.body))["instance"]["instance_id"].get<std::string>();
  auto event = NextEvent(events, "simulation.scene.started");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->resource_id, id);
  EXPECT_EQ(event->revision, 1);
  // The state file must name the running instance first; otherwise its absence after the release
  // would prove nothing.
  EXPECT_EQ(State()["instance_id"], id);

  // The release reaches the scene through the stopper attached in the wiring. Were it not
  // attached, the runtime would still stop, but the instance would not be recorded as stopped.
  auto r = Do("POST", Route("/runtime/release"));
  EXPECT_EQ(r.status, 200) << r.body;
  core::Json state = State();
  // The instance moves from the current entry to last_instance, so the project is free for another
  // scene while the outcome stays on record.
  EXPECT_FALSE(state.contains("instance_id"));
  EXPECT_EQ(state["last_instance"]["state"], "stopped");
  EXPECT_EQ(Do("GET", Route("/instances/" + id)).status, 404);
  app_->EventBus().Unsubscribe(events);
}

TEST_F(WiredProjectRuntimeTest, ACatalogSceneIsAddedStartedAndSwitched) {
  simtest::TempDir runtimes;
  runtimes.Write("proc.yaml", simtest::FakeRuntimeProcessManifest("proc", simtest::FreeLoopbackPort(),
                                                                  runtimes.path().string(), {}));
  Start(runtimes.path().string());
  // The project starts without a profile, which makes the later value the work of adding the
  // scene: the scene's compatible profile becomes the project's.
  ASSERT_EQ(Project().runtime_profile_id, "");
  const std::string add = R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})";
  auto added = Do("POST", Route("/project-scenes"), add);
  ASSERT_EQ(added.status, 201) << added.body;
  const core::Json ref = (*core::Parse(added.body))["project_scene"];
  EXPECT_EQ(ref["default_variant_id"], "layout001");
  EXPECT_EQ(Project().runtime_profile_id, "native-mujoco");
  // The same scene and version a second time is refused, and the listing below still has one
  // entry, so the refused request left no second reference behind.
  auto again = Do("POST", Route("/project-scenes"), add);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_THAT(again.body, ::testing::HasSubstr("PROJECT_SCENE_EXISTS"));
  EXPECT_EQ(Get(Route("/project-scenes"))["project_scenes"].size(), 1u);

  const std::string ps = ref["project_scene_id"];
  auto started = Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = (*core::Parse(started.body))["instance"]["instance_id"].get<std::string>();
  EXPECT_EQ(State()["catalog_scene_id"], "depalletizing-r1pro");
  EXPECT_EQ(State()["variant_id"], "layout001");
  // No installation was preferred before the start. The one that served it is remembered, so later
  // starts have a choice on record.
  EXPECT_EQ(Project().preferred_runtime_installation_id, "proc");

  // Switching answers 201 with an instance of its own, and the checks below want the state file to
  // name that instance together with the new variant, not the one in the request path.
  auto switched =
      Do("POST", Route("/instances/" + id + "/switch-variant"), R"({"variant_id":"layout002","request_id":"r2"})");
  ASSERT_EQ(switched.status, 201) << switched.body;
  EXPECT_EQ(State()["variant_id"], "layout002");
  EXPECT_EQ(State()["instance_id"], (*core::Parse(switched.body))["instance"]["instance_id"]);
}

// Kills a process and waits until it has ended, its sockets closed.
void Crash(int pid) {
  // The descriptor is opened before the signal, so it keeps referring to this process even if the
  // number were given to another one later.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0) << pid;
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  // A pidfd becomes readable when its process ends, so poll waits for the real end, ten seconds at
  // most. waitpid is left to the code that started the process, which would otherwise miss the
  // exit status.
  pollfd ended{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << pid;
  ::close(fd);
}

TEST_F(WiredProjectRuntimeTest, RecoveringTheInstanceOfACrashedManagedRuntime) {
  simtest::TempDir runtimes;
  const fs::path pid_file = runtimes.path() / "proc.pids";
  runtimes.Write("proc.yaml",
                 simtest::FakeRuntimeProcessManifest("proc", simtest::FreeLoopbackPort(), runtimes.path().string(),
                                                     {"--pid-file", pid_file.string()}));
  Start(runtimes.path().string());
  Remember("native-mujoco", "proc");
  EXPECT_EQ(Ensure(), "proc");
  auto started = Do("POST", Route("/scenes/k/instances"), R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = (*core::Parse(started.body))["instance"]["instance_id"].get<std::string>();
  // The first entry is the runtime itself. It is remembered so that the process after the recovery
  // can be told from the crashed one.
  const int crashed = Pids(pid_file)[0];
  Crash(crashed);

  // Nobody told the server about the crash. The snapshot has to find out that the runtime is
  // offline and offer recovery while the instance is still on record.
  core::Json snapshot = Get(Route("/snapshot"))["simulation"];
  EXPECT_EQ(snapshot["recovery"], "runtime_offline");
  EXPECT_EQ(snapshot["runtimes"][0]["state"], "offline");
  // Read after the snapshot and before the recovery, so the two raises counted below belong to the
  // recovery alone.
  const int64_t revision = State()["revision"].get<int64_t>();
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  auto r = Do("POST", Route("/runtime/recover-interrupted"), core::Marshal(core::Json{{"instance_id", id}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json body = *core::Parse(r.body);
  EXPECT_EQ(body["runtime"]["runtime_installation_id"], "proc");
  EXPECT_EQ(body["runtime"]["managed"], true);
  EXPECT_EQ(body["instance_cleared"], true);

  const core::Json state = State();
  EXPECT_FALSE(state.contains("instance_id"));
  EXPECT_EQ(state["last_instance"]["instance_id"], id);
  EXPECT_EQ(state["last_instance"]["state"], "interrupted");
  EXPECT_EQ(state["last_instance"]["failure_reason"], "Runtime 当前不可连接，场景实例状态无法继续确认");
  // One raise for giving the instance up, one for recording the runtime
  // brought up again.
  EXPECT_EQ(state["revision"], revision + 2);
  // The new process has written the pid file again. A different pid that is alive shows a real
  // restart and not a stale answer about the old process.
  const int fresh = Pids(pid_file)[0];
  EXPECT_NE(fresh, crashed);
  EXPECT_TRUE(ports::process::Alive(fresh));

  snapshot = Get(Route("/snapshot"))["simulation"];
  // With the instance given up and the runtime back, the snapshot offers neither an instance nor a
  // recovery.
  EXPECT_FALSE(snapshot.contains("instance"));
  EXPECT_FALSE(snapshot.contains("recovery"));
  EXPECT_EQ(snapshot["runtimes"][0]["state"], "idle");

  auto recovered = NextEvent(events, "simulation.runtime.recovered");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->channel, event::kChannelSimulation);
  EXPECT_EQ(recovered->resource_type, "runtime");
  EXPECT_EQ(recovered->resource_id, "proc");
  EXPECT_EQ(recovered->revision, 1);
  ASSERT_TRUE(recovered->payload);
  EXPECT_EQ(*recovered->payload, body["runtime"]);

  // Nothing is left to recover.
  auto again = Do("POST", Route("/runtime/recover-interrupted"), core::Marshal(core::Json{{"instance_id", id}}));
  // The first recovery cleared the instance, so the id in this request no longer matches the
  // project's state and the answer is a conflict rather than a second restart.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("SIMULATION_CONFLICT", "仿真状态冲突: 待恢复的场景实例已变化"));
}

// ---- the simulation map ----

// The snapshot answer of the fake runtime with the objects, regions and
// robots given (JSON lists), for the scene's first generation.
std::string SnapshotScript(const std::string& objects, const std::string& regions = "[]",
                           const std::string& robots = "[]") {
  // The arguments are pasted in as raw JSON, so each must be a complete list; "[]" stands for
  // none. The scene key, instance id and time are constants, so two scripts differ only in their
  // objects, regions and robots.
  return R"({"routes":{"GET /api/v1/scene-instances/{id}/snapshot":{"body":{"scene_key":"k","instance_id":"i",)"
         R"("generation":1,"coordinate_frame":"world","objects":)" +
         objects + R"(,"regions":)" + regions + R"(,"robots":)" + robots +
         R"(,"sensors":[],"observed_at":"2026-12-16T12:00:00Z"}}}})";
}

std::string Placed(double x) {
  // std::to_string writes six decimals, so 0.5 becomes 0.500000, which is valid JSON. Only x
  // varies; the height is 0.4 and the quaternion means no rotation.
  return R"({"position":[)" + std::to_string(x) + R"(,0,0.4],"quaternion_xyzw":[0,0,0,1],"frame_id":"world"})";
}

// How many events of the type rx receives before a marker published now.
int CountUntilMarker(event::Bus& bus, const event::Receiver& rx, const std::string& type) {
  // The marker goes through the same topic, so what was published before it is received before it.
  // This proves that an event is absent without a sleep or a timeout.
  bus.Publish(event::kTopicAgentEvents,
              event::NewEnvelope("", event::kChannelDialogue, "test.marker", "normal", nullptr, core::SystemClock()));
  int n = 0;
  // Takes everything up to and including the marker off the receiver, so the next call counts from
  // there. A closed receiver ends the count early.
  for (;;) {
    auto item = rx.Receive(core::Context::Background());
    if (!item) return n;
    const auto* envelope = item->As<event::Envelope>();
    if (envelope == nullptr) continue;
    if (envelope->type == "test.marker") return n;
    if (envelope->type == type) ++n;
  }
}

class WiredSimulationMapTest : public WiredProjectRuntimeTest {
 protected:
  store::SemanticMap Map() {
    auto map = store::SemanticMaps(app_->Store()).GetSemanticMap(project_id_, "simulation_map");
    EXPECT_TRUE(map) << map.error().Message();
    return map ? *map : store::SemanticMap{};
  }
  std::optional<store::MapEntity> EntityOf(const std::string& source_id) {
    // Looks entities up by the source_id property, the name the simulation uses, because the map
    // gives each entity an id of its own. No match gives nullopt.
    auto snapshot = store::MapQueries(app_->Store()).GetMapSnapshot(project_id_, "simulation_map", 0);
    EXPECT_TRUE(snapshot) << snapshot.error().Message();
    if (!snapshot) return std::nullopt;
    for (auto& e : snapshot->entities) {
      if (e.properties.value("source_id", "") == source_id) return e;
    }
    return std::nullopt;
  }
};

TEST_F(WiredSimulationMapTest, ACatalogStartOpensANewGenerationOfTheMap) {
  simtest::TempDir runtimes;
  // A scene without objects leaves nothing to write into the map, so the test sees the new
  // generation alone. The file must exist before the runtime starts, as its path is on the command
  // line.
  runtimes.Write("empty.json", SnapshotScript("[]"));
  runtimes.Write("proc.yaml",
                 simtest::FakeRuntimeProcessManifest("proc", simtest::FreeLoopbackPort(), runtimes.path().string(),
                                                     {"--script", (runtimes.path() / "empty.json").string()}));
  Start(runtimes.path().string());
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  const int64_t generation = Map().generation;
  auto added =
      Do("POST", Route("/project-scenes"), R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string ps = (*core::Parse(added.body))["project_scene"]["project_scene_id"];
  auto started = Do("POST", Route("/project-scenes/" + ps + "/instances"), R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;

  EXPECT_EQ(Map().generation, generation + 1);
  // A new generation begins at revision 0, and the empty scene adds no entity that would raise it.
  EXPECT_EQ(Map().revision, 0);
  auto synced = NextEvent(events, "simulation.map.synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(core::Marshal(*synced->payload), R"({"map_id":"simulation_map","generation":)" +
                                                 std::to_string(generation + 1) +
                                                 R"(,"revision":0,"reason":"scene_start"})");
  EXPECT_EQ(synced->project_id, project_id_);
  // Unlike the runtime and scene events above, which use the simulation channel, the map event
  // goes out on the dialogue channel.
  EXPECT_EQ(synced->channel, "dialogue");
  // NextEvent has already taken one synced event, so a count of 0 means that the start published
  // exactly one.
  EXPECT_EQ(CountUntilMarker(app_->EventBus(), events, "simulation.map.synced"), 0);
  app_->EventBus().Unsubscribe(events);
}

TEST_F(WiredSimulationMapTest, SyncingTheMapWritesOnlyWhatChanged) {
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  simtest::TempDir runtimes;
  runtimes.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", (*fake)->endpoint()));
  Start(runtimes.path().string());
  Remember("native-mujoco", "");
  auto started = Do("POST", Route("/scenes/tabletop/instances"), R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = (*core::Parse(started.body))["instance"]["instance_id"];
  const std::string crate = R"({"source_id":"crate","name":"Crate","pose":)" + Placed(0.5) + R"(,"extent":[1,2,3]})";
  const std::string robot = R"({"robot_id":"robot-1","base_pose":)" + Placed(0) + "}";
  // The script changes after the scene has started, so the crate, the zone and the robot are new
  // to the map when the first sync asks for the snapshot.
  ASSERT_TRUE(
      (*fake)->Script(SnapshotScript("[" + crate + "]", R"([{"source_id":"zone","name":"Zone"}])", "[" + robot + "]")));
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  const int64_t revision = Map().revision;

  // The first round writes three entities in a single revision and publishes one event. The second
  // sees the same snapshot, so the revision stays at revision + 1 and no event follows.
  for (int i = 0; i < 2; ++i) {
    auto r = Do("POST", Route("/instances/" + id + "/sync-map"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Map().revision, revision + 1);
    EXPECT_EQ(CountUntilMarker(app_->EventBus(), events, "simulation.map.synced"), i == 0 ? 1 : 0);
  }
  auto stored = EntityOf("crate");
  ASSERT_TRUE(stored);
  // The extent [1,2,3] of the snapshot becomes a box with x 1, y 2 and z 3, in that order.
  EXPECT_EQ(store::ToJson(stored->bounds), core::Json::parse(R"({"kind":"box","size":{"x":1,"y":2,"z":3}})"));
  // The crate comes from the objects list and the zone from the regions list, yet both are stored
  // as regions; the robot alone gets a type of its own.
  EXPECT_EQ(stored->type, "region");
  EXPECT_EQ(EntityOf("zone")->type, "region");
  EXPECT_EQ(EntityOf("robot-1")->type, "robot");
  EXPECT_EQ(EntityOf("robot-1")->properties["virtual"], true);

  // The source link of the crate, in this generation only.
  const std::string links = Route("/instances/" + id + "/source-links?generation=" + std::to_string(Map().generation));
  core::Json link = Get(links + "&source_id=crate")["source_link"];
  // The link is looked up from both ends, by source id and by entity id, and the two answers must
  // agree. An unknown source gives 404.
  EXPECT_EQ(link["entity_id"], stored->id);
  EXPECT_EQ(Get(links + "&entity_id=" + stored->id)["source_link"]["source_id"], "crate");
  EXPECT_EQ(Do("GET", links + "&source_id=nothing").status, 404);

  // A user moves the crate by hand; the simulation's other pose changes
  // nothing.
  store::MapEntity moved = *stored;
  // The update is written as a user's, at the current generation and revision, so the store
  // accepts it and the entity now counts as changed by hand.
  moved.pose.position.x = 2;
  store::MapUpdate update;
  update.generation = Map().generation;
  update.expected_revision = Map().revision;
  update.source = "user";
  update.entities = {moved};
  ASSERT_TRUE(
      store::MapUpdates(app_->Store()).ApplyMapUpdate(project_id_, "simulation_map", core::Time::Now(), update));
  (void)CountUntilMarker(app_->EventBus(), events, "simulation.map.synced");
  // The count above emptied the receiver, so the last check sees only events of the next sync. The
  // crate now reports x 0.9 against the user's 2.
  const std::string pushed = R"({"source_id":"crate","name":"Crate","pose":)" + Placed(0.9) + R"(,"extent":[1,2,3]})";
  ASSERT_TRUE((*fake)->Script(SnapshotScript("[" + pushed + "]")));
  const int64_t after_user = Map().revision;
  auto r = Do("POST", Route("/instances/" + id + "/sync-map"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The new snapshot also leaves out the zone and the robot. The unchanged revision shows that a
  // sync neither overwrites the user's pose nor removes entities the snapshot no longer has.
  EXPECT_EQ(Map().revision, after_user);
  EXPECT_EQ(EntityOf("crate")->pose.position.x, 2);
  EXPECT_EQ(CountUntilMarker(app_->EventBus(), events, "simulation.map.synced"), 0);
  app_->EventBus().Unsubscribe(events);
}

// ---- the simulation stream relay ----

class WiredSimulationStreamTest : public WiredSimulationTest {
 protected:
  // The server on a fake runtime whose pose stream sends a text and a
  // binary message and stays open; a scene of the project runs on it.
  void StartScene() {
    auto fake = simtest::FakeRuntime::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // The stream stays open after its two messages, so a test decides for itself which side ends
    // it.
    ASSERT_TRUE(fake_->Script(
        R"({"streams":{"/api/v1/scene-instances/{id}/pose-stream":{"messages":["pose-1",{"binary_base64":"AP8BAg=="}],"close":false}}})"));
    runtimes_.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", fake_->endpoint()));
    Start(runtimes_.path().string());
    ASSERT_TRUE(
        store::ProjectSimulation(app_->Store()).RememberProjectRuntimePreference(project_id_, "native-mujoco", ""));
    // The start brings up the runtime as well; no ensure is needed before it.
    auto started = Do("POST", "/api/v1/projects/" + project_id_ + "/simulation/scenes/tabletop/instances",
                      R"({"request_id":"r1"})");
    ASSERT_EQ(started.status, 201) << started.body;
    instance_id_ = (*core::Parse(started.body))["instance"]["instance_id"];
  }
  std::string Query(const std::string& kind = "pose") const {
    // The token travels in the query of the upgrade request, not in a header as in Do, and the
    // kind can be varied to provoke a refusal.
    return "token=" + token_ + "&project_id=" + project_id_ + "&kind=" + kind + "&instance_id=" + instance_id_;
  }

  struct Viewer {
    // Declared before the socket that is built on it, so it is destroyed after the socket.
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    boost::beast::error_code error;
    std::optional<std::string> Read() {
      // A fresh buffer for each message, so no bytes of the previous one remain. After nullopt,
      // error tells why the read ended: a close by the other side, or the time limit set in Open.
      boost::beast::flat_buffer buffer;
      ws.read(buffer, error);
      if (error) return std::nullopt;
      return boost::beast::buffers_to_string(buffer.data());
    }
  };
  // Opens a viewer; "" or the refusal's status and body.
  std::string Open(Viewer& v, const std::string& query) {
    const std::string addr = app_->WSAddr();
    // The last colon separates host and port; the host is a numeric loopback address, so no name
    // lookup is needed.
    const auto colon = addr.rfind(':');
    v.ws.next_layer().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(addr.substr(0, colon)),
                                                             std::stoi(addr.substr(colon + 1))));
    // Reads give up after ten seconds.
    timeval limit{10, 0};
    ::setsockopt(v.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    boost::beast::websocket::response_type response;
    boost::beast::error_code ec;
    // This overload fills in the HTTP response, so a refused upgrade can be compared by status and
    // body, for example "401 " followed by the error text. After a successful upgrade the result
    // is empty.
    v.ws.handshake(response, addr, "/ws/simulation-stream?" + query, ec);
    if (!ec) return "";
    return std::to_string(response.result_int()) + " " + response.body();
  }

  // Members of the derived class are destroyed before the app in the base class. That is in order
  // because TearDown has stopped the server by then.
  simtest::TempDir runtimes_;
  std::unique_ptr<simtest::FakeRuntime> fake_;
  std::string instance_id_;
};

TEST_F(WiredSimulationStreamTest, ThePoseStreamIsRelayedUntilTheViewerLeaves) {
  StartScene();
  Viewer v;
  ASSERT_EQ(Open(v, Query()), "");
  auto text = v.Read();
  ASSERT_TRUE(text) << v.error.message();
  EXPECT_EQ(*text, "pose-1");
  EXPECT_TRUE(v.ws.got_text());
  auto bytes = v.Read();
  ASSERT_TRUE(bytes) << v.error.message();
  // The length is given explicitly, since the first byte is zero and a plain C string would end
  // there. The comparison shows that the relay passes binary data through unchanged.
  EXPECT_EQ(*bytes, std::string("\x00\xff\x01\x02", 4));
  EXPECT_TRUE(v.ws.got_binary());

  // The viewer leaves with the normal code, and the runtime has to see its side of the stream
  // closed with 1000 too, so a viewer that left does not keep a stream open.
  v.ws.close(boost::beast::websocket::close_code::normal);
  auto ends = fake_->StreamEnds(1);
  ASSERT_TRUE(ends) << ends.error().Message();
  EXPECT_EQ(core::Marshal(*ends),
            R"([{"path":"/api/v1/scene-instances/)" + instance_id_ + R"(/pose-stream","code":1000}])");
}

TEST_F(WiredSimulationStreamTest, RefusalsBeforeTheUpgrade) {
  StartScene();
  Viewer video, anonymous, other;
  EXPECT_EQ(Open(video, Query("video")), "400 " + ErrorBody("SIMULATION_STREAM_INVALID", "仿真流参数无效"));
  EXPECT_EQ(Open(anonymous, "project_id=" + project_id_ + "&kind=pose&instance_id=" + instance_id_),
            "401 " + ErrorBody("AUTH_INVALID", "登录状态无效"));
  EXPECT_EQ(Open(other, "token=" + token_ + "&project_id=nope&kind=pose&instance_id=" + instance_id_),
            "404 " + ErrorBody("PROJECT_NOT_FOUND", "Project 不存在"));
  Viewer elsewhere;
  // The token and the project are valid, but the instance is not the one running. The answer is
  // the same as for an unknown kind, so it does not say which parameter was wrong.
  EXPECT_EQ(Open(elsewhere, "token=" + token_ + "&project_id=" + project_id_ + "&kind=pose&instance_id=other"),
            "400 " + ErrorBody("SIMULATION_STREAM_INVALID", "仿真流参数无效"));
  // None of the four refusals may have reached the runtime's stream. This check has to come before
  // the next step, which does contact it.
  auto asked = fake_->Requests();
  ASSERT_TRUE(asked);
  for (const auto& request : *asked) EXPECT_EQ(request["path"].get<std::string>().find("stream"), std::string::npos);

  // The runtime refuses its stream's handshake.
  ASSERT_TRUE(fake_->Script(R"({"streams":{"/api/v1/scene-instances/{id}/pose-stream":{"refuse":403}}})"));
  Viewer refused;
  EXPECT_EQ(Open(refused, Query()), "502 " + ErrorBody("SIMULATION_STREAM_OFFLINE", "仿真画面不可用"));

  // The runtime of the active instance has gone away.
  fake_.reset();
  Viewer gone;
  EXPECT_EQ(Open(gone, Query()), "502 " + ErrorBody("SIMULATION_STREAM_OFFLINE", "仿真画面不可用"));
}

TEST_F(WiredSimulationStreamTest, ShutdownClosesTheRelaysWithGoingAway) {
  StartScene();
  Viewer v;
  ASSERT_EQ(Open(v, Query()), "");
  // Both scripted messages are read first, so the next read can end only with the close.
  ASSERT_TRUE(v.Read());
  ASSERT_TRUE(v.Read());
  // The viewer answers the server's close while the server shuts down.
  auto read = std::async(std::launch::async, [&v] { return v.Read(); });
  Stop();
  // get waits for the reading thread, and only then is it in order to look at v.error and at the
  // close reason, which that thread has written.
  EXPECT_FALSE(read.get());
  EXPECT_EQ(v.error, boost::beast::websocket::error::closed) << v.error.message();
  EXPECT_EQ(v.ws.reason().code, boost::beast::websocket::close_code::going_away);
  auto ends = fake_->StreamEnds(1);
  ASSERT_TRUE(ends) << ends.error().Message();
  ASSERT_EQ(ends->size(), 1u);
  // The stream towards the runtime ends with going away too, so both sides learn that the server
  // left and not that the viewer did.
  EXPECT_EQ((*ends)[0]["code"], 1001);
}

// The scene documents and layouts of the default project over HTTP.
class WiredSceneDocumentTest : public WiredProjectRuntimeTest {
 protected:
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // Changes the first occurrence only. A missing text fails the test and returns the input as it
    // was, which keeps a comparison from passing because nothing was replaced.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  fs::path SimulationFolder() { return StateFile().parent_path(); }

  // Creates a document named name and returns its answer.
  core::Json CreateDocument(const std::string& name) {
    auto r = Do("POST", Route("/scene-documents"), core::Marshal(core::Json{{"name", name}}));
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["document"] : core::Json();
  }
  server::http::ClientResponse Put(const core::Json& document, int64_t revision) {
    // The revision is sent beside the document and may differ from the one inside it. Tests use
    // that to send a stale or a current revision with the same content.
    return Do("PUT", Route("/scene-documents/" + document["id"].get<std::string>()),
              core::Marshal(core::Json{{"revision", revision}, {"document", document}}));
  }
  static void ExpectError(const server::http::ClientResponse& r, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto body = core::Parse(r.body);
    // Stops this helper when the body is not JSON, before the lookups below; the calling test goes
    // on.
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["error"]["code"], code) << r.body;
    EXPECT_EQ((*body)["error"]["message"], message) << r.body;
  }
};

TEST_F(WiredSceneDocumentTest, CreatingADocument) {
  Start();
  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  // Blanks around the name are trimmed, while a name made of blanks alone is refused at the end of
  // the test.
  core::Json document = CreateDocument("  A  ");
  EXPECT_EQ(document["name"], "A");
  EXPECT_EQ(document["revision"], 1);
  EXPECT_EQ(document["status"], "draft");
  EXPECT_EQ(document["version"], 0);
  EXPECT_EQ(document["layout_name"], "Default");
  // Compares the serialised text, so an empty list must be written as [] and a null in its place
  // would fail.
  for (const char* list : {"assets", "nodes", "regions"}) EXPECT_EQ(core::Marshal(document[list]), "[]") << list;
  EXPECT_EQ(core::Marshal(document["physics"]["gravity_m_s2"]), "[0,0,-9.81]");
  EXPECT_EQ(document["physics"]["timestep_seconds"], 0.002);
  EXPECT_THAT(document["preview"].get<std::string>(), ::testing::StartsWith("data:image/svg+xml;base64,"));
  const std::string id = document["id"].get<std::string>();
  const std::string layout_id = document["layout_id"].get<std::string>();
  EXPECT_TRUE(fs::exists(SimulationFolder() / "scene-documents" / (id + ".json")));
  // The preview file is named after the revision. Creation writes r1.svg, and the later tests find
  // r2.svg and r3.svg after updates.
  EXPECT_TRUE(fs::exists(SimulationFolder() / "layout-previews" / layout_id / "r1.svg"));

  auto created = NextEvent(events, "simulation.scene.document.created");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->channel, event::kChannelSimulation);
  EXPECT_EQ(created->project_id, project_id_);
  EXPECT_EQ(created->resource_type, "scene_document");
  EXPECT_EQ(created->resource_id, id);
  EXPECT_EQ(created->revision, 1);
  ASSERT_TRUE(created->payload);
  // The event, the answer to the POST and the later GET must show the same document, field for
  // field.
  EXPECT_EQ(*created->payload, document);

  auto read = Get(Route("/scene-documents/" + id));
  EXPECT_EQ(read["document"], document);
  auto listed = Get(Route("/scene-documents"));
  ASSERT_EQ(listed["documents"].size(), 1u);
  EXPECT_EQ(listed["documents"][0]["id"], id);
  // A blank name is the service's check of the request: the client's error.
  ExpectError(Do("POST", Route("/scene-documents"), R"({"name":" "})"), 400, "BAD_REQUEST",
              "project_id 和 name 不能为空");
  ExpectError(Do("POST", Route("/scene-documents"), R"({"name":"A","extra":1})"), 400, "BAD_REQUEST",
              "请求体不是合法 JSON");
}

TEST_F(WiredSceneDocumentTest, UpdatesNeedTheCurrentRevision) {
  Start();
  core::Json document = CreateDocument("A");
  document["description"] = "first";
  auto updated = Put(document, 1);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ((*core::Parse(updated.body))["document"]["revision"], 2);
  // The same body once more: the first write raised the revision to 2, so 1 is stale now and the
  // content is not even considered.
  ExpectError(Put(document, 1), 409, "SIMULATION_CONFLICT", "仿真状态冲突: 场景草稿 revision 已变化");

  // Twenty clients write at once and each of them names revision 2. The revision check and the
  // write have to happen as one step, otherwise two writers could both find 2 and the second would
  // silently replace the first.
  constexpr int kWriters = 20;
  std::vector<std::future<int>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [this, document, i] {
      core::Json next = document;
      next["description"] = "writer " + std::to_string(i);
      // Each thread has its own client, so the requests really overlap instead of sharing the
      // connection of the fixture.
      server::http::TestClient client(app_->HTTPAddr());
      server::http::ClientResponse r;
      std::string error;
      client.Do("PUT", Route("/scene-documents/" + document["id"].get<std::string>()),
                {{"Authorization", "Bearer " + token_}}, core::Marshal(core::Json{{"revision", 2}, {"document", next}}),
                &r, &error);
      return r.status;
    }));
  }
  int ok = 0, conflicts = 0;
  for (auto& writer : writers) {
    int status = writer.get();
    // Adds 1 when the comparison holds. A status other than 200 or 409 is counted nowhere, so the
    // totals below would fall short.
    ok += status == 200;
    conflicts += status == 409;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  // From 2 to 3: one accepted write, and no trace of the nineteen refused ones in the revision.
  EXPECT_EQ(Get(Route("/scene-documents/" + document["id"].get<std::string>()))["document"]["revision"], 3);
}

TEST_F(WiredSceneDocumentTest, ThePreviewDrawsTheNodes) {
  Start();
  core::Json document = CreateDocument("A");
  auto assets = Get(Route("/scene-assets"));
  core::Json robot_asset = assets["assets"][0]["asset"];
  ASSERT_EQ(robot_asset["id"], "robot-r1-pro-chassis-v1");
  // The document must list the asset that its node refers to, so the asset is copied from the
  // catalog answer first.
  document["assets"] = core::Json::array({robot_asset});
  document["nodes"] = core::Json::array(
      {core::Json{{"id", "robot"},
                  {"name", "R<1>"},
                  {"kind", "robot"},
                  {"asset_id", "robot-r1-pro-chassis-v1"},
                  {"transform", {{"position", {0, 0, 0}}, {"quaternion_xyzw", {0, 0, 0, 1}}, {"scale", {1, 1, 1}}}}}});
  auto r = Put(document, 1);
  ASSERT_EQ(r.status, 200) << r.body;
  core::Json updated = (*core::Parse(r.body))["document"];
  const fs::path file = SimulationFolder() / "layout-previews" / document["layout_id"].get<std::string>() / "r2.svg";
  auto svg = core::ReadFile(file);
  ASSERT_TRUE(svg);
  // A robot at the origin is drawn as a 44 by 54 rectangle around (320, 187): 298 + 22 across and
  // 160 + 27 down. The name R<1> must appear escaped, or it would break the SVG.
  EXPECT_THAT(*svg, HasSubstr(R"(<rect x="298.0" y="160.0" width="44.0" height="54.0" rx="18.0" fill="#cfd9dd" )"
                              R"(stroke="#0b1722" stroke-width="2"><title>R&lt;1&gt;</title></rect>)"));
  // The preview inside the document is the stored file in base64, so the editor and the file show
  // the same picture.
  EXPECT_EQ(updated["preview"], "data:image/svg+xml;base64," + core::Base64Encode(*svg));
  EXPECT_EQ(updated["preview_artifact"]["path"],
            "layout-previews/" + document["layout_id"].get<std::string>() + "/r2.svg");
  EXPECT_EQ(Mode(file), 0600u);

  // The same content gives the same bytes.
  core::Json again = updated;
  // The description does not appear in the drawing, so this update changes just the revision in
  // it.
  again["description"] = "same drawing";
  auto r3 = Put(again, 2);
  ASSERT_EQ(r3.status, 200) << r3.body;
  auto svg3 = core::ReadFile(file.parent_path() / "r3.svg");
  ASSERT_TRUE(svg3);
  // The SVG contains the document's revision. Once 3 is put back to 2 the files must match byte
  // for byte, which rules out anything random or time-based in the drawing.
  EXPECT_EQ(Replace(*svg3, "\"revision\":3", "\"revision\":2"), *svg);
}

TEST_F(WiredSceneDocumentTest, LayoutsOfAScene) {
  Start();
  core::Json first = CreateDocument("Scene");
  const std::string first_id = first["id"].get<std::string>();
  const std::string layouts = Route("/scene-documents/" + first_id + "/layouts");
  const std::string layout = Route("/scene-documents/" + first_id + "/layout");
  // The first layout is called Default, so the refusal shows that names are compared without
  // regard to case; the rename further down obeys the same rule.
  ExpectError(Do("POST", layouts, R"({"name":"dEfAuLt"})"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: Layout 名称已存在");
  // With a single layout there is nothing to fall back on, so the delete is refused. It succeeds
  // later in the test, when the scene has two.
  ExpectError(Do("DELETE", layout), 409, "SIMULATION_CONFLICT", "仿真状态冲突: 场景至少保留一个 Layout");

  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  auto made = Do("POST", layouts, R"({"name":" Night "})");
  ASSERT_EQ(made.status, 201) << made.body;
  core::Json night = (*core::Parse(made.body))["document"];
  EXPECT_EQ(night["layout_name"], "Night");
  EXPECT_EQ(night["scene_id"], first["scene_id"]);
  auto listed = Get(layouts);
  EXPECT_EQ(listed["scene_id"], first["scene_id"]);
  ASSERT_EQ(listed["layouts"].size(), 2u);
  EXPECT_EQ(listed["layouts"][0]["layout_name"], "Default");
  EXPECT_EQ(listed["layouts"][1]["layout_name"], "Night");

  const std::string night_id = night["id"].get<std::string>();
  const std::string night_layout = Route("/scene-documents/" + night_id + "/layout");
  ExpectError(Do("PATCH", night_layout, R"({"revision":1,"name":"DEFAULT"})"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: Layout 名称已存在");
  // The new name is free and the revision is wrong, which separates this refusal from the one for
  // a name already taken. The layout is still at 1, so the next request with 1 succeeds.
  ExpectError(Do("PATCH", night_layout, R"({"revision":5,"name":"Dusk"})"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: Layout revision 已变化");
  auto renamed = Do("PATCH", night_layout, R"({"revision":1,"name":"Dusk"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ((*core::Parse(renamed.body))["document"]["layout_name"], "Dusk");
  EXPECT_EQ((*core::Parse(renamed.body))["document"]["revision"], 2);

  auto deleted = Do("DELETE", night_layout);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // Deleting a layout removes the document that holds it, so the same id is unknown to a later
  // GET.
  EXPECT_FALSE(fs::exists(SimulationFolder() / "scene-documents" / (night_id + ".json")));
  ExpectError(Do("GET", Route("/scene-documents/" + night_id)), 404, "SIMULATION_NOT_FOUND", "仿真资源不存在");

  // Asked for in the order of publication, because NextEvent drops what it passes over. Asking for
  // the deletion first would lose the other two.
  auto created = NextEvent(events, "simulation.scene.layout.created");
  auto renamed_event = NextEvent(events, "simulation.scene.layout.renamed");
  auto deleted_event = NextEvent(events, "simulation.scene.layout.deleted");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(created && renamed_event && deleted_event);
  EXPECT_EQ(created->resource_id, night_id);
  EXPECT_EQ(renamed_event->revision, 2);
  EXPECT_EQ(deleted_event->resource_type, "scene_document");
  EXPECT_EQ(deleted_event->resource_id, night_id);
  // The revision the document had when it was deleted: 1 after creation, 2 after the rename. The
  // deletion does not raise it further.
  EXPECT_EQ(deleted_event->revision, 2);
  ASSERT_TRUE(deleted_event->payload);
  // Compared as text, so the order of the keys counts too. The document no longer exists, and its
  // three ids are what a listener gets.
  EXPECT_EQ(core::Marshal(*deleted_event->payload),
            core::Marshal(core::Json{
                {"document_id", night_id}, {"scene_id", night["scene_id"]}, {"layout_id", night["layout_id"]}}));
}

TEST_F(WiredSceneDocumentTest, MissingDocumentsAndBadBodies) {
  Start();
  core::Json document = CreateDocument("A");
  const std::string id = document["id"].get<std::string>();
  // The escapes %5C and %00 decode to a backslash and a NUL byte. Ids with such characters get the
  // plain 404 of an unknown document, not an error of their own.
  for (const std::string missing : {"x", "scene-doc-a%5Cb", "scene-doc-a%00b", "scene-doc-none"}) {
    SCOPED_TRACE(missing);
    ExpectError(Do("GET", Route("/scene-documents/" + missing)), 404, "SIMULATION_NOT_FOUND", "仿真资源不存在");
  }
  // An escaped slash splits the path: no route matches.
  EXPECT_EQ(Do("GET", Route("/scene-documents/scene-doc-a%2Fb")).status, 404);
  ExpectError(Do("POST", Route("/scene-documents/" + id + "/fork"), R"({"name":"F"})"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: 只有已发布场景需要创建新草稿");

  // 3 << 19 is 1572864, so the name alone takes 1.5 MiB. A body that is too large for this route
  // gets the same 400 as malformed JSON.
  const std::string big_rename = R"({"revision":1,"name":")" + std::string(3 << 19, 'n') + "\"}";
  ExpectError(Do("PATCH", Route("/scene-documents/" + id + "/layout"), big_rename), 400, "BAD_REQUEST",
              "请求体不是合法 JSON");
  // This and the next two requests are valid JSON of the wrong shape: a list as the document, an
  // object as the node list, an unknown key. They are refused while decoding, with 400, and not by
  // the document rules, which answer 409.
  ExpectError(Do("PUT", Route("/scene-documents/" + id), R"({"revision":1,"document":[]})"), 400, "BAD_REQUEST",
              "请求体不是合法 JSON");
  ExpectError(Do("PUT", Route("/scene-documents/" + id), R"({"revision":1,"document":{"nodes":{}}})"), 400,
              "BAD_REQUEST", "请求体不是合法 JSON");
  ExpectError(Do("PUT", Route("/scene-documents/" + id), R"({"revision":1,"document":{"name":"A","colour":1}})"), 400,
              "BAD_REQUEST", "请求体不是合法 JSON");
  ExpectError(Do("PUT", Route("/scene-documents/" + id), ""), 400, "BAD_REQUEST", "请求体不能为空");

  // The 8 MiB limit of a document write (exactly 8 MiB passes the decoder,
  // one byte more does not) is shown by the route tests with a small limit.
}

// Scene operations and the document rules over HTTP.
class WiredSceneOperationsTest : public WiredSceneDocumentTest {
 protected:
  std::string Operations(const core::Json& document) {
    return Route("/scene-documents/" + document["id"].get<std::string>() + "/operations");
  }
  server::http::ClientResponse Apply(const core::Json& document, int64_t revision, const std::string& operations) {
    // The operations are pasted in as raw text, so tests can send unknown keys and types that a
    // typed helper would not let through.
    return Do("POST", Operations(document),
              "{\"revision\":" + std::to_string(revision) + ",\"operations\":" + operations + "}");
  }
  std::string DocumentText(const core::Json& document) {
    auto text = core::ReadFile(SimulationFolder() / "scene-documents" / (document["id"].get<std::string>() + ".json"));
    // An unreadable file gives an empty text, which then differs from the stored text a test
    // compares it with.
    return text ? *text : "";
  }
  static std::string Message(const server::http::ClientResponse& r) {
    auto body = core::Parse(r.body);
    return body ? (*body)["error"].value("message", "") : "";
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Continues after each match, so overlapping matches are not counted twice. The part must not
    // be empty, or the search would not advance.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
};

TEST_F(WiredSceneOperationsTest, ABatchIsStoredWholeOrNotAtAll) {
  Start();
  core::Json document = CreateDocument("A");
  const std::string before = DocumentText(document);
  // The first operation is valid and the second names a missing node. The file must then equal its
  // earlier text, so the group g was not stored although its own operation had worked.
  auto missing = Apply(document, 1,
                       R"([{"type":"CreateNode","node":{"id":"g","name":"G","kind":"group",)"
                       R"("transform":{"quaternion_xyzw":[0,0,0,1],"scale":[1,1,1]}}},)"
                       R"({"type":"MoveNode","node_id":"gone"}])");
  ExpectError(missing, 404, "SIMULATION_NOT_FOUND", "仿真资源不存在");
  EXPECT_EQ(DocumentText(document), before);
  ExpectError(Apply(document, 1, "[]"), 400, "BAD_REQUEST", "operations 不能为空");
  // Operations are counted from 1 in messages, so the first entry of the list is reported as
  // number 1.
  ExpectError(Apply(document, 1, R"([{"type":"Teleport"}])"), 400, "BAD_REQUEST",
              "第 1 个场景操作失败: 不支持的场景操作: Teleport");
  ExpectError(Apply(document, 1, R"([{"type":"DeleteNode","node_id":"g\u0000"}])"), 404, "SIMULATION_NOT_FOUND",
              "仿真资源不存在");
  ExpectError(Apply(document, 1, R"([{"type":"MoveNode","node_id":"g","extra":1}])"), 400, "BAD_REQUEST",
              "请求体不是合法 JSON");
  // The document is at revision 1 because the earlier batches changed nothing, so 3 is wrong. A
  // revision ahead of the stored one is refused just like a stale one.
  ExpectError(Apply(document, 3, R"([{"type":"MoveNode","node_id":"g"}])"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: 场景草稿 revision 已变化");
  EXPECT_EQ(DocumentText(document), before);

  event::Receiver events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  // Each operation sees the result of those before it: r is created, then moved, then given its
  // sensors. Three operations raise the revision by one, from 1 to 2.
  auto applied = Apply(document, 1,
                       R"([{"type":"AddRobot","node":{"id":"r","name":"R",)"
                       R"("transform":{"quaternion_xyzw":[0,0,0,1],"scale":[1,1,1]}}},)"
                       R"({"type":"SetTransform","node_id":"r","transform":{"position":[1,1,0],)"
                       R"("quaternion_xyzw":[0,0,0,1],"scale":[1,1,1]}},)"
                       R"({"type":"SetProperty","node_id":"r","property":"sensor_names","value":["front"]}])");
  ASSERT_EQ(applied.status, 200) << applied.body;
  core::Json stored = (*core::Parse(applied.body))["document"];
  EXPECT_EQ(stored["revision"], 2);
  // The request gave no kind; AddRobot sets it.
  EXPECT_EQ(stored["nodes"][0]["kind"], "robot");
  EXPECT_EQ(stored["nodes"][0]["transform"]["position"][0], 1);
  const std::string layout_id = document["layout_id"].get<std::string>();
  EXPECT_TRUE(fs::exists(SimulationFolder() / "layout-previews" / layout_id / "r2.svg"));
  auto updated = NextEvent(events, "simulation.scene.document.updated");
  app_->EventBus().Unsubscribe(events);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->resource_id, document["id"]);
  EXPECT_EQ(updated->revision, 2);

  // A published document is changed only through a fork.
  auto published = core::Parse(DocumentText(document));
  ASSERT_TRUE(published);
  (*published)["status"] = "published";
  ASSERT_TRUE(
      core::WriteFileAtomic(SimulationFolder() / "scene-documents" / (document["id"].get<std::string>() + ".json"),
                            core::MarshalIndent(*published)));
  // The revision 2 is the current one and the node exists, so the status alone causes the refusal.
  ExpectError(Apply(document, 2, R"([{"type":"DeleteNode","node_id":"r"}])"), 409, "SIMULATION_CONFLICT",
              "仿真状态冲突: 已发布版本不能直接修改");
}

TEST_F(WiredSceneOperationsTest, BatchesThatLeaveAnInvalidDocument) {
  Start();
  core::Json document = CreateDocument("A");
  const std::string node = R"("transform":{"quaternion_xyzw":[0,0,0,1],"scale":[1,1,1]})";
  // Builds the chain a, b, c, in which each group is the parent of the next. Within the batch a
  // parent comes before its child, and the document ends at revision 2.
  auto made = Apply(document, 1,
                    "[{\"type\":\"CreateNode\",\"node\":{\"id\":\"a\",\"name\":\"A\",\"kind\":\"group\"," + node +
                        "}},{\"type\":\"CreateNode\",\"node\":{\"id\":\"b\",\"name\":\"B\",\"kind\":\"group\","
                        "\"parent_id\":\"a\"," +
                        node +
                        "}},{\"type\":\"CreateNode\",\"node\":{\"id\":\"c\",\"name\":\"C\",\"kind\":\"group\","
                        "\"parent_id\":\"b\"," +
                        node + "}}]");
  ASSERT_EQ(made.status, 200) << made.body;

  auto cycle = Apply(document, 2, R"([{"type":"MoveNode","node_id":"a","parent_id":"c"}])");
  EXPECT_EQ(cycle.status, 409);
  EXPECT_THAT(Message(cycle), ::testing::StartsWith("仿真状态冲突: 场景操作产生无效文档: "));
  // Moving a below c closes the loop a, c, b, a. Each of the three nodes is reported, hence three
  // messages in one answer.
  EXPECT_EQ(Count(Message(cycle), "节点层级存在循环引用"), 3u);
  // A node below the cycle is reported too.
  auto below = Apply(document, 2,
                     "[{\"type\":\"CreateNode\",\"node\":{\"id\":\"d\",\"name\":\"D\",\"kind\":\"group\","
                     "\"parent_id\":\"c\"," +
                         node + "}},{\"type\":\"MoveNode\",\"node_id\":\"a\",\"parent_id\":\"c\"}]");
  EXPECT_EQ(Count(Message(below), "节点层级存在循环引用"), 4u);

  // The node z is created without a transform and receives one from the next operation. The batch
  // passes because the document rules are applied to its result and not after each step.
  auto region =
      Apply(document, 2,
            R"([{"type":"SetProperty","node_id":"a","property":"properties","value":{}},)"
            R"({"type":"CreateNode","node":{"id":"z","name":"Z","kind":"group"}},)"
            R"({"type":"SetTransform","node_id":"z","transform":{"quaternion_xyzw":[0,0,0,1],"scale":[1,1,1]}}])");
  ASSERT_EQ(region.status, 200) << region.body;
  core::Json stored = (*core::Parse(region.body))["document"];
  // Regions have a list of their own, so a node turned into a region by a full update is refused
  // although the kind itself is known.
  stored["nodes"][0]["kind"] = "region";
  auto kept = Put(stored, 3);
  EXPECT_EQ(kept.status, 409);
  EXPECT_THAT(Message(kept), HasSubstr("Region 必须保存在 regions 集合中"));

  // The quaternion is too long by only 0.000002 and is still refused, so clients have to normalise
  // before they send.
  auto tilted = Apply(document, 3,
                      R"([{"type":"SetTransform","node_id":"a","transform":)"
                      R"({"quaternion_xyzw":[0,0,0,1.000002],"scale":[1,1,1]}}])");
  EXPECT_EQ(tilted.status, 409);
  EXPECT_THAT(Message(tilted), HasSubstr("四元数必须归一化"));
  // Revision 3 came from the region batch. The refused update and batch after it left the document
  // alone.
  EXPECT_EQ(Get(Route("/scene-documents/" + document["id"].get<std::string>()))["document"]["revision"], 3);
}

TEST_F(WiredSceneOperationsTest, PropertyAndPhysicsRulesOfUpdates) {
  Start();
  core::Json document = CreateDocument("A");
  auto assets = Get(Route("/scene-assets"));
  core::Json robot_asset = assets["assets"][0]["asset"];
  core::Json box_asset = assets["assets"][1]["asset"];
  ASSERT_EQ(box_asset["id"], "object-box-v1");
  auto node = [](const char* id, const char* kind, const std::string& properties, const char* asset = "") {
    core::Json n = core::Json{{"id", id},
                              {"name", id},
                              {"kind", kind},
                              {"transform", {{"quaternion_xyzw", {0, 0, 0, 1}}, {"scale", {1, 1, 1}}}},
                              {"properties", *core::Parse(properties)}};
    // The key is left out when no asset is given, so the object and camera cases refer to no asset
    // at all.
    if (*asset != '\0') n["asset_id"] = asset;
    return n;
  };
  struct Case {
    std::string name;
    core::Json node;
    std::string physics;
    std::string issue;  // empty: the update passes
  } cases[] = {
      {"rgba with a null member", node("o", "object", R"({"rgba":[1,null,0,1]})"), "", ""},
      {"rgba above 1", node("o", "object", R"({"rgba":[1.2,0,0,1]})"), "", "rgba 必须是四个 0 到 1 的数值"},
      {"mass as text", node("o", "object", R"({"mass":"2"})"), "", "mass 必须是大于零的千克数值"},
      {"mass 0", node("o", "object", R"({"mass":0})"), "", "mass 必须是大于零的千克数值"},
      {"mass 0.001", node("o", "object", R"({"mass":0.001})"), "", ""},
      {"time step 0.1", node("o", "object", "{}"), R"({"timestep_seconds":0.1})", ""},
      {"time step 0.1000001", node("o", "object", "{}"), R"({"timestep_seconds":0.1000001})",
       "物理步长必须大于 0 且不超过 0.1 秒"},
      {"collision margin", node("o", "object", R"({"collision":{"margin":1}})"), "", "不支持的碰撞属性 margin"},
      {"camera size", node("c", "camera", R"({"size":[1,1,1]})"), "", "该节点类型不支持属性 size"},
      {"robot on an object asset", node("r", "robot", "{}", "object-box-v1"), "", "Robot 节点只能引用 robot 资产"},
      {"robot on a robot asset", node("r", "robot", "{}", "robot-r1-pro-chassis-v1"), "", ""},
  };
  // Follows the stored document: it grows only when an update was accepted, so the next case does
  // not fail as stale. Four of the cases pass, which takes it from 1 to 5.
  int64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the original document each time, so a bad value of one case cannot leak into the
    // next.
    core::Json next = document;
    // Both assets are listed in each case. The robot cases then differ just in the asset the node
    // points to, and neither can fail because the asset is missing.
    next["assets"] = core::Json::array({robot_asset, box_asset});
    next["nodes"] = core::Json::array({c.node});
    if (!c.physics.empty()) next["physics"] = *core::Parse(c.physics);
    auto r = Put(next, revision);
    if (c.issue.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status == 200) ++revision;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      // The whole message is compared, so the case must raise exactly this one issue and no other.
      EXPECT_EQ(Message(r), "仿真状态冲突: 场景文档无效: " + c.issue);
    }
  }
  // A number beyond the range of a double fails its rule.
  std::string body = core::Marshal(core::Json{{"revision", revision}, {"document", document}});
  // No double can hold 1e400, the largest being about 1.8e308, so the number is put into the text
  // by hand. The request still counts as valid JSON and is refused by the time step rule with 409,
  // not with 400.
  body = Replace(body, R"("timestep_seconds":0.002)", R"("timestep_seconds":1e400)");
  auto huge = Do("PUT", Route("/scene-documents/" + document["id"].get<std::string>()), body);
  EXPECT_EQ(huge.status, 409) << huge.body;
  EXPECT_THAT(Message(huge), HasSubstr("物理步长必须大于 0 且不超过 0.1 秒"));
}

}  // namespace
}  // namespace talveron::bootstrap
