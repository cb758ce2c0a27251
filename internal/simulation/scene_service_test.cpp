#include "internal/simulation/scene_service.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/lifecycle_testing.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/robot_command_check.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"

namespace talveron::simulation {
namespace {
namespace scene_service_test {

using ::testing::HasSubstr;

// A coordinator whose start waits until its context ends.
class BlockingRobots final : public RobotLifecycleCoordinator {
 public:
  // Records the reason and reports success, so a reset that asks the coordinator for the hold can
  // go on to the runtime.
  core::Status HoldSceneRobots(const core::Context&, const std::string&, const std::string&,
                               const std::string& reason) override {
    holds.push_back(reason);
    return core::Ok();
  }
  // The count is written before `started` is set: a test that has seen the flag may then read the
  // plain `started_robots` without a race. Swapping the two lines would break that.
  core::Status StartSceneRobots(const core::Context& ctx, const std::string&, const SceneInstance&,
                                const std::vector<robotruntime::VirtualRobotDescriptor>& robots) override {
    started_robots = robots.size();
    started.store(true);
    ctx.Wait();
    // Reached only after the wait has ended, so the flag proves that the context was ended and the
    // task got past its wait.
    cancelled.store(true);
    return core::Ok();
  }
  core::Status StopSceneRobots(const core::Context&, const std::string&, const std::string&,
                               const std::string& reason) override {
    stops.push_back(reason);
    return core::Ok();
  }
  // Reasons in call order. There is no lock, so read them only after the service call that
  // triggers them has returned.
  std::vector<std::string> holds, stops;
  std::atomic<bool> started{false}, cancelled{false};
  // Not atomic; the store to `started` publishes it to the test's thread.
  size_t started_robots = 0;
};

// One object plays both roles because SceneServiceDeps has a field for the map sink but none for a
// link resolver. It knows a single pair, entity "e1" and source "s1", in generation 2.
class Links final : public SceneSnapshotConsumer, public SceneSourceLinkResolver {
 public:
  // Accepts and drops the snapshot, so a map checkpoint does not fail in the sink.
  core::Status ApplySimulationSnapshot(const core::Context&, const std::string&, const SceneSnapshot&) override {
    return core::Ok();
  }
  core::Result<std::string> ResolveSimulationEntity(const std::string&, int64_t generation,
                                                    const std::string& entity_id) override {
    // The generation is checked before the id, so an outdated generation is a conflict even for an
    // id that would resolve; an unknown id in generation 2 is not found.
    if (generation != 2) return core::Fail(WrapSentinel(ErrConflict, "old"));
    if (entity_id != "e1") return core::Fail(ErrNotFound);
    return std::string("s1");
  }
  core::Result<std::string> ResolveSimulationSource(const std::string&, int64_t generation,
                                                    const std::string& source_id) override {
    if (generation != 2) return core::Fail(WrapSentinel(ErrConflict, "old"));
    if (source_id != "s1") return core::Fail(ErrNotFound);
    return std::string("e1");
  }
};

class SceneServiceTest : public testing::LifecycleFixture {
 protected:
  // A fatal assertion leaves only the function it stands in. The checks after the base setup and
  // after LoadInstallations stop here too, before the objects those calls prepare are used.
  void SetUp() override {
    LifecycleFixture::SetUp();
    if (HasFatalFailure()) return;
    LoadInstallations();
    if (HasFatalFailure()) return;
    lifecycle_ = std::make_unique<ProjectRuntimeLifecycle>(LifecycleDeps(nullptr), clock_);
    // Both projects are put on the same profile and thus share one runtime, which the conflict and
    // parallel start tests depend on.
    prefs_.stored = {{"p1", {"native-mujoco", ""}}, {"p2", {"native-mujoco", ""}}};
    // The dependencies are filled by position, so their order must follow the fields of
    // SceneServiceDeps; `false` is `scene_catalog`. The service keeps these raw pointers, so
    // everything passed here must outlive it.
    service_ = std::make_unique<SceneService>(SceneServiceDeps{registry_.get(), supervisor_.get(), &states_,
                                                               lifecycle_.get(), catalog_.get(), false, &links_},
                                              clock_);
  }
  // `service_` is null when SetUp returned early. A test may have shut the service down already,
  // so a second Shutdown has to succeed as well.
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(service_->Shutdown(core::Context::Background()));
    }
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // start the test carries on with a default instance, so later failures may only follow from the
  // first.
  SceneInstance Start(const std::string& project = "p1", const std::string& key = "k") {
    SceneStartRequest request;
    request.request_id = "r1";
    auto started = service_->StartScene(ctx_, project, key, request);
    EXPECT_TRUE(started) << started.error().Message();
    return started ? *started : SceneInstance{};
  }
  // The assertion ends this helper only; a test whose script is rejected is marked failed but
  // keeps running.
  void Script(const nlohmann::json& script) { ASSERT_TRUE(fake_->Script(script.dump())); }
  // The logged requests as "METHOD path".
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    auto log = fake_->Requests();
    // An unreadable log yields an empty list, which would satisfy checks that a request was not
    // sent; this expectation still fails the test in that case.
    EXPECT_TRUE(log);
    if (!log) return out;
    for (const auto& entry : *log) {
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return out;
  }
  // Compares the whole string, so callers must give the method, one space and the path with its
  // real instance id.
  bool Logged(const std::string& request) {
    auto log = Log();
    return std::find(log.begin(), log.end(), request) != log.end();
  }

