// The managed robot runtime in the wired server: made only when enabled,
// failing the start when it cannot be made, and its instance changes
// reaching /ws/devices (and the project event stream for a project's
// instance) through the robot service.
#include "internal/bootstrap/robot_runtime_wiring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "internal/store/enrollments.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/state.h"
#include "testing/serverproc/ports_testing.h"

namespace talveron::bootstrap::robot_runtime_wiring_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "robot-runtime-wired-secret";
// The model arm-7, backend mujoco and profile default recur in Request(); the two must stay in
// step for the bundle to match.
const std::string kManifest =
    robotruntime::BundleManifest("arm", "1.0.0", "arm-7", "\n      - backend: mujoco\n        profile: default");

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// The ids follow from the robot: "r1" gives the instance robot-scene-1-r1 and the pilot pilot-r1,
// always in scene-1. An empty project_id makes an instance of no project.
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
  // One deadline covers the whole search, so other traffic on the bus cannot extend it.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  std::optional<event::Envelope> found;
  while (!found) {
    auto item = rx.Receive(ctx);
    if (!item) break;
    // Items that are no envelope, or an envelope of another resource type, are consumed and
    // skipped; a later call goes on from there.
    const auto* envelope = item->As<event::Envelope>();
    if (envelope != nullptr && envelope->resource_type == "robot_runtime_instance") found = *envelope;
  }
  cancel();
  return found;
}

