#include "internal/robotruntime/orchestrator.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/robotruntime/launcher_testing.h"
#include "internal/robotruntime/runtime_store_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"

namespace talveron::robotruntime {
namespace {

namespace fs = std::filesystem;

const core::Context kCtx = core::Context::Background();

// Model "m", backend "mujoco" and profile "p" match the single bundle in the fixture's catalog, so
// another model makes the bundle lookup fail. The backend also makes the instance fit for a
// reclaim.
VirtualRobotDescriptor Descriptor(const std::string& robot_id, const std::string& model = "m") {
  VirtualRobotDescriptor d;
  d.robot_id = robot_id;
  d.scene_instance_id = "scene-1";
  d.model = model;
  d.backend = "mujoco";
  d.kind = "simulation";
  d.backend_profile = "p";
  return d;
}

// An empty instance id lets the orchestrator make one, which is "runtime-1" for the first such
// start.
StartRequest Request(const std::string& robot_id, const std::string& instance_id = "", const std::string& model = "m") {
  return StartRequest{instance_id, "pilot-" + robot_id, Descriptor(robot_id, model), "proj-1"};
}

// An answer that is no error but proves nothing, which must leave the instance interrupted.
StopEvidence Unconfirmed(core::Json details = core::Json::object()) { return StopEvidence{false, std::move(details)}; }

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto catalog = Catalog::New({{"arm", "1.0.0", "/bundles/arm", {"m", "mujoco", "p"}}});
    ASSERT_TRUE(catalog);
    catalog_ = std::move(*catalog);
    Make({});
  }

  // Puts the fixture's parts over whatever config brings, so callers set just the ports or hooks.
  // The old orchestrator is replaced, while the store, the events and the launcher stay with what
  // they hold.
  void Make(OrchestratorConfig config, InstanceLauncher* launcher = nullptr, bool counter_ids = true) {
    config.catalog = catalog_.get();
    config.store = &store_;
    config.ports = &store_;
    config.launcher = launcher != nullptr ? launcher : &launcher_;
    config.events = &events_;
    config.data_root = data_.path().string();
    // The counter lives in the lambda, so it starts again with each Make. It moves only when a
    // start comes without an id.
    if (counter_ids) config.new_id = [n = 0]() mutable { return "runtime-" + std::to_string(++n); };
    auto made = Orchestrator::New(std::move(config), clock_);
    ASSERT_TRUE(made) << made.error().Message();
    orch_ = std::move(*made);
  }

  // A started instance of robot r1, "ready".
  RuntimeInstance Started(const std::string& robot_id = "r1") {
    auto started = orch_->Start(kCtx, Request(robot_id));
    // EXPECT, because a failed ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(started.ok()) << started.error->Message();
    return started.instance;
  }

  // An interrupted instance as a failed stop leaves it, with its port.
  RuntimeInstance Interrupted(const std::string& backend, const std::string& scene) {
    RuntimeInstance inst;
    inst.instance_id = "rt-old";
    inst.pilot_instance_id = "pilot-r1";
    inst.robot_id = "r1";
    inst.scene_instance_id = scene;
    inst.backend = backend;
    inst.status = kStateInterrupted;
    inst.failure_reason = "robot_instance: 未取得停止证据";
    inst.ability_framework_port = 18100;
    // The reclaim tests build on this number: 5 after one more change, still 4 after a refusal.
    inst.revision = 4;
    // Written straight to the store, with the lease beside it, so the launcher and the event sink
    // see nothing of it. A second call puts the same record back to this state.
    store_.Put(inst);
    store_.Lease(inst.instance_id, 18100);
    return inst;
  }