  const core::Context ctx_ = core::Context::Background();
  // Declared before `service_`: members are destroyed in reverse order, so the service, whose
  // destructor may still shut down, goes before the objects it points to.
  Links links_;
  std::unique_ptr<ProjectRuntimeLifecycle> lifecycle_;
  std::unique_ptr<SceneService> service_;
};

// Follows one start through its refusal, the saved state, the request on the wire and the later
// lookup by id.
TEST_F(SceneServiceTest, StartRecordsTheInstance) {
  SceneStartRequest empty;
  auto refused = service_->StartScene(ctx_, "p1", "k", empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "project_id、scene_key 和 request_id 不能为空");

  // The slash and the space in the key must travel as one path segment: "a/b c" becomes
  // "a%2Fb%20c" in the logged path below. An unescaped slash would address another route.
  const SceneInstance instance = Start("p1", "a/b c");
  ASSERT_FALSE(instance.instance_id.empty());
  EXPECT_EQ(instance.runtime_profile_id, "native-mujoco");
  const ProjectRuntimeState& state = states_.states["p1"];
  EXPECT_EQ(state.instance_id, instance.instance_id);
  ASSERT_TRUE(state.last_instance);
  EXPECT_EQ(state.last_instance->instance_id, instance.instance_id);
  // The installation is recorded in the project state but, as checked below, is not sent in the
  // body to the runtime.
  EXPECT_EQ(state.runtime_installation_id, "a");
  // The first save for the project brings the revision to 1, so the start wrote the state exactly
  // once.
  EXPECT_EQ(state.revision, 1);
  EXPECT_EQ(state.updated_at, clock_.Now());

  auto log = fake_->Requests();
  ASSERT_TRUE(log);
  bool seen = false;
  for (const auto& entry : *log) {
    // Each POST in the log is taken for the scene start, so a start that sent any other POST would
    // fail here. `seen` keeps the loop from passing on a log with no POST.
    if (entry["method"] != "POST") continue;
    seen = true;
    EXPECT_EQ(entry["path"], "/api/v1/scenes/a%2Fb%20c/instances");
    const auto body = nlohmann::json::parse(entry["body"].get<std::string>());
    EXPECT_EQ(body["render_backend"], "auto");
    EXPECT_FALSE(body.contains("runtime_installation_id"));
  }
  EXPECT_TRUE(seen);

  auto read = service_->Scene(ctx_, "p1", instance.instance_id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->state, "running");
  // Only the project's active instance can be read; another id is not found.
  auto other = service_->Scene(ctx_, "p1", "inst-other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ErrNotFound));
}

TEST_F(SceneServiceTest, StartConflicts) {
  // Another profile while an instance is active.
  ProjectRuntimeState active;
  active.project_id = "p1";
  active.runtime_profile_id = "other";
  active.instance_id = "i0";
  states_.states["p1"] = active;
  // With the stored preference blanked, p1 names "native-mujoco" only through the request, which
  // differs from the "other" profile of its active instance.
  prefs_.stored["p1"] = {"", ""};
  SceneStartRequest request;
  request.request_id = "r1";
  request.runtime_profile_id = "native-mujoco";
  auto profile = service_->StartScene(ctx_, "p1", "k", request);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().Message(), "仿真状态冲突: Project 已有活动场景");

  // The runtime runs another project's instance.
  Script({{"runtime", {{"active_instance_id", "foreign"}}}});
  // p2 has no active instance of its own, so the conflict comes from the runtime reporting
  // "foreign" as active, an id that p2's state does not name.
  auto used = service_->StartScene(ctx_, "p2", "k", request);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "仿真状态冲突: Runtime 已由另一个 Project 使用");
  // The conflict is found before the start is sent, so the foreign instance is left alone.
  EXPECT_FALSE(Logged("POST /api/v1/scenes/k/instances"));
}

// A success status is not enough: an answer without an instance id counts as an unavailable
// runtime, and the project state must stay as it was.
TEST_F(SceneServiceTest, AnswerWithoutInstanceIsNotRecorded) {
  Script({{"routes", {{"POST /api/v1/scenes/{key}/instances", {{"status", 204}}}}}});
  SceneStartRequest request;
  request.request_id = "r1";
  auto started = service_->StartScene(ctx_, "p1", "k", request);
  ASSERT_FALSE(started);
  EXPECT_TRUE(core::Is(started.error(), ErrRuntimeUnavailable));
  EXPECT_EQ(started.error().Message(), "仿真 Runtime 不可用: Runtime 应答缺少 instance_id");
  EXPECT_EQ(states_.saves, 0);

  // Drops the scripted 204 so that the next start gets the fake's normal answer.
  ASSERT_TRUE(fake_->Reset());
  const SceneInstance instance = Start();
  // The same rule for an operation: 200 with an empty object is refused, and the revision stays at
  // the 1 written by the start.
  Script({{"routes",
           {{"POST /api/v1/scene-instances/{id}/pause", {{"status", 200}, {"body", nlohmann::json::object()}}}}}});
  auto paused = service_->SceneOperation(ctx_, "p1", instance.instance_id, "pause", nullptr);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(core::Is(paused.error(), ErrRuntimeUnavailable));
  EXPECT_EQ(states_.states["p1"].revision, 1);
}

// Both projects compete for one runtime. The state lock is held across the runtime calls of a
// start, so the second start sees the first one's instance and fails before posting: one success
// and one POST, whichever thread wins. Without the lock both could find the runtime idle.
TEST_F(SceneServiceTest, ParallelStartsOnOneRuntimeLetOneThrough) {
  std::atomic<int> ok{0};
  auto start = [&](const std::string& project) {
    SceneStartRequest request;
    request.request_id = "r-" + project;
    if (service_->StartScene(ctx_, project, "k", request)) ok++;
  };
  std::thread first(start, "p1"), second(start, "p2");
  first.join();
  second.join();
  EXPECT_EQ(ok.load(), 1);
  int posts = 0;
  for (const std::string& entry : Log()) posts += entry == "POST /api/v1/scenes/k/instances" ? 1 : 0;
  EXPECT_EQ(posts, 1);
}

// No coordinator is configured, so the service sends the holds itself, one robot after another,
// and gives up at the first that is not confirmed. r1 succeeds, r2 is still "running", so r3 gets
// no request and the scene is not reset.
TEST_F(SceneServiceTest, ResetHoldsEveryRobotFirst) {
  const SceneInstance instance = Start();
  nlohmann::json robots = nlohmann::json::array();
  for (const char* id : {"r1", "r2", "r3"}) robots.push_back({{"robot_id", id}});
  // Builds a hold answer that differs only in its status. Its robot id is "r" for all, so the "r2"
  // in the expected error comes from the robot being held, not from the answer.
  auto hold = [](const char* status) {
    return nlohmann::json{{"status", 200},
                          {"body",
                           {{"command_id", "h"},
                            {"robot_id", "r"},
                            {"scene_generation", 1},
                            {"type", "hold"},
                            {"status", status},
                            {"updated_at", "2026-12-16T12:00:00Z"}}}};
  };
  Script({{"routes",
           {{"GET /api/v1/scene-instances/{id}/robots", {{"status", 200}, {"body", robots}}},
            {"POST /api/v1/robots/r1/hold", hold("succeeded")},
            {"POST /api/v1/robots/r2/hold", hold("running")}}}});
  auto reset = service_->SceneOperation(ctx_, "p1", instance.instance_id, "reset", nullptr);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "Robot r2 未确认 hold，状态 running");
  EXPECT_TRUE(Logged("POST /api/v1/robots/r1/hold"));
  EXPECT_FALSE(Logged("POST /api/v1/robots/r3/hold"));
  EXPECT_FALSE(Logged("POST /api/v1/scene-instances/" + instance.instance_id + "/reset"));

