// The managed robots of simulated scenes in the wired server: the server's
// own launcher runs the fake talveron-robot-instance of a bundle, whose
// supervisor runs pilot-sim against the server's /ws/pilot; scenes come
// from the fake simulation runtime.
#include "internal/bootstrap/managed_scene_robots.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/simulation_wiring.h"
#include "internal/robot/service.h"
#include "internal/robotruntime/bundle_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/project_simulation.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/state.h"
#include "testing/serverproc/ports_testing.h"

namespace talveron::bootstrap::managed_scene_robots_test {
namespace {

namespace fs = std::filesystem;
namespace simtest = simulation::testing;
using robotruntime::VirtualRobotDescriptor;

// SetUp hands this to the server through TALVERON_ADMIN_PASSWORD and RunWithRuntime logs in with
// it, so both must use the same constant.
constexpr const char* kPassword = "managed-scene-robots-secret";
// Has no deadline of its own. Start derives a limited context from it, while the direct store,
// hold and stop calls use it as it is.
const core::Context kCtx = core::Context::Background();

TEST(SafeRuntimeID, KeepsLettersDigitsDashesAndUnderscores) {
  // Replacement comes before trimming: "场景7" turns into "--7" and then "7", and "  scene-1  " into
  // "--scene-1--" and then "scene-1". Dashes inside stay, so "a//b" gives "a--b". The last three
  // inputs leave nothing at all, which is why "%%" serves further down as a robot id that must be
  // refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scene 7/a", "scene-7-a"},
      {"  scene-1  ", "scene-1"},
      {"--a__b--", "a__b"},
      {"a//b", "a--b"},
      {"场景7", "7"},
      {"场景", ""},
      {"%%", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeRuntimeID(in), want) << in;
  EXPECT_EQ(ManagedSceneInstanceID("scene 7/a", "arm_1"), "robot-scene-7-a-arm_1");
  EXPECT_EQ(ManagedScenePilotID("arm_1"), "pilot-arm_1");
}

#ifdef FAKE_ROBOT_INSTANCE_BIN

// Model, backend and profile repeat what SetUp writes into the bundle manifest and what the fake
// runtime reports in RunWithRuntime; change the three places together. The scene instance id is
// left unset here because Start fills it in.
VirtualRobotDescriptor Descriptor(const std::string& robot_id) {
  VirtualRobotDescriptor d;
  d.robot_id = robot_id;
  d.model = "arm-7";
  d.backend = "mujoco";
  d.kind = "simulation";
  d.backend_profile = "default";
  d.endpoint = "http://127.0.0.1:9100";
  d.urdf_path = "models/arm.urdf";
  // Filled by position, so the values depend on the order of the tool's fields: reference, side,
  // kind, frame, joint, then travel 0.08, normal force 20 and maximum force 40, as named in the
  // JSON of RunWithRuntime.
  d.tools.push_back({"gripper-1", "left", "gripper", "tool0", "j7", 0.08, 20, 40});
  return d;
}

simulation::SceneInstance Scene(const std::string& id) {
  simulation::SceneInstance scene;
  scene.instance_id = id;
  return scene;
}

// SetUp only prepares files and configuration; a test then calls Run or RunWithRuntime once to
// bring the server up. Tests judge the outcome from outside the lifecycle: Row reads the stored
// record, Calls what the launched program was asked to do, capture_ the log, and Supervisors the
// processes still noted on disk.
class ManagedSceneRobotsTest : public ::testing::Test {
 protected:
  // No server is wired here, so a test can still change cfg_ before it calls Run, as the disabled
  // case does.
  void SetUp() override {
    ::setenv("TALVERON_ADMIN_PASSWORD", kPassword, 1);
    bundle_ = dir_.path() / "bundles" / "arm";
    fs::create_directories(bundle_ / "bin");
    std::ofstream(bundle_ / "bundle.yaml")
        << robotruntime::BundleManifest("arm", "1.0.0", "arm-7", "\n      - backend: mujoco\n        profile: default");
    // The fake takes the name talveron-robot-instance inside the bundle. Its control folder is
    // made beside bin, and Calls later reads calls.jsonl from there.
    fs::create_symlink(FAKE_ROBOT_INSTANCE_BIN, bundle_ / "bin" / "talveron-robot-instance");
    control_ = bundle_ / "fake-control";
    fs::create_directories(control_);
    // Three steps, one per line: connect, register, then stay connected. The two raw strings of
    // the register step form a single line, as no newline stands between them. The last step keeps
    // the pilot online after it has reported itself idle and healthy; a script ending sooner would
    // drop the session the tests rely on.
    std::ofstream(control_ / "pilot.script")
        << "connect\n"
        << R"(register {"pilot_instance_id":"{{pilot_id}}","robot_id":"{{robot_id}}","robot_status":"idle",)"
        << R"("ability_framework_status":"ready","abilities":[{"ability_id":"arm","health":"healthy"}]})"
        << "\nuntil-close\n";
    // Describes a complete stop: one ability asked to stop and one confirmed, matching the single
    // ability "arm" the pilot registers. The tests that expect a stopped record build on this
    // evidence.
    std::ofstream(control_ / "stop_evidence.json")
        << R"({"safe":true,"hold_confirmed":true,"pilot_exited_cleanly":true,)"
        << R"("ability_stop_requested":1,"ability_stop_confirmed":1})";

    cfg_ = config::Default();
    cfg_.Store.SQLitePath = (dir_.path() / "talveron.db").string();
    // Port 0 lets the system choose, so the client in RunWithRuntime takes the real address from
    // the running app. The WebSocket address is filled in by Run.
    cfg_.Server.HTTPAddr = "127.0.0.1:0";
    cfg_.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    cfg_.RobotRuntime.Enabled = true;
    cfg_.RobotRuntime.BundlesDir = (dir_.path() / "bundles").string();
    cfg_.RobotRuntime.DataRoot = (dir_.path() / "data").string();
    cfg_.RobotRuntime.ServerHTTP = "http://127.0.0.1:8080";
  }