  std::unique_ptr<Catalog> catalog_;
  MemoryRuntimeStore store_;
  RecordingEventSink events_;
  FakeReclaimingLauncher launcher_;
  core::FakeClock clock_;
  store::TempDir data_;
  // Declared last so that it is destroyed first: it holds references to the members above.
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(OrchestratorTest, NewNeedsItsPartsAndSettlesThePortRange) {
  // The data root is blank here as well, but the missing parts are reported first.
  EXPECT_EQ(Orchestrator::New({}, clock_).error().Message(),
            "Robot Runtime Orchestrator 缺少 Catalog、Store、PortLeaser 或 Launcher");
  OrchestratorConfig no_root;
  no_root.catalog = catalog_.get();
  no_root.store = &store_;
  no_root.ports = &store_;
  no_root.launcher = &launcher_;
  no_root.data_root = " ";
  EXPECT_EQ(Orchestrator::New(no_root, clock_).error().Message(), "Robot Runtime data root 必填");

  // In the second case -5 falls back to 18100, and 18150 stays because it is not below that. In
  // the third, 100 is below 20000, so the last port is 20000 + 100 - 1 = 20099. The fourth is a
  // range of one port.
  struct Case {
    int64_t first, last;
    int want_first, want_last;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0, 18100, 18199}, {-5, 18150, 18100, 18150}, {20000, 100, 20000, 20099}, {20000, 20000, 20000, 20000}}) {
    SCOPED_TRACE(c.first);
    OrchestratorConfig config;
    config.port_first = c.first;
    config.port_last = c.last;
    Make(config);
    EXPECT_EQ(orch_->PortFirst(), c.want_first);
    EXPECT_EQ(orch_->PortLast(), c.want_last);
  }
}