  auto jump = service_->SceneOperation(ctx_, "p1", instance.instance_id, "jump", nullptr);
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().Message(), "不支持的场景操作: jump");
  // An unknown operation is a plain error, which callers can tell apart from a conflict or a
  // missing instance.
  EXPECT_FALSE(core::Is(jump.error(), ErrConflict) || core::Is(jump.error(), ErrNotFound));
}

// With a coordinator configured, holds and stops go through it, each with a reason. A reset moves
// the scene from generation 1 to 2, and a stop counts only once the runtime reports "stopped".
TEST_F(SceneServiceTest, ResetOpensANewGenerationAndStopMustStop) {
  BlockingRobots robots;
  service_->ConfigureRobotLifecycle(&robots);
  const SceneInstance instance = Start();
  auto reset = service_->SceneOperation(ctx_, "p1", instance.instance_id, "reset", nullptr);
  ASSERT_TRUE(reset) << reset.error().Message();
  // A map checkpoint that failed after the reset would appear here, while the reset itself would
  // still count as done.
  EXPECT_FALSE(reset->error);
  EXPECT_EQ(reset->value.generation, 2);
  EXPECT_EQ(states_.states["p1"].last_instance->generation, 2);
  EXPECT_EQ(robots.holds, std::vector<std::string>{"scene_reset"});

  // The scripted answer is used once; the second stop below then gets the fake's normal answer.
  Script({{"routes",
           {{"POST /api/v1/scene-instances/{id}/stop",
             {{"status", 200},
              {"times", 1},
              {"body",
               {{"instance_id", instance.instance_id},
                {"state", "stopping"},
                {"generation", 2},
                {"created_at", "2026-12-16T12:00:00Z"},
                {"updated_at", "2026-12-16T12:00:00Z"}}}}}}}});
  auto stopping = service_->SceneOperation(ctx_, "p1", instance.instance_id, "stop", nullptr);
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().Message(), "仿真状态冲突: Runtime stop 返回状态 stopping");
  // The instance stays active after an incomplete stop. If its id were cleared, the project could
  // not address it for the second stop.
  EXPECT_EQ(states_.states["p1"].instance_id, instance.instance_id);
  // The coordinator was told to stop the robots even though the runtime's stop did not complete.
  EXPECT_EQ(robots.stops, std::vector<std::string>{"scene_stop"});

  auto stopped = service_->SceneOperation(ctx_, "p1", instance.instance_id, "stop", nullptr);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->value.state, "stopped");
  EXPECT_TRUE(states_.states["p1"].instance_id.empty());
  auto gone = service_->Scene(ctx_, "p1", instance.instance_id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), ErrNotFound));
}