  // The thread uses app_, so it is cancelled and joined before app_ is destroyed. It is not
  // joinable when a test never got as far as starting it or has joined it itself, as the interrupt
  // test does; cancel_ is set before the thread is created, so it is valid whenever the join is
  // due.
  void TearDown() override {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    app_.reset();
    // Whatever a test left running goes with its group.
    for (const auto& pid : Supervisors()) ::kill(-pid, SIGKILL);
  }

  // Wires and runs the server with its own launcher. The documents name the
  // WebSocket address, so its port is chosen first: a bound, non-listening
  // socket keeps it from other automatic choices until the server binds it.
  void Run() {
    auto holder = serverproc::FreePort();
    ASSERT_TRUE(holder) << holder.error().Message();
    const std::string ws_addr = "127.0.0.1:" + std::to_string(holder->port());
    cfg_.Server.WSAddr = ws_addr;
    cfg_.RobotRuntime.ServerWS = "ws://" + ws_addr + "/ws/pilot";

    WireOptions options;
    options.io = {.io_threads = 2, .worker_threads = 2};
    // A start waits for its pilot, not for the pause between two checks.
    options.managed_readiness_tick = std::chrono::milliseconds(20);
    auto wired = WireWithOptions(cfg_, logger_, std::move(options), nullptr);
    ASSERT_TRUE(wired) << wired.error().Message();
    app_ = std::move(*wired);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    std::promise<void> started;
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { run_result_ = app_->Run(ctx, [&started] { started.set_value(); }); });
    // App::Run keeps its thread busy until the server ends, so this callback is what tells the
    // test that the server has started. The port holder is released only after it.
    ready.wait();
    holder->Release();
    // The robot instances are told ws_addr through ServerWS; if the server listened anywhere else,
    // no pilot could reach it.
    ASSERT_EQ(app_->WSAddr(), ws_addr);
  }

  // Only for tests that leave the managed runtime enabled: ManagedRobots() is null when it is off,
  // and this dereferences it.
  ManagedSceneRobotLifecycle& Lifecycle() { return *app_->ManagedRobots(); }