TEST_F(OrchestratorTest, StartSavesPublishesAndLaunches) {
  // A fixed time, so that created_at can be compared exactly.
  clock_.Set(core::Time::FromUnix(1'800'000'000));
  auto started = orch_->Start(kCtx, Request("r1"));
  ASSERT_TRUE(started.ok()) << started.error->Message();
  const RuntimeInstance& inst = started.instance;
  EXPECT_EQ(inst.instance_id, "runtime-1");
  EXPECT_EQ(inst.status, kStateReady);
  // 1 when saved as starting, 2 with the port, 3 when ready.
  EXPECT_EQ(inst.revision, 3);
  EXPECT_EQ(inst.ability_framework_port, 18100);
  EXPECT_EQ(inst.ability_framework_endpoint, "http://127.0.0.1:18100");
  EXPECT_EQ(inst.bundle_name, "arm");
  EXPECT_EQ(inst.bundle_version, "1.0.0");
  EXPECT_EQ(inst.project_id, "proj-1");
  EXPECT_EQ(inst.scene_instance_id, "scene-1");
  EXPECT_EQ(inst.created_at, core::Time::FromUnix(1'800'000'000));

  const fs::path dir = data_.path() / "robots" / "r1" / "runtime-1";
  EXPECT_EQ(inst.data_directory, dir.string());
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  auto events = events_.Events();
  // Three saves but two events: the save that adds the port is not published, so the events jump
  // from revision 1 to 3.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "robot.runtime.starting");
  EXPECT_EQ(events[0].runtime_instance.revision, 1);
  EXPECT_EQ(events[0].runtime_instance.ability_framework_port, 0);
  EXPECT_EQ(events[0].robot_id, "r1");
  EXPECT_EQ(events[0].project_id, "proj-1");
  EXPECT_EQ(events[1].type, "robot.runtime.ready");
  EXPECT_EQ(events[1].runtime_instance.revision, 3);

  // The port was saved, unpublished, before the launcher was asked.
  auto saves = store_.Saves();
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves[1].status, kStateStarting);
  EXPECT_EQ(saves[1].ability_framework_port, 18100);
  auto starts = launcher_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  // The launcher gets the record as it was saved with the port, still starting.
  EXPECT_EQ(starts[0].instance.revision, 2);
  EXPECT_EQ(starts[0].instance.ability_framework_port, 18100);
  EXPECT_EQ(starts[0].bundle.path, "/bundles/arm");
  EXPECT_EQ(starts[0].descriptor.robot_id, "r1");
  EXPECT_EQ(store_.Leases(), (std::map<std::string, int>{{"runtime-1", 18100}}));
}

TEST_F(OrchestratorTest, StartIdsAndFolderNames) {
  Make({}, nullptr, /*counter_ids=*/false);
  auto fresh = orch_->Start(kCtx, Request("r1", "   "));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.instance.instance_id.rfind("runtime-", 0), 0u);
  // 36 is the length of a UUID in text form, which the default id maker puts after its prefix. The
  // request's id of three spaces counts as none.
  EXPECT_EQ(fresh.instance.instance_id.size(), std::string("runtime-").size() + 36);
  EXPECT_EQ(fresh.instance.data_directory, (data_.path() / "robots" / "r1" / fresh.instance.instance_id).string());

  // The instance id itself is only trimmed, to "x/y", and keeps its slash; just the folder names
  // are changed. The robot's "../a" becomes ".._a" and then "__a".
  auto unsafe = orch_->Start(kCtx, Request("../a", " x/y "));
  ASSERT_TRUE(unsafe.ok());
  EXPECT_EQ(unsafe.instance.instance_id, "x/y");
  EXPECT_EQ(unsafe.instance.data_directory, (data_.path() / "robots" / "__a" / "x_y").string());
  EXPECT_TRUE(fs::is_directory(unsafe.instance.data_directory));
}

TEST(SafePathPartTest, Cases) {
  // Several results follow from the order of the steps. In "..." the first two dots match and the
  // third is left, giving "_.". Dots, backslash, dots first become ".._.." and then "___". "./"
  // becomes "._", which is no longer a lone dot and so is kept. The last case is trimmed of
  // ideographic spaces, which are white space outside ASCII.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../a", "__a"},   {"..", "_"},
      {" a/b ", "a_b"},  {".", "_"},
      {"", "_"},         {" \t", "_"},
      {"a\\b", "a_b"},   {"...", "_."},
      {"a..b", "a_b"},   {"robot-1", "robot-1"},
      {"./", "._"},      {"\\..", "__"},
      {"..\\..", "___"}, {"\u3000x\u3000", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafePathPart(in), want) << "input " << in;
}

TEST_F(OrchestratorTest, StartRefusesBadRequestsBeforeStoringAnything) {
  StartRequest no_pilot = Request("r1");
  no_pilot.pilot_instance_id = "";
  StartRequest blank_robot = Request("   ");
  // One request lacks the pilot, the other has a robot id of spaces only; both get the same
  // message and an empty instance.
  for (const auto& req : {no_pilot, blank_robot}) {
    auto r = orch_->Start(kCtx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "启动 Runtime 需要 pilot_instance_id 和 robot_id");
    EXPECT_EQ(r.instance.instance_id, "");
  }
  // The check comes before the store is touched, so there is not even a failed record, unlike with
  // an unknown model.
  EXPECT_TRUE(store_.Saves().empty());
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(OrchestratorTest, OneActiveInstancePerRobot) {
  const RuntimeInstance first = Started();
  auto second = orch_->Start(kCtx, Request("r1"));
  ASSERT_FALSE(second.ok());
  // The text carries the id of the other instance, so the kind of error is checked with core::Is
  // and the text separately.
  EXPECT_TRUE(core::Is(*second.error, ErrRobotAlreadyInUse));
  EXPECT_EQ(second.error->Message(), "Robot 已有活动 Runtime Instance: " + first.instance_id);
  EXPECT_EQ(second.instance.instance_id, first.instance_id);
  // What comes back is the instance already active, at its ready revision, not a new one.
  EXPECT_EQ(second.instance.revision, 3);

  // An interrupted instance keeps the robot taken too.
  launcher_.SetStopResult(Unconfirmed());
  // The launcher answers without proof, so the stop fails and the instance is left interrupted.
  ASSERT_FALSE(orch_->Stop(kCtx, first.instance_id, "done").ok());
  auto third = orch_->Start(kCtx, Request("r1"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error->Message(), "Robot 已有活动 Runtime Instance: " + first.instance_id);
  EXPECT_EQ(third.instance.status, kStateInterrupted);

  // Another robot is free.
  EXPECT_TRUE(orch_->Start(kCtx, Request("r2")).ok());
}

// A failed instance does not count as active, so the robot is free and the id can be used once
// more.
TEST_F(OrchestratorTest, AFinalRecordCanBeStartedAgainUnderItsId) {
  auto unknown = orch_->Start(kCtx, Request("r1", "rt-1", "unknown"));
  ASSERT_EQ(unknown.instance.status, kStateFailed);
  auto again = orch_->Start(kCtx, Request("r1", "rt-1"));
  ASSERT_TRUE(again.ok()) << again.error->Message();
  // 3, not 4: the new start sets the revision to 1 again instead of counting on from the failed
  // record.
  EXPECT_EQ(again.instance.revision, 3);
  EXPECT_EQ(events_.Types(),
            (std::vector<std::string>{"robot.runtime.failed", "robot.runtime.starting", "robot.runtime.ready"}));
  EXPECT_EQ(events_.Events()[1].runtime_instance.revision, 1);
}

TEST_F(OrchestratorTest, AnUnknownModelLeavesAFailedRecord) {
  auto r = orch_->Start(kCtx, Request("r1", "rt-1", "unknown"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(*r.error, ErrBundleNotFound));
  const std::string text = "没有匹配的 Robot Runtime Bundle: {RobotModel:unknown Backend:mujoco BackendProfile:p}";
  EXPECT_EQ(r.error->Message(), text);
  EXPECT_EQ(r.instance.status, kStateFailed);
  // Saved once, as failed, and not as starting before that, so the revision is still 1.
  EXPECT_EQ(r.instance.revision, 1);
  EXPECT_EQ(r.instance.failure_reason, text);
  EXPECT_EQ(r.instance.robot_model, "unknown");
  EXPECT_EQ(r.instance.bundle_name, "");
  EXPECT_EQ(r.instance.data_directory, "");
  EXPECT_EQ(events_.Types(), std::vector<std::string>{"robot.runtime.failed"});
  EXPECT_EQ(events_.Events()[0].runtime_instance.revision, 1);
  ASSERT_TRUE(store_.GetRuntimeInstance(kCtx, "rt-1"));
  EXPECT_TRUE(launcher_.Starts().empty());
  // The bundle is looked up before the data folder is made, so not even the parent folder exists.
  EXPECT_FALSE(fs::exists(data_.path() / "robots"));

  // A failed publication is joined to the resolution error.
  events_.FailWith(core::Error::New("sink down"));
  auto joined = orch_->Start(kCtx, Request("r1", "rt-2", "unknown"));
  // Joined errors are written one per line, and the first can still be found with core::Is.
  EXPECT_EQ(joined.error->Message(), text + "\nsink down");
  EXPECT_TRUE(core::Is(*joined.error, ErrBundleNotFound));
}

TEST_F(OrchestratorTest, TheLastFreePortTakenFailsTheStart) {
  OrchestratorConfig config;
  config.port_first = 18100;
  config.port_last = 18101;
  Make(config);
  // Two other instances hold the whole range of two ports, so the lease fails after the record was
  // saved as starting.
  store_.Lease("other-a", 18100);
  store_.Lease("other-b", 18101);
  auto r = orch_->Start(kCtx, Request("r1", "rt-1"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(*r.error, ErrPortUnavailable));
  EXPECT_EQ(r.instance.status, kStateFailed);
  EXPECT_EQ(r.instance.failure_reason, "AbilityFramework 端口不可用");
  // 1 as starting, 2 as failed; no port was added in between.
  EXPECT_EQ(r.instance.revision, 2);
  EXPECT_TRUE(launcher_.Starts().empty());
  // The launcher was not asked to start, so it is not asked to stop either.
  EXPECT_TRUE(launcher_.Stops().empty());
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"robot.runtime.starting", "robot.runtime.failed"}));
}

TEST_F(OrchestratorTest, FailedLaunches) {
  struct Case {
    std::string name;
    core::Result<LaunchResult> start;
    core::Result<StopEvidence> stop;
    std::string want_status, want_reason;
    bool port_kept;
  };
  // The stop's answer decides the end state: without confirmation the instance is interrupted and
  // keeps its port, with it the instance is failed and the port is free. The reason is that of the
  // start in all four cases, even where the stop has an error of its own.
  const std::vector<Case> cases = {
      {"start fails, stop without evidence", core::Fail("boom"), Unconfirmed(), "interrupted",
       "启动 Ability Runtime: boom", true},
      {"start fails, stop fails", core::Fail("boom"), core::Fail("stop boom"), "interrupted",
       "启动 Ability Runtime: boom", true},
      {"start fails, stop confirmed", core::Fail("boom"), StopEvidence{true, {}}, "failed",
       "启动 Ability Runtime: boom", false},
      {"no endpoint", LaunchResult{" "}, StopEvidence{true, {}}, "failed", "Ability Runtime 就绪但没有 endpoint",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_.SetStartResult(c.start);
    launcher_.SetStopResult(c.stop);
    // Each case gets its own robot, because the interrupted instances keep theirs taken.
    const std::string robot = "r" + std::to_string(++n);
    auto r = orch_->Start(kCtx, Request(robot, "rt-" + robot));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), c.want_reason);
    EXPECT_EQ(r.instance.status.String(), c.want_status);
    EXPECT_EQ(r.instance.failure_reason, c.want_reason);
    // 1 as starting, 2 with the port, 3 as failed or interrupted.
    EXPECT_EQ(r.instance.revision, 3);
    EXPECT_EQ(store_.Leases().contains("rt-" + robot), c.port_kept);
    // The launcher hears FailStart's fixed reason, not the error that ended the start.
    EXPECT_EQ(launcher_.Stops().back().reason, "runtime startup failed");
    EXPECT_EQ(events_.Types().back(), "robot.runtime." + c.want_status);
    EXPECT_EQ(store_.GetRuntimeInstance(kCtx, "rt-" + robot)->status.String(), c.want_status);
  }
}

TEST_F(OrchestratorTest, ASaveThatFailsEndsTheStart) {
  // The port's save: the port is released, the launcher never asked.
  store_.FailSavesWhen([](const RuntimeInstance& i) -> std::optional<core::Error> {
    // Revision 2 while starting picks out the save of the port alone: the first save has revision
    // 1, and the one that records the failure has another status, so it gets through.
    if (i.revision == 2 && i.status == kStateStarting) return core::Error::New("disk full");
    return std::nullopt;
  });
  auto port_save = orch_->Start(kCtx, Request("r1", "rt-1"));
  EXPECT_EQ(port_save.error->Message(), "disk full");
  EXPECT_EQ(port_save.instance.status, kStateFailed);
  EXPECT_TRUE(store_.Leases().empty());
  EXPECT_TRUE(launcher_.Starts().empty());

  // The "ready" save: interrupted, saved without an event.
  store_.FailSavesWhen([](const RuntimeInstance& i) -> std::optional<core::Error> {
    // Only the ready save fails, so the interrupted record that follows it can be stored.
    if (i.status == kStateReady) return core::Error::New("disk full");
    return std::nullopt;
  });
  auto ready_save = orch_->Start(kCtx, Request("r2", "rt-2"));
  EXPECT_EQ(ready_save.error->Message(), "disk full");
  EXPECT_EQ(ready_save.instance.status, kStateInterrupted);
  EXPECT_EQ(ready_save.instance.failure_reason, "disk full");
  // The change to ready had counted to 3 before its save failed; the change to interrupted makes
  // it 4.
  EXPECT_EQ(ready_save.instance.revision, 4);
  EXPECT_EQ(store_.GetRuntimeInstance(kCtx, "rt-2")->status, kStateInterrupted);
  EXPECT_EQ(events_.Types().back(), "robot.runtime.starting");

  // The "starting" save: nothing else happens, no instance returned.
  store_.FailSavesWhen([](const RuntimeInstance&) -> std::optional<core::Error> { return core::Error::New("gone"); });
  auto first_save = orch_->Start(kCtx, Request("r3", "rt-3"));
  EXPECT_EQ(first_save.error->Message(), "gone");
  EXPECT_EQ(first_save.instance.instance_id, "");
}

TEST_F(OrchestratorTest, StopWithEvidenceReleasesThePort) {
  const RuntimeInstance inst = Started();
  auto r = orch_->Stop(kCtx, inst.instance_id, "scene stopped");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.instance.status, kStateStopped);
  // Ready was 3, stopping 4, stopped 5.
  EXPECT_EQ(r.instance.revision, 5);
  EXPECT_TRUE(store_.Leases().empty());
  ASSERT_EQ(launcher_.Stops().size(), 1u);
  EXPECT_EQ(launcher_.Stops()[0].reason, "scene stopped");
  // The launcher sees the instance as stopping, since that state is saved before it is called.
  EXPECT_EQ(launcher_.Stops()[0].instance.status, kStateStopping);
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"robot.runtime.starting", "robot.runtime.ready",
                                                       "robot.runtime.stopping", "robot.runtime.stopped"}));

  // Stopped is final: unchanged, no launcher call, no event.
  auto again = orch_->Stop(kCtx, inst.instance_id, "again");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.instance.revision, 5);
  EXPECT_EQ(launcher_.Stops().size(), 1u);
  EXPECT_EQ(events_.Events().size(), 4u);

  // And the robot can start again.
  EXPECT_TRUE(orch_->Start(kCtx, Request("r1")).ok());
}