// Commands and holds must name the scene's current generation, here 1, and trajectories are
// checked before anything is posted.
TEST_F(SceneServiceTest, RobotCommandsAndEvaluation) {
  const SceneInstance instance = Start();
  RobotDebugCommand command;
  command.command_id = "c1";
  // The scene is in generation 1, so a command made for generation 7 is a conflict.
  command.scene_generation = 7;
  command.type = "base_trajectory";
  command.base_trajectory = BaseTrajectory{"world", {{0, {{"x", 0}}, {}}, {0.5, {{"x", 1}}, {}}}};
  auto old = service_->SubmitRobotCommand(ctx_, "p1", instance.instance_id, "robot-1", command);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "仿真状态冲突: Robot 命令 generation 与场景不一致");

  command.scene_generation = 1;
  // Times become 0, 0.5, 0.5. Equal times are not strictly increasing, so the third point is
  // refused; the message counts points from 1.
  command.base_trajectory->points.push_back({0.5, {{"x", 2}}, {}});
  auto bad = service_->SubmitRobotCommand(ctx_, "p1", instance.instance_id, "robot-1", command);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "底盘轨迹无效: 第 3 个轨迹点时间必须严格递增且为有限数");
  EXPECT_FALSE(Logged("POST /api/v1/robots/robot-1/commands"));

  // Removing the repeated time leaves 0 and 0.5, and the same command is accepted.
  command.base_trajectory->points.pop_back();
  auto good = service_->SubmitRobotCommand(ctx_, "p1", instance.instance_id, "robot-1", command);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->scene_generation, 1);

  auto missing = service_->RobotState(ctx_, "p1", instance.instance_id, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  auto listed = service_->Robots(ctx_, "p1", instance.instance_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  // The listed robot carries the endpoint of the runtime that serves it.
  EXPECT_EQ((*listed)[0].endpoint, fake_->endpoint());
  auto sensor = service_->SensorFramesURL("p1", instance.instance_id, "robot-1", "nope");
  ASSERT_FALSE(sensor);
  EXPECT_TRUE(core::Is(sensor.error(), ErrNotFound));
  auto hold = service_->HoldRobot(ctx_, "p1", instance.instance_id, "robot-1", 3);
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().Message(), "仿真状态冲突: hold generation 与场景不一致");

  // The fake's profile has no native evaluator.
  auto evaluation = service_->GetSceneEvaluation(ctx_, "p1", instance.instance_id);
  ASSERT_FALSE(evaluation);
  EXPECT_EQ(evaluation.error().Message(), "仿真状态冲突: 当前 Runtime 不提供原生评测");
  // The refusal comes before the runtime is asked for an evaluation.
  EXPECT_FALSE(Logged("GET /api/v1/scene-instances/" + instance.instance_id + "/evaluation"));
}