  // Runs the server on a fake simulation runtime whose scenes hold robot
  // arm_1, with a project on it and a signed-in client.
  void RunWithRuntime() {
    // The {id} in the route makes the answer the same for whichever scene is asked about: one
    // robot, arm_1, with the backend, profile and tool of Descriptor.
    auto fake = simtest::FakeRuntime::Start(
        R"({"routes":{"GET /api/v1/scene-instances/{id}/robots":{"body":[{"robot_id":"arm_1","model":"arm-7",)"
        R"("backend":"mujoco","kind":"simulation","coordinate_frame":"world","sdk_package":"",)"
        R"("backend_profile":"default","endpoint":"http://127.0.0.1:9100","urdf_path":"models/arm.urdf","joint_names":["j1"],"end_effectors":[],"grippers":[],)"
        R"("tools":[{"tool_ref":"gripper-1","side":"left","kind":"gripper","frame":"tool0","joint":"j7",)"
        R"("travel_m":0.08,"normal_force_n":20,"maximum_force_n":40}],)"
        R"("capabilities":{"commands":[],"sensors":[],"frames":["world"]}}]}}})");
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // The manifest and RuntimesDir must be in place before Run, which wires the server from cfg_.
    runtimes_.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", fake_->endpoint()));
    cfg_.Simulation.RuntimesDir = runtimes_.path().string();
    Run();
    // Can only be made after Run, because the HTTP port is not known earlier.
    http_ = std::make_unique<server::http::TestClient>(app_->HTTPAddr());
    auto login =
        http_->Post("/api/v1/auth/login", std::string(R"({"username":"admin","password":")") + kPassword + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
    auto created = http_->Post("/api/v1/projects", R"({"name":"仿真","runtime_profile_id":"native-mujoco"})", token_);
    ASSERT_EQ(created.status, 201) << created.body;
    project_ = (*core::Parse(created.body))["project"]["id"];
    // Written straight to the store under the profile id the project was created with, before any
    // scene is started.
    ASSERT_TRUE(
        store::ProjectSimulation(app_->Store()).RememberProjectRuntimePreference(project_, "native-mujoco", ""));
  }

  // Starts a catalog scene of the project (the start whose robots follow
  // it); its instance id.
  std::string StartSceneOverHTTP() {
    const std::string sim = "/api/v1/projects/" + project_ + "/simulation";
    auto added = http_->Post(sim + "/project-scenes",
                             R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})", token_);
    // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded here
    // and the function returns an empty id, which the callers then assert against.
    EXPECT_EQ(added.status, 201) << added.body;
    auto scene = core::Parse(added.body);
    if (added.status != 201 || !scene) return "";
    const std::string project_scene = (*scene)["project_scene"]["project_scene_id"];
    // The reply can arrive before the scene's robots are up, since they start in the background.
    // Callers wait with WaitBackgroundTasks before looking at instances or calls.
    auto started =
        http_->Post(sim + "/project-scenes/" + project_scene + "/instances", R"({"request_id":"r1"})", token_);
    EXPECT_EQ(started.status, 201) << started.body;
    auto body = core::Parse(started.body);
    if (started.status != 201 || !body) return "";
    return (*body)["instance"]["instance_id"];
  }

  // Starts the scene's robots within 60 s: a start that waited for a pilot
  // that cannot log in would take 300 s.
  core::Status Start(const std::string& scene, const std::vector<VirtualRobotDescriptor>& robots,
                     const std::string& project = "proj-1") {
    auto [ctx, cancel] = core::Context::WithTimeout(kCtx, std::chrono::seconds(60));
    // As the scene service hands them over.
    std::vector<VirtualRobotDescriptor> descriptors = robots;
    for (auto& d : descriptors) d.scene_instance_id = scene;
    auto done = Lifecycle().StartSceneRobots(ctx, project, Scene(scene), descriptors);
    cancel();
    return done;
  }

  // A missing record fails the test without ending it and yields a default instance, so the
  // caller's comparisons still run. The message, and with it row.error(), is evaluated only when
  // the expectation fails.
  robotruntime::RuntimeInstance Row(const std::string& id) {
    auto row = store::RuntimeInstances(app_->Store()).GetRuntimeInstance(kCtx, id);
    EXPECT_TRUE(row) << id << ": " << row.error().Message();
    return row ? *row : robotruntime::RuntimeInstance{};
  }

  // For example, arm_1 in scene-a lives in data/robots/arm_1/robot-scene-a-arm_1 under the
  // temporary folder. Supervisors walks the same two levels.
  fs::path Data(const std::string& robot, const std::string& id) const {
    return dir_.path() / "data" / "robots" / robot / id;
  }

  // The fake program's calls, as "<command> <folder>".
  std::vector<std::string> Calls() const {
    // Each line of the log is one launch. An argv of render, --output, /x/robot-scene-a-arm_1
    // becomes "render robot-scene-a-arm_1". Without a log file the list is empty, and a line that
    // does not parse is skipped.
    std::vector<std::string> calls;
    std::ifstream in(control_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = core::Parse(line);
      if (!call) continue;
      const auto& argv = (*call)["argv"];
      const std::string command = argv[0];
      std::string folder;
      // Stops one short of the end, as a flag in last place has no value after it.
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--output" || argv[i] == "--instance") folder = argv[i + 1];
      }
      calls.push_back(command + " " + fs::path(folder).filename().string());
    }
    return calls;
  }