TEST_F(OrchestratorTest, StopWithoutEvidenceInterrupts) {
  struct Case {
    std::string name;
    core::Result<StopEvidence> stop;
    std::optional<core::Error> release_fails;
    std::string want_reason, want_error;
  };
  // The stored reason names the step that failed, "robot_instance" or "port_release". The returned
  // error is the bare cause or, where there is none, lists the evidence details; the expected list
  // is in alphabetical order, not in the order given here.
  const std::vector<Case> cases = {
      {"no evidence", Unconfirmed(), std::nullopt, "robot_instance: 未取得停止证据",
       "robot_instance 未取得停止证据: map[]"},
      {"evidence with details",
       Unconfirmed(
           {{"safe", false}, {"reason", "hold lost"}, {"ability_stop_requested", core::Json::array({"a", "b"})}}),
       std::nullopt, "robot_instance: 未取得停止证据",
       "robot_instance 未取得停止证据: map[ability_stop_requested:[a b] reason:hold lost safe:false]"},
      {"launcher error", core::Fail("stop boom"), std::nullopt, "robot_instance: stop boom", "stop boom"},
      {"release fails", StopEvidence{true, {}}, core::Error::New("db locked"), "port_release: db locked", "db locked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_.SetStopResult(c.stop);
    // Set before the start, which releases no port when it succeeds, and cleared right after the
    // stop, so it hits just the release inside that stop.
    store_.FailReleases(c.release_fails);
    const RuntimeInstance inst = Started("r" + std::to_string(++n));
    auto r = orch_->Stop(kCtx, inst.instance_id, "done");
    store_.FailReleases(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), c.want_error);
    EXPECT_EQ(r.instance.status, kStateInterrupted);
    EXPECT_EQ(r.instance.failure_reason, c.want_reason);
    // 3 ready, 4 stopping, 5 interrupted. A failed release gives 5 as well, because the change to
    // stopped is counted only after the release.
    EXPECT_EQ(r.instance.revision, 5);
    EXPECT_TRUE(store_.Leases().contains(inst.instance_id));
    EXPECT_EQ(events_.Types().back(), "robot.runtime.interrupted");
  }

  // A later stop with evidence ends it, from "interrupted".
  launcher_.SetStopResult(StopEvidence{true, {}});
  // "runtime-1" belongs to the first case, as the counter gives ids in the order of the starts.
  // Interrupted is not final, so the launcher is asked again and can now confirm.
  auto later = orch_->Stop(kCtx, "runtime-1", "retry");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.instance.status, kStateStopped);
  EXPECT_EQ(later.instance.failure_reason, "");
}

