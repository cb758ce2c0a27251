// The managed robot runtime in the wired server: made only when enabled,
// failing the start when it cannot be made, and its instance changes
// reaching /ws/devices (and the project event stream for a project's
// instance) through the robot service.
#include "internal/bootstrap/robot_runtime_wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/robot/service.h"
#include "internal/robotruntime/bundle_testing.h"
#include "internal/robotruntime/launcher_testing.h"
#include "internal/robotruntime/orchestrator.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::robot_runtime_wiring_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "robot-runtime-wired-secret";
const std::string kManifest =
    robotruntime::BundleManifest("arm", "1.0.0", "arm-7", "\n      - backend: mujoco\n        profile: default");

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

robotruntime::StartRequest Request(const std::string& robot_id, const std::string& project_id) {
  robotruntime::StartRequest req;
  req.instance_id = "robot-scene-1-" + robot_id;
  req.pilot_instance_id = "pilot-" + robot_id;
  req.descriptor.robot_id = robot_id;
  req.descriptor.scene_instance_id = "scene-1";
  req.descriptor.model = "arm-7";
  req.descriptor.backend = "mujoco";
  req.descriptor.kind = "simulation";
  req.descriptor.backend_profile = "default";
  req.project_id = project_id;
  return req;
}

// The first envelope on the bus of resource type robot_runtime_instance
// (at most 10 s).
std::optional<event::Envelope> NextRuntimeEnvelope(const event::Receiver& rx) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  std::optional<event::Envelope> found;
  while (!found) {
    auto item = rx.Receive(ctx);
    if (!item) break;
    const auto* envelope = item->As<event::Envelope>();
    if (envelope != nullptr && envelope->resource_type == "robot_runtime_instance") found = *envelope;
  }
  cancel();
  return found;
}

class RobotRuntimeWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVERON_ADMIN_PASSWORD", kPassword, 1);
    fs::create_directories(dir_.path() / "bundles" / "arm");
    std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml") << kManifest;
    cfg_ = config::Default();
    cfg_.Store.SQLitePath = (dir_.path() / "talveron.db").string();
    cfg_.Server.HTTPAddr = "127.0.0.1:0";
    cfg_.Server.WSAddr = "127.0.0.1:0";
    cfg_.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    cfg_.RobotRuntime.Enabled = true;
    cfg_.RobotRuntime.BundlesDir = (dir_.path() / "bundles").string();
    cfg_.RobotRuntime.DataRoot = (dir_.path() / "data").string();
    cfg_.RobotRuntime.PortFirst = 0;
    cfg_.RobotRuntime.PortLast = 0;
  }
  void TearDown() override {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    app_.reset();
  }

  core::Result<std::unique_ptr<App>> Wire(std::shared_ptr<robotruntime::InstanceLauncher> launcher) {
    WireOptions options;
    options.io = {.io_threads = 2, .worker_threads = 2};
    return WireWithOptions(cfg_, logger_, std::move(options), std::move(launcher));
  }

  void Run() {
    auto wired = Wire(launcher_);
    ASSERT_TRUE(wired) << wired.error().Message();
    app_ = std::move(*wired);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    std::promise<void> started;
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { (void)app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    server::http::TestClient http(app_->HTTPAddr());
    auto login =
        http.Post("/api/v1/auth/login", std::string(R"({"username":"admin","password":")") + kPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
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

  store::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::Info, capture_);
  std::shared_ptr<robotruntime::FakeLauncher> launcher_ = std::make_shared<robotruntime::FakeLauncher>();
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  std::string token_;
};

TEST_F(RobotRuntimeWiringTest, MadeOnlyWhenEnabled) {
  cfg_.RobotRuntime.Enabled = false;
  cfg_.RobotRuntime.BundlesDir = (dir_.path() / "missing").string();
  auto disabled = Wire(nullptr);
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ((*disabled)->RobotRuntime(), nullptr);
  disabled->reset();

  cfg_.RobotRuntime.Enabled = true;
  cfg_.RobotRuntime.BundlesDir = (dir_.path() / "bundles").string();
  auto enabled = Wire(launcher_);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  ASSERT_NE((*enabled)->RobotRuntime(), nullptr);
  EXPECT_EQ((*enabled)->RobotRuntime()->PortFirst(), 18100);
  EXPECT_EQ((*enabled)->RobotRuntime()->PortLast(), 18199);
}

TEST_F(RobotRuntimeWiringTest, FailuresStopTheWiring) {
  const std::string bundles = (dir_.path() / "bundles").string();
  std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml")
      << "kind: RobotRuntimeBundle\nmetadata: {name: a, version: '1'}\nspec: {robot: {model: m}}\n";
  auto empty = Wire(launcher_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "装配受管 Robot Runtime 失败: 没有匹配的 Robot Runtime Bundle: " + bundles);

  std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml") << kManifest;
  auto no_launcher = Wire(nullptr);
  ASSERT_FALSE(no_launcher);
  EXPECT_EQ(no_launcher.error().Message(),
            "装配受管 Robot Runtime 失败: Robot Runtime Orchestrator 缺少 Catalog、Store、PortLeaser 或 Launcher");

  cfg_.RobotRuntime.DataRoot = "  ";
  auto no_root = Wire(launcher_);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().Message(), "装配受管 Robot Runtime 失败: Robot Runtime data root 必填");
}

