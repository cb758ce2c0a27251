// The simulation routes end to end over HTTP on 127.0.0.1, and the shared
// frame of the simulation handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/router.h"
#include "internal/server/http/http_testing.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/routes.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {
namespace {

namespace fs = std::filesystem;
namespace simtest = simulation::testing;
using ::testing::HasSubstr;

constexpr const char* kPassword = "right-pass-42";
constexpr const char* kSwitch = "/api/v1/simulation/runtime-installations/lab-1/enabled";

std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

class SimulationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::env::Set("TALVERON_ADMIN_PASSWORD", kPassword));
    ASSERT_TRUE(auth_.SeedAdmin({(ts_.dir.path() / "pw").string()}));
    ASSERT_TRUE(core::env::Unset("TALVERON_ADMIN_PASSWORD"));
  }
  void TearDown() override {
    client_.reset();
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt_.Stop();
  }

  // Serves the routes over the installations of runtimes_dir, as the server
  // loads them at start-up.
  void Start(const std::string& runtimes_dir) {
    auto loaded = simulation::ConfiguredRuntimeInstallations(runtimes_dir);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    catalog_ = std::move(*loaded);
    service_ = std::make_unique<simulation::RuntimeInstallationService>(catalog_.get(), nullptr);
    handler_ = std::make_unique<SimulationHandler>(SimulationHandlerDeps{service_.get(), nullptr, nullptr, ts_.logger});
    api::RouterDeps deps;
    deps.logger = ts_.logger;
    deps.auth = &auth_;
    deps.login_limiter = &limiter_;
    deps.modules.push_back(SimulationRoutes(*handler_));
    auto router = api::NewRouter(std::move(deps));
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    api::APIRouter* api = router_.get();
    server_ = std::make_unique<http::HttpServer>(
        rt_, o, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
        [api](const http::Request& r) { return api->Inline(r); }, ts_.logger);
    rt_.Start();
    ASSERT_TRUE(server_->Start(nullptr));
    client_ = std::make_unique<http::TestClient>(server_->LocalAddr());
    auto login = client_->Post("/api/v1/auth/login", R"({"username":"admin","password":")" + std::string(kPassword) +
                                                         "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
  }

  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(client_->Do(method, target, {{"Authorization", "Bearer " + token_}}, body, &r, &error)) << error;
    return r;
  }
  // The listing's entries by installation id: {status, diagnostic}.
  std::map<std::string, std::pair<std::string, std::string>> Listing() {
    auto r = Do("GET", "/api/v1/simulation/runtime-installations");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto body = core::Parse(r.body);
    if (!body) return out;
    for (const auto& v : (*body)["runtime_installations"]) {
      out[v["installation_id"].get<std::string>()] = {v["status"].get<std::string>(),
                                                      v.value("diagnostic", std::string())};
    }
    return out;
  }

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  auth::Service auth_{*ts_, ts_.logger, clock_};
  auth::AttemptLimiter limiter_{clock_, auth::AttemptLimiter::kLoginLimit, auth::AttemptLimiter::kLoginWindow};
  simtest::ScopedEnv workdir_{"TALVERON_MUJOCO_WORKDIR", std::nullopt};
  std::unique_ptr<simulation::RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<simulation::RuntimeInstallationService> service_;
  std::unique_ptr<SimulationHandler> handler_;
  std::unique_ptr<api::APIRouter> router_;
  http::IoRuntime rt_{{.io_threads = 1, .worker_threads = 2}};
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::TestClient> client_;
  std::string token_;
};

TEST_F(SimulationRoutesTest, BuiltInInstallationsAreListedAndReadOnly) {
  ASSERT_FALSE(fs::exists("configs/runtimes.d"));
  Start("configs/runtimes.d");
  auto listing = Listing();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : listing) {
    ids.push_back(id);
    EXPECT_EQ(entry.first, "failed") << id;
    EXPECT_EQ(entry.second, "workdir 环境引用尚未配置") << id;
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("local-libero-1-4", "local-native-mujoco", "local-robosuite-1-5"));

  auto builtin = Do("PUT", "/api/v1/simulation/runtime-installations/local-native-mujoco/enabled", R"({"enabled":false})");
  EXPECT_EQ(builtin.status, 500);
  EXPECT_EQ(builtin.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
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
  for (const char* id : {"nope", "local-native-mujoco%2Fx", "local-native-mujoco/x", "%2E%2E"}) {
    auto r = Do("PUT", std::string("/api/v1/simulation/runtime-installations/") + id + "/enabled",
                R"({"enabled":false})");
    EXPECT_EQ(r.status, 404) << id << " " << r.body;
  }
  EXPECT_EQ(Do("PUT", "/api/v1/simulation/runtime-installations/nope/enabled", R"({"enabled":false})").body,
            ErrorAnswer("SIMULATION_NOT_FOUND", "仿真资源不存在"));
}