TEST_F(OrchestratorTest, StopOfAnUnknownInstance) {
  // The lookup fails before there is a robot to lock, so the instance returned is empty.
  auto r = orch_->Stop(kCtx, "nope", "done");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(*r.error, ErrInstanceNotFound));
  EXPECT_EQ(r.instance.instance_id, "");
}

TEST_F(OrchestratorTest, MarkDegraded) {
  const RuntimeInstance inst = Started();
  auto degraded = orch_->MarkDegraded(kCtx, inst.instance_id, "camera lost");
  ASSERT_TRUE(degraded.ok());
  EXPECT_EQ(degraded.instance.status, kStateDegraded);
  EXPECT_EQ(degraded.instance.failure_reason, "camera lost");
  EXPECT_EQ(degraded.instance.revision, 4);
  // Marking a degraded instance again is allowed, and the new reason replaces the old one.
  auto again = orch_->MarkDegraded(kCtx, inst.instance_id, "arm lost");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.instance.failure_reason, "arm lost");
  EXPECT_EQ(events_.Types().back(), "robot.runtime.degraded");

  ASSERT_TRUE(orch_->Stop(kCtx, inst.instance_id, "done").ok());
  auto stopped = orch_->MarkDegraded(kCtx, inst.instance_id, "x");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error->Message(), "Runtime " + inst.instance_id + " 当前状态 stopped 不能标记 degraded");
  EXPECT_EQ(stopped.instance.status, kStateStopped);
  // The two marks gave 4 and 5, the stop 6 and 7. The refused mark adds nothing.
  EXPECT_EQ(stopped.instance.revision, 7);
}