TEST_F(SceneServiceTest, SourceLinks) {
  // The last two arguments are the source id and the entity id. Exactly one is given and the other
  // is looked up through the map.
  auto by_entity = service_->ResolveSourceLink("p1", 2, "", "e1");
  ASSERT_TRUE(by_entity) << by_entity.error().Message();
  // Compares the text, so the order of the fields is part of the check.
  EXPECT_EQ(ToJson(*by_entity).dump(),
            R"({"map_id":"simulation_map","generation":2,"source_id":"s1","entity_id":"e1"})");
  auto by_source = service_->ResolveSourceLink("p1", 2, "s1", "");
  ASSERT_TRUE(by_source);
  EXPECT_EQ(by_source->entity_id, "e1");
  // Giving both ids is refused even when they match, and so is giving neither.
  for (auto [source, entity] : {std::pair{"s1", "e1"}, std::pair{"", ""}}) {
    auto both = service_->ResolveSourceLink("p1", 2, source, entity);
    ASSERT_FALSE(both);
    EXPECT_TRUE(core::Is(both.error(), ErrConflict));
  }
  auto unknown = service_->ResolveSourceLink("p1", 2, "s9", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrNotFound));
  // "s1" exists, but only in generation 2; links of an older generation are a conflict rather than
  // not found.
  auto old = service_->ResolveSourceLink("p1", 1, "s1", "");
  ASSERT_FALSE(old);
  EXPECT_TRUE(core::Is(old.error(), ErrConflict));
}

TEST_F(SceneServiceTest, ShutdownCancelsTheBackgroundRobotStart) {
  BlockingRobots robots;
  service_->ConfigureRobotLifecycle(&robots);
  const SceneInstance instance = Start();
  service_->StartSceneRobotsAsync("p1", instance);
  // The start reaches the coordinator and waits there until cancelled.
  while (!robots.started.load()) std::this_thread::yield();
  EXPECT_EQ(robots.started_robots, 1u);
  // Shutdown joins the task after cancelling it, so `cancelled` can be read at once without
  // polling. It also has to happen inside the test: the task uses `robots`, a local that is gone
  // by TearDown.
  EXPECT_TRUE(service_->Shutdown(ctx_));
  EXPECT_TRUE(robots.cancelled.load());
  service_->StartSceneRobotsAsync("p1", instance);  // refused after shutdown
}