TEST_F(RobotRuntimeWiringTest, InstanceChangesReachTheDeviceStreamAndTheProjectStream) {
  Run();
  event::Receiver bus = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  asio::io_context ioc;
  websocket::stream<tcp::socket> devices{ioc};
  devices.next_layer().connect(Endpoint(app_->WSAddr()));
  devices.handshake(app_->WSAddr(), "/ws/devices?token=" + token_);
  devices.write(
      asio::buffer(R"({"type":"sync","after_sequence":)" + std::to_string(app_->Robots().DeviceSequence()) + "}"));
  ASSERT_TRUE(AwaitSubscribers(1));
  auto read = [&devices] {
    beast::flat_buffer buffer;
    devices.read(buffer);
    auto parsed = core::Parse(beast::buffers_to_string(buffer.data()));
    return parsed ? *parsed : core::Json();
  };

  // An instance of no project: device events only.
  auto started = app_->RobotRuntime()->Start(core::Context::Background(), Request("r1", ""));
  ASSERT_TRUE(started.ok()) << started.error->Message();
  const std::string id = "robot-scene-1-r1";
  auto starting = read();
  EXPECT_EQ(starting["type"], "robot.runtime.starting");
  EXPECT_EQ(starting["resource_type"], "robot_runtime_instance");
  EXPECT_EQ(starting["resource_id"], id);
  EXPECT_EQ(starting["resource_revision"], 1);
  EXPECT_EQ(starting["payload"]["robot_id"], "r1");
  EXPECT_EQ(starting["payload"]["runtime_instance"]["status"], "starting");
  auto ready = read();
  EXPECT_EQ(ready["type"], "robot.runtime.ready");
  EXPECT_EQ(ready["resource_revision"], 3);
  EXPECT_EQ(ready["payload"]["runtime_instance"]["ability_framework_port"], 18100);
  EXPECT_EQ(ready["payload"]["runtime_instance"]["ability_framework_endpoint"], "http://127.0.0.1:18100");

  // The stored row, its port lease and its data folder.
  store::RuntimeInstances rows(app_->Store());
  auto row = rows.GetRuntimeInstance(core::Context::Background(), id);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->status, robotruntime::StateReady);
  EXPECT_EQ(row->revision, 3);
  EXPECT_EQ(row->ability_framework_port, 18100);
  const fs::path data = dir_.path() / "data" / "robots" / "r1" / id;
  EXPECT_EQ(row->data_directory, data.string());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(*rows.AcquireAbilityFrameworkPort(core::Context::Background(), id, 18100, 18199), 18100);

  // The robot is taken; the device view shows its instance.
  auto again = app_->RobotRuntime()->Start(core::Context::Background(), Request("r1", ""));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->Message(), "Robot 已有活动 Runtime Instance: " + id);
  auto device = app_->Robots().Device("r1");
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_EQ((*device)["status"], "ready");

  // An instance of a project: the project stream gets its events too, and
  // they are the first of their kind on the bus.
  auto project = app_->RobotRuntime()->Start(core::Context::Background(), Request("r2", "proj-1"));
  ASSERT_TRUE(project.ok()) << project.error->Message();
  EXPECT_EQ(read()["resource_id"], "robot-scene-1-r2");
  EXPECT_EQ(read()["type"], "robot.runtime.ready");
  auto envelope = NextRuntimeEnvelope(bus);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->type, "robot.runtime.starting");
  EXPECT_EQ(envelope->project_id, "proj-1");
  EXPECT_EQ(envelope->resource_id, "robot-scene-1-r2");
  EXPECT_EQ(envelope->revision, 1);
  EXPECT_EQ(envelope->channel, "dialogue");
  ASSERT_TRUE(envelope->payload);
  EXPECT_EQ((*envelope->payload)["robot_id"], "r2");
  auto second = NextRuntimeEnvelope(bus);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "robot.runtime.ready");
  EXPECT_EQ(second->revision, 3);
  app_->EventBus().Unsubscribe(bus);

  // A stop without evidence leaves the port leased.
  launcher_->SetStopResult(robotruntime::StopEvidence{false, core::Json::object()});
  auto stopped = app_->RobotRuntime()->Stop(core::Context::Background(), id, "scene stopped");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error->Message(), "robot_instance 未取得停止证据: map[]");
  EXPECT_EQ(read()["type"], "robot.runtime.stopping");
  auto interrupted = read();
  EXPECT_EQ(interrupted["type"], "robot.runtime.interrupted");
  EXPECT_EQ(interrupted["payload"]["runtime_instance"]["failure_reason"], "robot_instance: 未取得停止证据");
}

}  // namespace
}  // namespace talveron::bootstrap::robot_runtime_wiring_test