TEST_F(SimulationRoutesTest, NeedsASignedInUser) {
  Start("configs/runtimes.d");
  EXPECT_EQ(client_->Get("/api/v1/simulation/runtime-installations").status, 401);
  http::ClientResponse r;
  ASSERT_TRUE(client_->Do("PUT", kSwitch, {}, R"({"enabled":false})", &r));
  EXPECT_EQ(r.status, 401);
}

TEST_F(SimulationRoutesTest, SwitchRewritesAFolderManifest) {
  simtest::TempDir runtimes;
  fs::path manifest = runtimes.Write("lab.yaml", simtest::ProcessManifest("lab-1"));
  runtimes.Write("other.YAML", "not a manifest: [");  // only ".yaml" files are manifests
  Start(runtimes.path().string());
  EXPECT_EQ(Listing().size(), 1u);

  auto off = Do("PUT", kSwitch, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  auto answer = *core::Parse(off.body);
  EXPECT_EQ(answer["server_restart_required"], true);
  EXPECT_EQ(answer["runtime_installation"]["installation_id"], "lab-1");
  std::string text = runtimes.Read("lab.yaml");
  EXPECT_THAT(text, HasSubstr("# Switched off by the operator when the lab's GPU is busy.\nenabled: false\n"));
  for (const auto& entry : fs::directory_iterator(runtimes.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".runtime-installation-")) << entry.path();
  }
  EXPECT_EQ(Listing()["lab-1"].first, "disabled");

  auto before = fs::last_write_time(manifest);
  auto again = Do("PUT", kSwitch, R"({"enabled":false})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ((*core::Parse(again.body))["server_restart_required"], false);
  EXPECT_EQ(runtimes.Read("lab.yaml"), text);
  EXPECT_EQ(fs::last_write_time(manifest), before);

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
  std::string long_body = R"({"enabled":false})";
  long_body.resize(1025, ' ');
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
  EXPECT_EQ(runtimes.Read("lab.yaml"), original);
}

// The frame, without the network.

class FakeAccess final : public SimulationAccess {
 public:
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
  SimulationHandler with(SimulationHandlerDeps{&service, &access, nullptr, {}});
  SimulationHandler without(SimulationHandlerDeps{&service, nullptr, nullptr, {}});
  struct Case {
    SimulationHandler* handler;
    const char* project;
    bool writable_check;
    int status;  // 0: allowed
  } cases[] = {
      {&with, "mine", false, 0},       {&with, "mine", true, 0},      {&with, "idle", false, 0},
      {&with, "idle", true, 409},      {&with, "other", false, 404},  {&with, "other", true, 404},
      {&without, "mine", false, 404},  {&without, "mine", true, 404},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.params = {{"id", c.project}};
    http::RecordingWriter w;
    bool ok = c.writable_check ? c.handler->ProjectWritable(w, r) : c.handler->ProjectOwned(w, r);
    EXPECT_EQ(ok, c.status == 0) << c.project;
    EXPECT_EQ(w.status(), c.status) << c.project;
  }
  http::Request r;
  r.params = {{"id", "idle"}};
  http::RecordingWriter w;
  EXPECT_FALSE(with.ProjectWritable(w, r));
  EXPECT_EQ(w.body(), ErrorAnswer("PROJECT_NOT_WRITABLE", "Project 当前不可写"));
  http::RecordingWriter w2;
  r.params = {{"id", "other"}};
  EXPECT_FALSE(with.ProjectOwned(w2, r));
  EXPECT_EQ(w2.body(), ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

TEST(SimulationHandlerFrame, ErrorsMapToAnswers) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  SimulationHandler handler(SimulationHandlerDeps{&service, nullptr, nullptr, {}});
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
  SimulationHandler with(SimulationHandlerDeps{&service, nullptr, &publisher, {}});
  SimulationHandler without(SimulationHandlerDeps{&service, nullptr, nullptr, {}});
  core::Json payload = {{"project_id", "p1"}};
  without.Publish("p1", "runtime", "", 1, "simulation.project.released", payload);
  with.Publish("p1", "runtime", "", 1, "simulation.project.released", payload);
  ASSERT_EQ(publisher.events.size(), 1u);
  EXPECT_EQ(publisher.events[0].project_id, "p1");
  EXPECT_EQ(publisher.events[0].resource_type, "runtime");
  EXPECT_EQ(publisher.events[0].revision, 1);
  EXPECT_EQ(publisher.events[0].type, "simulation.project.released");
  EXPECT_EQ(publisher.payloads[0], payload);
}

TEST(SimulationHandlerFrame, NoCatalogListsNull) {
  simulation::RuntimeInstallationService service(nullptr, nullptr);
  SimulationHandler handler(SimulationHandlerDeps{&service, nullptr, nullptr, {}});
  http::Request r;
  http::RecordingWriter w;
  handler.HandleRuntimeInstallations(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"runtime_installations\":null}\n");
}

}  // namespace
}  // namespace talveron::server::simapi