TEST_F(SceneServiceTest, SwitchLayoutRestartsWithTheLastSettings) {
  // p1 has no active instance yet, but the error is about the layout, so that argument is checked
  // before the instance is looked up.
  auto empty = service_->SwitchLayout(ctx_, "p1", "i0", "", "", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "layout 不能为空");
  SceneStartRequest request;
  request.request_id = "r1";
  request.render_backend = "auto";
  auto first = service_->StartScene(ctx_, "p1", "k", request);
  ASSERT_TRUE(first) << first.error().Message();
  // The empty scene key means the stopped instance's key, "k".
  auto switched = service_->SwitchLayout(ctx_, "p1", first->instance_id, "", "messy", 9);
  ASSERT_TRUE(switched) << switched.error().Message();
  EXPECT_NE(switched->instance_id, first->instance_id);
  EXPECT_EQ(switched->scene_key, "k");
  EXPECT_EQ(switched->layout, "messy");
  EXPECT_EQ(switched->seed, 9);
  // Without a last instance the settings would be headless with "egl", so false and "auto" show
  // that they were carried over from the stopped instance.
  EXPECT_FALSE(switched->headless);
  EXPECT_EQ(switched->render_backend, "auto");
  // The request id is built from the clock, and the comparison holds because the fixture's clock
  // does not move in between.
  EXPECT_EQ(switched->request_id, "layout-switch-" + std::to_string(clock_.Now().UnixNano()));
  EXPECT_EQ(states_.states["p1"].instance_id, switched->instance_id);
  // The switch replaced the active instance, so the first id no longer addresses anything.
  auto gone = service_->SwitchLayout(ctx_, "p1", first->instance_id, "", "messy", 9);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), ErrNotFound));

  // Without a last instance the defaults hold.
  ProjectRuntimeState bare = states_.states["p1"];
  // The instance id stays active, but its generation goes with `last_instance`. The switch
  // therefore ends at its stop step, and no start with "k" and "tidy" is reached.
  bare.last_instance.reset();
  states_.states["p1"] = bare;
  auto defaults = service_->SwitchLayout(ctx_, "p1", bare.instance_id, "k", "tidy", 1);
  ASSERT_FALSE(defaults);  // a stop needs the current generation
  EXPECT_EQ(defaults.error().Message(), "仿真状态冲突: 场景缺少当前 generation");
}

robotruntime::VirtualRobotDescriptor Arm() {
  robotruntime::VirtualRobotDescriptor robot;
  robot.robot_id = "arm";
  robot.joint_names = {"j1", "j2"};
  robot.grippers = {"g"};
  // "dance" is declared although the validator has no such command type, so a command can pass the
  // declaration check and fail at the type check.
  robot.capabilities.commands = {"joint_trajectory", "base_trajectory", "gripper_command", "dance"};
  return robot;
}