  std::vector<int> Supervisors() const {
    std::vector<int> pids;
    std::error_code ec;
    // No robot folder exists until an instance has been rendered, and then there is nothing to
    // report. The error code keeps the file system calls from throwing during TearDown.
    if (!fs::exists(dir_.path() / "data" / "robots", ec)) return pids;
    for (const auto& robot : fs::directory_iterator(dir_.path() / "data" / "robots", ec)) {
      for (const auto& instance : fs::directory_iterator(robot.path(), ec)) {
        auto state = robotinstance::ReadState(instance.path().string());
        // The pid must be above zero because TearDown negates it to signal a whole process group:
        // with 0, kill would hit the group of the test itself.
        if (state && state->supervisor_pid > 0) pids.push_back(state->supervisor_pid);
      }
    }
    return pids;
  }

  std::unique_ptr<simtest::FakeRuntime> fake_;
  simtest::TempDir runtimes_;
  std::unique_ptr<server::http::TestClient> http_;
  std::string token_;
  std::string project_;
  store::TempDir dir_;
  fs::path bundle_;
  fs::path control_;
  config::Config cfg_;
  // Shared with logger_, whose initializer needs it, so it has to be declared first. Tests search
  // it for the records the server logs.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  // Written by the runner thread without a lock; read it only after runner_ has been joined.
  core::Status run_result_ = core::Ok();
};

TEST_F(ManagedSceneRobotsTest, StartsEachRobotOnceAndLeavesARunningInstanceAlone) {
  Run();
  // Three entries but one launch: the second arm_1 is a duplicate, and "%%" leaves nothing usable
  // for an id. The refusal makes the whole call fail with that robot's line alone, while arm_1
  // still starts.
  auto started = Start("scene 7/a", {Descriptor("arm_1"), Descriptor("arm_1"), Descriptor("%%")});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "%%: Robot ID 无法用作实例标识");

  const std::string id = "robot-scene-7-a-arm_1";
  auto row = Row(id);
  EXPECT_EQ(row.status, robotruntime::kStateReady);
  EXPECT_EQ(row.pilot_instance_id, "pilot-arm_1");
  EXPECT_EQ(row.scene_instance_id, "scene 7/a");
  EXPECT_EQ(row.project_id, "proj-1");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"render " + id, "run " + id}));

  // Ready for this scene: nothing starts again.
  EXPECT_TRUE(Start("scene 7/a", {Descriptor("arm_1")}));
  EXPECT_EQ(Calls().size(), 2u);
  // Together with the unchanged call count, the same revision shows that the running instance was
  // neither launched again nor recorded anew.
  EXPECT_EQ(Row(id).revision, row.revision);
  // Nothing to start is done at once.
  EXPECT_TRUE(Start("scene 7/a", {}));
}

// The pilot of a robot is the same in every scene, and each render gives it
// a new credential: the instance of scene A, rendered before scene B's,
// renders again rather than running with a credential that no longer logs
// in.
TEST_F(ManagedSceneRobotsTest, ARobotMovesBetweenScenesAndBack) {
  Run();
  const std::string a = "robot-scene-a-arm_1";
  const std::string b = "robot-scene-b-arm_1";
  ASSERT_TRUE(Start("scene-a", {Descriptor("arm_1")}));
  EXPECT_EQ(Row(a).status, robotruntime::kStateReady);

  auto to_b = Start("scene-b", {Descriptor("arm_1")});
  ASSERT_TRUE(to_b) << to_b.error().Message();
  EXPECT_EQ(Row(a).status, robotruntime::kStateStopped);
  EXPECT_EQ(Row(b).status, robotruntime::kStateReady);

  auto back = Start("scene-a", {Descriptor("arm_1")});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Row(b).status, robotruntime::kStateStopped);
  EXPECT_EQ(Row(a).status, robotruntime::kStateReady);
  // Each move stops the old scene's instance before the new one is rendered, since both would run
  // as pilot-arm_1. The third render belongs to scene A again, although its folder already
  // existed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"render " + a, "run " + a, "stop " + a, "render " + b, "run " + b,
                                               "stop " + b, "render " + a, "run " + a}));
  auto rerender = capture_->Records("受管 Robot 实例需要重新渲染");
  // Exactly one: the first renders of A and B find no earlier folder, so only the return to A
  // counts as rendering again.
  ASSERT_EQ(rerender.size(), 1u);
  EXPECT_EQ(rerender[0]["instance_id"], a);
  EXPECT_EQ(rerender[0]["reason"], "Pilot credential 已失效");
  // The stale folder is gone once the new one is rendered.
  EXPECT_FALSE(fs::exists(Data("arm_1", "." + a + ".replaced")));
  EXPECT_TRUE(fs::exists(Data("arm_1", a) / "run" / "state.json"));
}