// A ready instance whose processes ended on their own is interrupted and
// keeps its port; a stopped one is left as it is.
TEST_F(OrchestratorTest, ExitAfterReadiness) {
  const RuntimeInstance inst = Started();
  // This call returns nothing, so its outcome is read from the store.
  orch_->InstanceExited(inst.instance_id, core::Error::New("exit status 3"));
  auto got = store_.GetRuntimeInstance(kCtx, inst.instance_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, kStateInterrupted);
  EXPECT_EQ(got->failure_reason, "robot_instance: exit status 3");
  EXPECT_EQ(events_.Types().back(), "robot.runtime.interrupted");

  const RuntimeInstance other = Started("r2");
  ASSERT_TRUE(orch_->Stop(kCtx, other.instance_id, "done").ok());
  // A report that arrives after the stop succeeds but changes nothing, neither the status nor the
  // stored revision.
  auto late = orch_->MarkExited(kCtx, other.instance_id, core::Error::New("exit status 0"));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.instance.status, kStateStopped);
  EXPECT_EQ(store_.GetRuntimeInstance(kCtx, other.instance_id)->revision, late.instance.revision);
}

TEST_F(OrchestratorTest, ReclaimRules) {
  struct Case {
    std::string name;
    std::string backend, old_scene, new_scene;
    bool hold;
    std::string want_error;  // empty: reclaimed
  };
  // The first three are refused, each for one reason: the backend, an unchanged scene without a
  // hold, and a blank next scene, which even a hold does not make up for. The last two each meet
  // the rule in one way: a different scene, or the same scene with the hold confirmed.
  const std::vector<Case> cases = {
      {"another backend", "x", "s1", "s2", true,
       "Runtime rt-old 不满足受管仿真回收条件: status=interrupted backend=x old_scene=s1 new_scene=s2 "
       "hold_confirmed=true"},
      {"same scene, no hold", "mujoco", "s1", "s1", false,
       "Runtime rt-old 不满足受管仿真回收条件: status=interrupted backend=mujoco old_scene=s1 new_scene=s1 "
       "hold_confirmed=false"},
      {"blank next scene", "mujoco", "s1", " ", true,
       "Runtime rt-old 不满足受管仿真回收条件: status=interrupted backend=mujoco old_scene=s1 new_scene=  "
       "hold_confirmed=true"},
      {"another scene", "mujoco", "s1", "s2", false, ""},
      {"same scene, hold confirmed", "mujoco", "s1", "s1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the record back to interrupted at revision 4 for each case, also after one that stopped
    // it.
    Interrupted(c.backend, c.old_scene);
    auto r = orch_->ReclaimInterruptedSimulation(kCtx, "rt-old", c.new_scene, c.hold, "旧受管仿真场景已被替换");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.instance.status, kStateStopped);
      EXPECT_EQ(r.instance.failure_reason, "");
      // A reclaim goes from interrupted straight to stopped, one change up from 4.
      EXPECT_EQ(r.instance.revision, 5);
      EXPECT_FALSE(store_.Leases().contains("rt-old"));
      EXPECT_EQ(launcher_.Reclaims().back().reason, "旧受管仿真场景已被替换");
      EXPECT_EQ(events_.Types().back(), "robot.runtime.stopped");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.want_error);
      EXPECT_EQ(r.instance.status, kStateInterrupted);
      // A refusal saves nothing, so the revision is untouched.
      EXPECT_EQ(r.instance.revision, 4);
    }
  }
  // Two of the five cases qualify, and they go to the cleaner interface instead of the launcher's
  // Stop.
  EXPECT_EQ(launcher_.Reclaims().size(), 2u);
  EXPECT_TRUE(launcher_.Stops().empty());

  // Only interrupted instances qualify.
  const RuntimeInstance ready = Started("r2");
  // Backend, scene and hold all fit here, which leaves the ready status as the one ground for
  // refusal.
  auto not_interrupted = orch_->ReclaimInterruptedSimulation(kCtx, ready.instance_id, "s9", true, "x");
  ASSERT_FALSE(not_interrupted.ok());
  EXPECT_EQ(not_interrupted.instance.status, kStateReady);
}