// Most refused commands are a valid one with a single change, so the expected message shows which
// check caught it.
TEST(RobotCommandCheckTest, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  auto joint = [](std::vector<std::string> resources, std::vector<TrajectoryPoint> points) {
    RobotDebugCommand c{
        "c",          1,           "joint_trajectory", 0, JointTrajectory{std::move(resources), "", std::move(points)},
        std::nullopt, std::nullopt};
    return c;
  };
  const TrajectoryPoint p0{0, {{"j1", 0}}, {}};
  const TrajectoryPoint p1{0.5, {{"j1", 1}}, {}};
  // The position 2.5 is accepted as it stands: the validator asks only for a finite value and a
  // declared gripper.
  RobotDebugCommand gripper{"c", 1, "gripper_command", 0, std::nullopt, std::nullopt, GripperCommand{"g", 2.5, {}}};
  RobotDebugCommand two = gripper;
  // The gripper target is still set, so this command carries two targets.
  two.base_trajectory = BaseTrajectory{"", {p0}};
  RobotDebugCommand no_id = gripper;
  no_id.command_id.clear();
  RobotDebugCommand gen0 = gripper;
  gen0.scene_generation = 0;
  RobotDebugCommand negative = gripper;
  negative.timeout_seconds = -1;
  RobotDebugCommand nan_timeout = gripper;
  // NaN compares false with everything, so a test for `timeout < 0` alone would let it through.
  nan_timeout.timeout_seconds = std::nan("");
  RobotDebugCommand unknown_type = gripper;
  unknown_type.type = "wave";
  RobotDebugCommand dance = gripper;
  dance.type = "dance";
  RobotDebugCommand bad_gripper = gripper;
  bad_gripper.gripper_command->gripper_id = "x";
  RobotDebugCommand inf_gripper = gripper;
  inf_gripper.gripper_command->position = inf;
  RobotDebugCommand base_missing = gripper;
  // Still holds just the gripper target, so it meets the rule of exactly one target and fails
  // because that target does not fit the type.
  base_missing.type = "base_trajectory";

  // Resources "a" and " a " count as a repeat, so surrounding blanks are ignored. Times 0.1 then 0
  // fail at point 2. Resource names such as "arm" or "a" are not matched against the joints, while
  // targets are: "j9" is refused.
  const struct {
    const char* name;
    RobotDebugCommand command;
    std::string want;  // "" for accepted
  } cases[] = {
      {"gripper without range check", gripper, ""},
      {"joint", joint({"arm"}, {p0, p1}), ""},
      {"no command id", no_id, "command_id 和 scene_generation 不能为空"},
      {"generation 0", gen0, "command_id 和 scene_generation 不能为空"},
      {"negative timeout", negative, "timeout_seconds 必须是非负有限数"},
      {"nan timeout", nan_timeout, "timeout_seconds 必须是非负有限数"},
      {"undeclared type", unknown_type, "仿真状态冲突: Robot 不支持命令 wave"},
      {"two targets", two, "Robot 调试命令必须且只能包含一个目标"},
      {"declared but unknown type", dance, "commands 端点只接受 joint_trajectory、base_trajectory 或 gripper_command"},
      {"foreign gripper", bad_gripper, "gripper_command 必须指定 Robot 声明的 gripper_id"},
      {"infinite gripper", inf_gripper, "夹爪目标必须是有限数"},
      {"target of another type", base_missing, "base_trajectory 必须包含底盘轨迹"},
      {"no resources", joint({}, {p0}), "joint_trajectory 必须声明至少一个冲突资源"},
      {"blank resource", joint({" "}, {p0}), "joint_trajectory resource 不能为空"},
      {"repeated resource", joint({"a", " a "}, {p0}), "joint_trajectory resources 不能重复"},
      {"no points", joint({"a"}, {}), "关节轨迹无效: 轨迹点不能为空"},
      {"time going back", joint({"a"}, {{0.1, {{"j1", 0}}, {}}, {0, {{"j1", 0}}, {}}}),
       "关节轨迹无效: 第 2 个轨迹点时间必须严格递增且为有限数"},
      {"empty point", joint({"a"}, {p0, {1, {}, {}}}), "关节轨迹无效: 第 2 个轨迹点没有目标"},
      {"unnamed target", joint({"a"}, {{0, {{"", 0}}, {}}}), "关节轨迹无效: 第 1 个轨迹点包含无效目标"},
      {"infinite target", joint({"a"}, {{0, {{"j1", inf}}, {}}}), "关节轨迹无效: 第 1 个轨迹点包含无效目标"},
      {"undeclared joint", joint({"a"}, {{0, {{"j9", 0}}, {}}}), "关节轨迹无效: Robot 未声明资源 j9"},
  };
  for (const auto& c : cases) {
    auto st = ValidateRobotDebugCommand(c.command, Arm());
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << c.name;
  }
  // A robot without joint names accepts any joint.
  robotruntime::VirtualRobotDescriptor free = Arm();
  // The "j9" target refused in the table passes here: an empty list of joints turns the name check
  // off instead of refusing every joint.
  free.joint_names.clear();
  EXPECT_TRUE(ValidateRobotDebugCommand(joint({"a"}, {{0, {{"j9", 0}}, {}}}), free));
}

}  // namespace scene_service_test
}  // namespace
}  // namespace talveron::simulation
