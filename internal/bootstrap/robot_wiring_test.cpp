// The robot side of the wired server over real HTTP and WebSocket: the
// device routes, /ws/devices and the robot service's events reaching both
// the device stream and the project event journal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/robot/service.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/db.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::robot_wiring_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "robot-wired-secret";

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

store::RobotPilot Pilot(const std::string& id, const std::string& robot, const std::string& robot_status) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_model = "arm-7";
  p.backend = "mujoco";
  p.robot_status = robot_status;
  p.ability_framework_status = "starting";
  return p;
}

struct WsClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::error_code last_error;

  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    ws.read(buffer, last_error);
    if (last_error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  core::Json ReadJson() {
    auto text = Read();
    EXPECT_TRUE(text) << last_error.message();
    auto parsed = text ? core::Parse(*text) : core::Parse("null");
    return parsed ? *parsed : core::Json();
  }
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
};

class RobotWiredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-robot-wired-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("TALVERON_ADMIN_PASSWORD", kPassword, 1);
    config::Config cfg = config::Default();
    cfg.Store.SQLitePath = (dir_ / "talveron.db").string();
    cfg.Server.HTTPAddr = "127.0.0.1:0";
    cfg.Server.WSAddr = "127.0.0.1:0";
    auto wired = WireWithOptions(cfg, logger_, {.route_modules = {}, .io = {.io_threads = 2, .worker_threads = 2}});
    ASSERT_TRUE(wired) << wired.error().Message();
    app_ = std::move(*wired);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    std::promise<void> started;
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { run_result_ = app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    http_ = std::make_unique<server::http::TestClient>(app_->HTTPAddr());
    auto login =
        http_->Post("/api/v1/auth/login", std::string(R"({"username":"admin","password":")") + kPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
  }
  void TearDown() override {
    http_.reset();
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::Json GetJson(const std::string& target) {
    auto r = http_->Get(target, token_);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto body = core::Parse(r.body);
    return body ? *body : core::Json();
  }

  void Open(WsClient& c, const std::string& target) {
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    c.ws.handshake(app_->WSAddr(), target);
  }
  // A device client following the stream from the current sequence.
  void Follow(WsClient& c) {
    Open(c, "/ws/devices?token=" + token_);
    c.Send(R"({"type":"sync","after_sequence":)" + std::to_string(app_->Robots().DeviceSequence()) + "}");
  }

  // Waits (at most 10 s) until the robot service has n device subscribers.
  bool AwaitSubscribers(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app_->Robots().DeviceSubscribers() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  fs::path dir_;
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::Info, capture_);
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  core::Status run_result_;
  std::unique_ptr<server::http::TestClient> http_;
  std::string token_;
};

TEST_F(RobotWiredTest, AnEmptySystemHasAnEmptySnapshot) {
  auto r = http_->Get("/api/v1/devices/snapshot", token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"snapshot":{"snapshot_version":1,"event_sequence":0,"robots":[],"skill_packages":[],"executions":[]}})"
            "\n");
}

TEST_F(RobotWiredTest, DeviceStreamRefusals) {
  {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(Endpoint(app_->WSAddr()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/ws/devices", 11};
    req.set(bhttp::field::host, app_->WSAddr());
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(bhttp::field::sec_websocket_version, "13");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "{\"error\":{\"code\":\"AUTH_TOKEN_INVALID\",\"message\":\"访问令牌无效\"}}\n");
  }
  for (int i = 0; i < 10; ++i) app_->Robots().PublishDevice("robot", "r0", "robot.idle", i, core::Json::object());
  struct Case {
    std::string frame, want;
  } cases[] = {
      {R"({"type":"subscribe"})", R"({"code":"BAD_MESSAGE","message":"首条消息必须是 sync","type":"error"})"},
      {R"({"type":"sync","after_sequence":-1})",
       R"({"code":"SYNC_FAILED","message":"设备事件游标非法","type":"error"})"},
      {R"({"type":"sync","after_sequence":7})",
       R"({"code":"SYNC_FAILED","message":"设备事件存在缺口，请重新读取快照","type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    WsClient client;
    Open(client, "/ws/devices?token=" + token_);
    client.Send(c.frame);
    EXPECT_EQ(client.Read(), c.want);
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.last_error, websocket::error::closed) << client.last_error.message();
    EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  }
  // No log line holds the token.
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
}

TEST_F(RobotWiredTest, ARegistrationReachesTheDeviceStreamTheJournalAndTheRoutes) {
  store::RobotPilot stored = Pilot("p1", "r1", "idle");
  stored.revision = 7;
  stored.status = "offline";
  ASSERT_TRUE(store::RobotPilots(app_->Store()).SaveRobotPilot(stored));

  // A client of the project event stream sees events without conversation
  // and project once they are stored.
  WsClient events;
  Open(events, "/ws/agent-events?token=" + token_);
  events.Send(R"({"type":"sync"})");
  EXPECT_EQ(events.Read(), R"({"type":"sync.done","count":0})");
  WsClient devices;
  Follow(devices);
  ASSERT_TRUE(AwaitSubscribers(1));

  auto reg = app_->Robots().Connect(Pilot("p1", "r1", "idle"));
  ASSERT_TRUE(reg) << reg.error().Message();
  auto row = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "online");
  EXPECT_EQ(row->revision, 8);

  auto online = devices.ReadJson();
  EXPECT_EQ(online["type"], "pilot.online");
  EXPECT_EQ(online["resource_type"], "robot");
  EXPECT_EQ(online["resource_id"], "r1");
  EXPECT_EQ(online["resource_revision"], 8);
  EXPECT_EQ(online["payload"]["robot"]["robot_id"], "r1");
  EXPECT_EQ(online["payload"]["robot"]["status"], "idle");

  auto journal = events.ReadJson();
  EXPECT_EQ(journal["type"], "pilot.online");
  EXPECT_EQ(journal["resource_type"], "pilot");
  EXPECT_EQ(journal["resource_id"], "p1");
  EXPECT_EQ(journal["channel"], "dialogue");
  EXPECT_EQ(journal["payload"]["revision"], 8);
  std::vector<std::string> rows;
  {
    // The lease is returned before any request needs the store.
    auto conn = app_->Store().db().Acquire();
    ASSERT_TRUE(conn.Query("SELECT type, resource_type, resource_id, revision, project_id FROM events", {},
                           [&](const store::Row& r) {
                             rows.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" +
                                            std::to_string(r.Int(3)) + "|" + r.Text(4));
                             return core::Ok();
                           }));
  }
  EXPECT_EQ(rows, std::vector<std::string>{"pilot.online|pilot|p1|8|"});

  auto device = GetJson("/api/v1/devices/r1");
  EXPECT_EQ(device["device"]["status"], "idle");

  // The list keeps only views whose status is exactly the filter's.
  auto other = app_->Robots().Connect(Pilot("p2", "r2", "online"));
  ASSERT_TRUE(other) << other.error().Message();
  auto listed = GetJson("/api/v1/devices?status=online");
  ASSERT_EQ(listed["devices"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["robot_id"], "r2");
  EXPECT_EQ(GetJson("/api/v1/devices?status=idle")["devices"].size(), 1u);
  EXPECT_EQ(GetJson("/api/v1/devices")["devices"].size(), 2u);

  reg->disconnect();
  other->disconnect();
}

}  // namespace
}  // namespace talveron::bootstrap::robot_wiring_test