TEST_F(OrchestratorTest, ReclaimWithoutEvidenceOrSupport) {
  launcher_.SetReclaimResult(Unconfirmed());
  Interrupted("mujoco", "s1");
  auto unconfirmed = orch_->ReclaimInterruptedSimulation(kCtx, "rt-old", "s2", false, "x");
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error->Message(), "managed_simulation_reclaim 未取得停止证据: map[]");
  EXPECT_EQ(unconfirmed.instance.status, kStateInterrupted);
  EXPECT_EQ(unconfirmed.instance.failure_reason, "managed_simulation_reclaim: 未取得停止证据");
  // One change from 4: interrupted again, now with the reclaim as the reason, and the port stays
  // leased.
  EXPECT_EQ(unconfirmed.instance.revision, 5);
  EXPECT_TRUE(store_.Leases().contains("rt-old"));

  // This launcher lacks the cleaner interface. The orchestrator finds that out when a reclaim is
  // asked for, not when it is built, so Make succeeds.
  FakeLauncher plain;
  Make({}, &plain);
  // Writes the record anew, since the first half of the test left it at revision 5.
  Interrupted("mujoco", "s1");
  auto unsupported = orch_->ReclaimInterruptedSimulation(kCtx, "rt-old", "s2", false, "x");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error->Message(), "Robot Runtime launcher 不支持受管仿真恢复");
  // Nothing is changed or saved when the launcher cannot reclaim.
  EXPECT_EQ(unsupported.instance.revision, 4);
}