TEST_F(ManagedSceneRobotsTest, ARobotOfAnotherRuntimeFailsAloneWhileTheOthersStart) {
  Run();
  // Saved directly as a record, with no process behind it. Its backend is isaac and it belongs to
  // another scene, so arm_2 counts as held by something the lifecycle does not manage and may not
  // take over.
  robotruntime::RuntimeInstance other;
  other.instance_id = "isaac-arm_2";
  other.pilot_instance_id = "pilot-x";
  other.robot_id = "arm_2";
  other.scene_instance_id = "elsewhere";
  other.backend = "isaac";
  other.status = robotruntime::kStateReady;
  other.revision = 1;
  other.created_at = other.updated_at = core::SystemClock().Now();
  ASSERT_TRUE(store::RuntimeInstances(app_->Store()).SaveRuntimeInstance(kCtx, other));

  auto started = Start("scene-1", {Descriptor("arm_1"), Descriptor("arm_2")});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "arm_2: Robot 已被非受管仿真实例 isaac-arm_2 占用");
  // The failure of arm_2 neither holds back arm_1 nor touches the record of the instance that
  // holds arm_2.
  EXPECT_EQ(Row("robot-scene-1-arm_1").status, robotruntime::kStateReady);
  EXPECT_EQ(Row("isaac-arm_2").status, robotruntime::kStateReady);
}