// Each test gets its own folder with one bundle, a database and a data root. Tests change cfg_
// first and then call Wire() for an app that is only built, or Run() for one that serves on its
// own thread with an admin logged in.
class RobotRuntimeWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVERON_ADMIN_PASSWORD", kPassword, 1);
    fs::create_directories(dir_.path() / "bundles" / "arm");
    std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml") << kManifest;
    cfg_ = config::Default();
    cfg_.Store.SQLitePath = (dir_.path() / "talveron.db").string();
    // Port 0 lets the system choose, so tests ask the running app for HTTPAddr() and WSAddr()
    // instead of reading cfg_.
    cfg_.Server.HTTPAddr = "127.0.0.1:0";
    cfg_.Server.WSAddr = "127.0.0.1:0";
    cfg_.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    cfg_.RobotRuntime.Enabled = true;
    cfg_.RobotRuntime.BundlesDir = (dir_.path() / "bundles").string();
    cfg_.RobotRuntime.DataRoot = (dir_.path() / "data").string();
    // Zero at both ends leaves the range to the defaults, which the tests expect to be 18100 to
    // 18199.
    cfg_.RobotRuntime.PortFirst = 0;
    cfg_.RobotRuntime.PortLast = 0;
  }
  // The thread runs inside app_, so it is cancelled and joined before the app is destroyed. Tests
  // that only wire have no thread and an empty cancel_, which the joinable check skips.
  void TearDown() override {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    app_.reset();
  }

  // A null launcher makes the server use its own when the runtime is enabled.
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
    // The promise is captured by reference, which holds because Run() waits below until the
    // callback has set it. The context is copied, as the thread needs it after Run() has returned.
    runner_ = std::thread([this, ctx, &started] { (void)app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    server::http::TestClient http(app_->HTTPAddr());
    auto login =
        http.Post("/api/v1/auth/login", std::string(R"({"username":"admin","password":")") + kPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    // Kept for the query of /ws/devices.
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
  }

  // Waits (at most 10 s) until the robot service has n device subscribers.
  bool AwaitSubscribers(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls, and is satisfied by more than n subscribers too.
    while (app_->Robots().DeviceSubscribers() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declared first and so destroyed last: the folder outlasts everything that has files in it.
  // capture_ must likewise stay ahead of logger_, whose initializer uses it.
  store::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::shared_ptr<robotruntime::FakeLauncher> launcher_ = std::make_shared<robotruntime::FakeLauncher>();
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  std::string token_;
};

TEST_F(RobotRuntimeWiringTest, MadeOnlyWhenEnabled) {
  cfg_.RobotRuntime.Enabled = false;
  // A folder that does not exist shows that a disabled runtime does not even load its catalog;
  // otherwise this wiring would fail.
  cfg_.RobotRuntime.BundlesDir = (dir_.path() / "missing").string();
  auto disabled = Wire(nullptr);
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ((*disabled)->RobotRuntime(), nullptr);
  // The first app is gone before the second one is wired on the same database file.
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
  // Replaces the good manifest with one that names a model but no backend. The folder then offers
  // no usable bundle, and that must fail the wiring rather than leave an empty catalog.
  std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml")
      << "kind: RobotRuntimeBundle\nmetadata: {name: a, version: '1'}\nspec: {robot: {model: m}}\n";
  auto empty = Wire(launcher_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "装配受管 Robot Runtime 失败: 没有匹配的 Robot Runtime Bundle: " + bundles);

  std::ofstream(dir_.path() / "bundles" / "arm" / "bundle.yaml") << kManifest;
  // Without a launcher of its own choosing the server runs its own.
  auto own_launcher = Wire(nullptr);
  ASSERT_TRUE(own_launcher) << own_launcher.error().Message();
  ASSERT_NE((*own_launcher)->RobotRuntime(), nullptr);
  own_launcher->reset();

  // Blanks instead of an empty string: a data root of nothing but spaces counts as missing.
  cfg_.RobotRuntime.DataRoot = "  ";
  auto no_root = Wire(launcher_);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().Message(), "装配受管 Robot Runtime 失败: Robot Runtime data root 必填");
}

TEST_F(RobotRuntimeWiringTest, InstanceChangesReachTheDeviceStreamAndTheProjectStream) {
  Run();
  // Subscribed before the first instance starts, so that an envelope published for the instance
  // without a project would be found below as well.
  event::Receiver bus = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  asio::io_context ioc;
  websocket::stream<tcp::socket> devices{ioc};
  devices.next_layer().connect(Endpoint(app_->WSAddr()));
  devices.handshake(app_->WSAddr(), "/ws/devices?token=" + token_);
  // Syncing from the current sequence asks only for what comes later, so the first message read is
  // the first instance's own.
  devices.write(
      asio::buffer(R"({"type":"sync","after_sequence":)" + std::to_string(app_->Robots().DeviceSequence()) + "}"));
  // Without this wait the instance could start before the server has subscribed the connection,
  // and its first event would not arrive as expected.
  ASSERT_TRUE(AwaitSubscribers(1));
  // Takes exactly one message, so the reads below must follow the order of the events. Text that
  // does not parse becomes null and fails the comparisons.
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
  // Revision 1 was announced as starting and revision 3 is the next message: the change to
  // revision 2 sends none.
  EXPECT_EQ(ready["resource_revision"], 3);
  EXPECT_EQ(ready["payload"]["runtime_instance"]["ability_framework_port"], 18100);
  EXPECT_EQ(ready["payload"]["runtime_instance"]["ability_framework_endpoint"], "http://127.0.0.1:18100");

  // The stored row, its port lease and its data folder.
  store::RuntimeInstances rows(app_->Store());
  auto row = rows.GetRuntimeInstance(core::Context::Background(), id);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->status, robotruntime::kStateReady);
  EXPECT_EQ(row->revision, 3);
  EXPECT_EQ(row->ability_framework_port, 18100);
  const fs::path data = dir_.path() / "data" / "robots" / "r1" / id;
  EXPECT_EQ(row->data_directory, data.string());
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: the owner has full access, the
  // group may read and enter, others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Asking again under the same instance id returns the port it already holds instead of a second
  // one.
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
  // These two reads also clear the second instance's events from the stream, so that the next
  // message belongs to the stop below.
  EXPECT_EQ(read()["resource_id"], "robot-scene-1-r2");
  EXPECT_EQ(read()["type"], "robot.runtime.ready");
  // An envelope of the first instance would come up here first and fail the checks of project and
  // resource id.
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
  // The empty evidence object set above shows up in the message as "map[]".
  EXPECT_EQ(stopped.error->Message(), "robot_instance 未取得停止证据: map[]");
  EXPECT_EQ(read()["type"], "robot.runtime.stopping");
  auto interrupted = read();
  EXPECT_EQ(interrupted["type"], "robot.runtime.interrupted");
  EXPECT_EQ(interrupted["payload"]["runtime_instance"]["failure_reason"], "robot_instance: 未取得停止证据");
}

#ifdef FAKE_ROBOT_INSTANCE_BIN
// The server's own launcher: the fake talveron-robot-instance renders the
// instance and its supervisor runs pilot-sim with the document's credential
// against the server's /ws/pilot; the instance is ready once that pilot
// reports healthy abilities and the desired skill installed, and ends
// "interrupted" when its supervisor is killed.
TEST_F(RobotRuntimeWiringTest, TheServersOwnLauncherRunsAManagedInstance) {
  const fs::path bundle = dir_.path() / "bundles" / "arm";
  fs::create_directories(bundle / "bin");
  // Linked under the name that the launcher runs from the bundle's bin folder.
  fs::create_symlink(FAKE_ROBOT_INSTANCE_BIN, bundle / "bin" / "talveron-robot-instance");
  const fs::path control = bundle / "fake-control";
  fs::create_directories(control);
  std::ofstream(control / "pilot.script")
      << "connect\n"
      << R"(skills [{"name":"grasp","version":"1.2.0","enabled":true,"status":"installed"}])"
      << "\n"
      << R"(register {"pilot_instance_id":"{{pilot_id}}","robot_id":"{{robot_id}}","robot_status":"idle",)"
      << R"("ability_framework_status":"ready","abilities":[{"ability_id":"arm","health":"healthy"}]})"
      << "\nuntil-close\n";
  // Opening a FIFO waits for the other end, so these two files order the test and the fake process
  // without sleeps.
  ASSERT_EQ(::mkfifo((control / "run.gate").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((control / "run.started").c_str(), 0600), 0);

  // The WebSocket port is known before wiring: the documents name it. A
  // bound, non-listening socket keeps it from other automatic choices.
  auto holder = serverproc::FreePort();
  ASSERT_TRUE(holder) << holder.error().Message();
  const std::string ws_addr = "127.0.0.1:" + std::to_string(holder->port());
  cfg_.Server.WSAddr = ws_addr;
  cfg_.RobotRuntime.ServerWS = "ws://" + ws_addr + "/ws/pilot";
  cfg_.RobotRuntime.ServerHTTP = "http://127.0.0.1:8080";
  // With launcher_ null, Run() wires the server's own launcher instead of the fake.
  launcher_.reset();
  Run();
  // Let go only now that the server itself is bound to the port.
  holder->Release();
  ASSERT_EQ(app_->WSAddr(), ws_addr);
  // Stored before the start, because readiness depends on it. Name and version equal those the
  // pilot script reports: grasp 1.2.0.
  ASSERT_TRUE(store::Enrollments(app_->Store())
                  .SaveRobotDesiredSkill({"arm_1", "grasp", "1.2.0", true, core::SystemClock().Now()}));

  auto req = Request("arm_1", "");
  // Request() built the id for scene-1, so the id and the scene are replaced together.
  req.instance_id = "robot-scene-7-a-arm_1";
  req.descriptor.scene_instance_id = "scene-7-a";
  req.descriptor.endpoint = "http://127.0.0.1:9100";
  req.descriptor.urdf_path = "models/arm.urdf";
  req.descriptor.tools.push_back({"gripper-1", "left", "gripper", "tool0", "j7", 0.08, 20, 40});
  // Start() returns only when the instance is ready or has failed, and the pilot connects only
  // after the gate opens below, so it needs a thread of its own. req is captured by reference and
  // stays unchanged until start.get().
  auto start =
      std::async(std::launch::async, [&] { return app_->RobotRuntime()->Start(core::Context::Background(), req); });

  // Waiting for the pilot, then let it connect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The log record is the sign that Start() has reached its wait; opening the gate earlier could
  // let the pilot connect before the waiting state was seen.
  while (capture_->Records("等待受管 Robot 就绪").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto waiting = capture_->Records("等待受管 Robot 就绪");
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting[0]["reason"], "Pilot 尚未上线");
  EXPECT_EQ(waiting[0]["instance_id"], "robot-scene-7-a-arm_1");
  std::ofstream(control / "run.gate") << "1";

  auto started = start.get();
  ASSERT_TRUE(started.ok()) << started.error->Message();
  EXPECT_EQ(started.instance.status, robotruntime::kStateReady);
  EXPECT_EQ(started.instance.ability_framework_endpoint, "http://127.0.0.1:18100");
  EXPECT_EQ(capture_->Records("受管 Robot 已就绪").size(), 1u);
  store::RuntimeInstances rows(app_->Store());
  EXPECT_EQ(rows.GetRuntimeInstance(core::Context::Background(), req.instance_id)->status, robotruntime::kStateReady);

  // The document the pilot's credential came from.
  const fs::path data = dir_.path() / "data" / "robots" / "arm_1" / req.instance_id;
  // The document lies beside the data folder, not in it:
  // robots/arm_1/.instance-configs/robot-scene-7-a-arm_1.yaml. It carries the credential, hence
  // the check below that only its owner can read and write it.
  const fs::path doc = data.parent_path() / ".instance-configs" / (req.instance_id + ".yaml");
  struct stat st{};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream calls_file(control / "calls.jsonl");
  std::vector<core::Json> calls;
  for (std::string line; std::getline(calls_file, line);) calls.push_back(*core::Parse(line));
  // Exactly one render and then one run; run is given only the folder that render wrote.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], core::Json({"render", "--config", doc.string(), "--output", data.string()}));
  EXPECT_EQ(calls[1]["argv"], core::Json({"run", "--instance", data.string()}));

  // Its supervisor killed: the instance is interrupted.
  std::string byte;
  // Only the wait matters, not the text read: the open blocks until the started side writes, and
  // the state is read after that.
  std::getline(std::ifstream(control / "run.started"), byte);
  auto state = robotinstance::ReadState(data.string());
  ASSERT_TRUE(state) << state.error().Message();
  // Guards the kill below: a pid of 0 would signal the test's own process group, and a negative
  // one another group.
  ASSERT_GT(state->supervisor_pid, 0);
  // SIGKILL cannot be caught, so the supervisor has no chance to record its end or to stop its
  // pilot; the server has to notice the exit itself.
  ASSERT_EQ(::kill(state->supervisor_pid, SIGKILL), 0);
  // The row changes on another thread, so it is polled, until at most 40 s after the deadline was
  // first taken.
  while (rows.GetRuntimeInstance(core::Context::Background(), req.instance_id)->status !=
             robotruntime::kStateInterrupted &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20)) {
    std::this_thread::yield();
  }
  auto row = rows.GetRuntimeInstance(core::Context::Background(), req.instance_id);
  EXPECT_EQ(row->status, robotruntime::kStateInterrupted);
  EXPECT_EQ(row->failure_reason, "robot_instance: Robot instance supervisor 已退出: signal: killed");
  auto warned = capture_->Records("受管 Robot instance supervisor 已退出");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["instance_id"], req.instance_id);
  ::kill(-state->supervisor_pid, SIGKILL);  // the pilot it left
}
#endif

}  // namespace
}  // namespace talveron::bootstrap::robot_runtime_wiring_test