TEST_F(OrchestratorTest, PublishFailuresReachTheCaller) {
  const RuntimeInstance inst = Started();
  // The sink breaks only after the start, so the first event to fail is the one for stopping.
  events_.FailWith(core::Error::New("sink down"));
  auto r = orch_->Stop(kCtx, inst.instance_id, "done");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "sink down");
  // Saved before publishing; the launcher was not asked.
  EXPECT_EQ(r.instance.status, kStateStopping);
  EXPECT_EQ(store_.GetRuntimeInstance(kCtx, inst.instance_id)->status, kStateStopping);
  EXPECT_TRUE(launcher_.Stops().empty());
}

TEST_F(OrchestratorTest, AStopDuringASlowStartWaitsForIt) {
  // Set by the hook once the stop is waiting for the robot, so the test needs no sleep. A promise
  // takes a single value, which fits because just one operation waits here.
  std::promise<void> stop_waits;
  OrchestratorConfig config;
  config.on_robot_wait = [&](const std::string& robot) {
    EXPECT_EQ(robot, "r1");
    stop_waits.set_value();
  };
  Make(config);
  launcher_.HoldStarts();
  std::promise<RuntimeResult> started;
  std::thread starter([&] { started.set_value(orch_->Start(kCtx, Request("r1", "rt-1"))); });
  // From here on the start holds the robot and has saved rt-1 as starting, so the stop can find
  // the record and has to wait for the claim.
  launcher_.WaitStartEntered();

  std::promise<RuntimeResult> stopped;
  std::thread stopper([&] { stopped.set_value(orch_->Stop(kCtx, "rt-1", "scene stopped")); });
  // The start is let go only when the stop is known to be waiting; otherwise the two might not
  // overlap at all.
  stop_waits.get_future().wait();
  launcher_.ReleaseStarts();
  starter.join();
  stopper.join();

  auto start = started.get_future().get();
  auto stop = stopped.get_future().get();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.instance.status, kStateReady);
  ASSERT_TRUE(stop.ok()) << stop.error->Message();
  // The stop acted on the ready instance the start left.
  EXPECT_EQ(stop.instance.status, kStateStopped);
  EXPECT_EQ(stop.instance.revision, 5);
  // The endpoint is set only once the start is ready. The stop's first read came before that, so
  // finding it here shows that the record was read again under the claim.
  EXPECT_EQ(stop.instance.ability_framework_endpoint, "http://127.0.0.1:18100");
  EXPECT_EQ(launcher_.StopsDuringStart(), 0);
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"robot.runtime.starting", "robot.runtime.ready",
                                                       "robot.runtime.stopping", "robot.runtime.stopped"}));
}

TEST_F(OrchestratorTest, DifferentRobotsDoNotWaitForEachOther) {
  OrchestratorConfig config;
  // Called when an operation has to wait for its robot, which must not happen here.
  config.on_robot_wait = [](const std::string& robot) { ADD_FAILURE() << "waited for " << robot; };
  Make(config);
  launcher_.HoldStarts();
  std::thread slow([&] { EXPECT_TRUE(orch_->Start(kCtx, Request("r1")).ok()); });
  launcher_.WaitStartEntered();
  // r2 is not held up by r1's start; its own start is held like any other.
  std::thread other([&] { EXPECT_TRUE(orch_->Start(kCtx, Request("r2")).ok()); });
  // Returns when both starts are inside the launcher at once. If r2 waited for r1, it would not
  // get there before ReleaseStarts, and the test would hang here.
  launcher_.WaitStartEntered(2);
  launcher_.ReleaseStarts();
  slow.join();
  other.join();
}

TEST_F(OrchestratorTest, TheNoopSinkAcceptsEverything) {
  NoopEventSink sink;
  EXPECT_TRUE(sink.PublishRuntimeEvent(kCtx, Event{}));
  // Set up by hand because Make fills in the recording sink. With no sink given, the orchestrator
  // uses its own no-op one, and the start must still succeed.
  OrchestratorConfig config;
  config.catalog = catalog_.get();
  config.store = &store_;
  config.ports = &store_;
  config.launcher = &launcher_;
  config.data_root = data_.path().string();
  auto made = Orchestrator::New(config, core::SystemClock());
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->Start(kCtx, Request("r1")).ok());
}

}  // namespace
}  // namespace talveron::robotruntime