TEST_F(ManagedSceneRobotsTest, AResetNeedsTheLivePilotAndAStopGoesOnWithoutIt) {
  Run();
  const std::string id = "robot-scene-r-arm_1";
  ASSERT_TRUE(Start("scene-r", {Descriptor("arm_1")}));

  // The robot was busy with an execution when its pilot went away.
  auto state = robotinstance::ReadState(Data("arm_1", id).string());
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_GT(state->pilot_pid, 0);
  // Kills the pilot alone, not its supervisor, so the scene still has an instance to hold and to
  // stop.
  ASSERT_EQ(::kill(state->pilot_pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The session ends before its offline record is written: wait for the
  // record too, or it could overwrite the execution noted below.
  store::RobotPilots stored_pilots(app_->Store());
  auto recorded_offline = [&] {
    auto row = stored_pilots.GetRobotPilot("pilot-arm_1");
    return row && row->status == "offline";
  };
  // Leaves the loop quietly after 20 seconds; the two assertions after it then show which
  // condition was not met.
  while ((app_->Robots().IsOnline("pilot-arm_1") || !recorded_offline()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(app_->Robots().IsOnline("pilot-arm_1"));
  ASSERT_TRUE(recorded_offline());
  store::RobotExecution exec;
  exec.id = "rex-1";
  exec.project_id = "proj-1";
  exec.robot_id = "arm_1";
  exec.pilot_instance_id = "pilot-arm_1";
  exec.skill_name = "grasp";
  exec.skill_version = "1.0.0";
  exec.request_key = "req-1";
  exec.status = "running";
  exec.revision = 1;
  exec.created_at = exec.updated_at = core::SystemClock().Now();
  store::RobotExecutions executions(app_->Store());
  ASSERT_TRUE(executions.SaveRobotExecution(exec));
  store::RobotPilots pilots(app_->Store());
  // Read again after the offline record was written, so that saving it back changes only the
  // execution. Both halves are needed: a running execution rex-1, and the pilot's record naming it
  // as current.
  auto pilot = pilots.GetRobotPilot("pilot-arm_1");
  ASSERT_TRUE(pilot) << pilot.error().Message();
  pilot->current_execution_id = "rex-1";
  ASSERT_TRUE(pilots.SaveRobotPilot(*pilot));

  auto reset = Lifecycle().HoldSceneRobots(kCtx, "proj-1", "scene-r", "scene_reset");
  ASSERT_FALSE(reset);
  // A reset wants to keep the instance, which takes an online pilot. The same hold with
  // "scene_stop" passes below, as the instance is about to end anyway.
  EXPECT_EQ(reset.error().Message(), "arm_1: Pilot 不在线，无法在 reset 后保留实例");

  EXPECT_TRUE(Lifecycle().HoldSceneRobots(kCtx, "proj-1", "scene-r", "scene_stop"));
  auto stopped = Lifecycle().StopSceneRobots(kCtx, "proj-1", "scene-r", "scene_stop");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(Calls().back(), "stop " + id);
  EXPECT_EQ(Row(id).status, robotruntime::kStateStopped);
  auto closed = executions.GetRobotExecution("rex-1");
  ASSERT_TRUE(closed) << closed.error().Message();
  // Nothing in the test closes rex-1 itself: the stop found it through the pilot's record and
  // moved it from running to stopped.
  EXPECT_EQ(closed->status, "stopped");
  // Nothing of the scene is left to stop.
  EXPECT_TRUE(Lifecycle().StopSceneRobots(kCtx, "proj-1", "scene-r", "scene_stop"));
  EXPECT_EQ(Calls().back(), "stop " + id);
}

TEST_F(ManagedSceneRobotsTest, AnInterruptEndsTheLiveInstancesFirst) {
  Run();
  const std::string id = "robot-scene-s-arm_1";
  ASSERT_TRUE(Start("scene-s", {Descriptor("arm_1")}));
  // Sent to the test's own process, so it relies on the running server to handle the signal; the
  // default action would end the test program.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Waits for the server to end by itself, without cancel_. Only then may run_result_ be read, and
  // TearDown finds nothing left to join.
  runner_.join();
  EXPECT_TRUE(run_result_) << run_result_.error().Message();

  const std::vector<std::string> lines = capture_->Lines();
  auto index = [&lines](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  auto stops = capture_->Records("停止受管 Robot 实例");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["instance_id"], id);
  EXPECT_EQ(stops[0]["reason"], "talveron-server shutdown");
  // A missing text gives -1. Without an exit line the comparison fails, and the stop line is
  // already known to exist from the single record above. The escaped quotes match the whole
  // message, not a longer one containing it.
  EXPECT_LT(index("停止受管 Robot 实例"), index("\"服务已退出\""));
  EXPECT_EQ(index("优雅退出失败"), -1);
  EXPECT_EQ(Calls().back(), "stop " + id);
  EXPECT_TRUE(Supervisors().empty());
}

// The road through the scene service: a scene started over HTTP starts its
// robot's instance in the background, and its stop holds and stops it.
TEST_F(ManagedSceneRobotsTest, AScenesRobotStartsAndStopsWithTheScene) {
  RunWithRuntime();
  const std::string scene = StartSceneOverHTTP();
  ASSERT_FALSE(scene.empty());
  ASSERT_TRUE(app_->Simulation().Scenes().WaitBackgroundTasks(std::chrono::seconds(60)));
  // The scene id comes from the running server, so the expected instance id is derived from it
  // instead of being written out.
  const std::string id = ManagedSceneInstanceID(scene, "arm_1");
  auto row = Row(id);
  EXPECT_EQ(row.status, robotruntime::kStateReady);
  EXPECT_EQ(row.project_id, project_);
  EXPECT_EQ(row.scene_instance_id, scene);

  auto stopped = http_->Post("/api/v1/projects/" + project_ + "/simulation/instances/" + scene + "/stop", "{}", token_);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // Read without waiting: the reply to the stop request comes after the robot's instance has
  // stopped, unlike the start.
  EXPECT_EQ(Row(id).status, robotruntime::kStateStopped);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"render " + id, "run " + id, "stop " + id}));
}

// With the managed runtime off, a scene holding robots starts without
// any: no launcher runs and no instance is recorded.
TEST_F(ManagedSceneRobotsTest, ScenesStartWithoutManagedRobotsWhenDisabled) {
  // Has to precede RunWithRuntime, which wires the server from cfg_.
  cfg_.RobotRuntime.Enabled = false;
  RunWithRuntime();
  EXPECT_EQ(app_->ManagedRobots(), nullptr);
  ASSERT_FALSE(StartSceneOverHTTP().empty());
  // Lets background work finish first; otherwise the checks below could pass merely because a
  // start had not happened yet.
  ASSERT_TRUE(app_->Simulation().Scenes().WaitBackgroundTasks(std::chrono::seconds(20)));

  auto rows = store::RuntimeInstances(app_->Store()).ListRuntimeInstances(kCtx);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(fs::exists(control_ / "calls.jsonl"));
}

#endif

}  // namespace
}  // namespace talveron::bootstrap::managed_scene_robots_test
