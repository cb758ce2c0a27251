/*
 * Drives discovery over HTTP against a fake ability framework and checks what comes out at each
 * end: the snapshot, the bindings in a real catalog, the task types handed to a recording sink,
 * and the requests the fake received. A test loads a script of instances and manifests, makes a
 * discovery with Make and calls Refresh, RefreshAndRecord or Run. Routes scripted later override
 * single answers, a set number of times where "times" is given, to bring in failures, odd bodies
 * and delays. The loop tests use a manual clock, so ticks happen only when the test advances it.
 */
#include "internal/pilot/discovery/discovery.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/ticker/ticker_testing.h"
#include "pkg/core/json.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

namespace talveron::pilot::discovery {
namespace {

using fake_ability_framework::FakeAbilityFramework;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kHeartbeat = "/api/ability-heartbeat";

// The task catalogs as discovery last handed them over.
class RecordingCatalogs final : public ability::TaskCatalogSink {
 public:
  // Replaces what was recorded instead of merging, so an instance missing from the newest
  // hand-over is missing from last() too. The call count also shows hand-overs with unchanged
  // content, which last() alone could not tell from no call.
  void ReplaceCatalogs(const std::vector<ability::AbilityTaskCatalog>& catalogs) override {
    std::lock_guard lock(mu_);
    last_.clear();
    for (const auto& c : catalogs) last_[c.instance_id] = c.task_types;
    ++calls_;
  }
  std::map<std::string, std::map<std::string, int64_t>> last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, int64_t>> last_;
  int calls_ = 0;
};

// Log lines as they are written; on_line runs for each (with the logger's
// lock held).
class LineCapture final : public log::Writer {
 public:
  // Set this before the logger is in use. It runs inside Write while mu_ is held, so a callback
  // that calls lines() on the same capture would deadlock.
  std::function<void(const core::Json&)> on_line;
  void Write(std::string_view line) override {
    auto parsed = core::Parse(line);
    ASSERT_TRUE(parsed);
    std::lock_guard lock(mu_);
    lines_.push_back(*parsed);
    if (on_line) on_line(*parsed);
  }
  std::vector<core::Json> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Json> lines_;
};

// A manifest task.
core::Json Task(int64_t type, const std::string& name, const std::string& role = "", const std::string& action = "",
                int64_t schema_version = 1, bool physical = false) {
  core::Json task = {{"taskType", type}, {"taskName", name}};
  // Without an action type the four action fields are left out altogether, which makes a plain
  // task. Passing a role alone therefore has no effect.
  if (!action.empty()) {
    task["abilityRole"] = role;
    task["actionType"] = action;
    task["schemaVersion"] = schema_version;
    task["physical"] = physical;
  }
  return task;
}

// A manifest whose tasks are the given ones plus GetExecution and
// StopExecution unless told otherwise.
core::Json Manifest(std::vector<core::Json> tasks, bool get = true, bool stop = true) {
  core::Json list = core::Json::array();
  for (auto& t : tasks) list.push_back(std::move(t));
  // Appended after the given tasks, so tests can address their own by index: tasks[0] of the arm
  // manifest stays Pick. The numbers 90 and 91 keep clear of the small task types used by the
  // tests.
  if (get) list.push_back(Task(90, "GetExecution"));
  if (stop) list.push_back(Task(91, "StopExecution"));
  // The object under openAPIV3Schema is what a view is expected to show as its config_schema, here
  // {"type": "object"}.
  return {{"schema", {{"config", {{"openAPIV3Schema", {{"type", "object"}}}}}}}, {"tasks", std::move(list)}};
}

// The arm ability: "pick" and "place" for the role "arm".
core::Json ArmManifest(bool stop = true) {
  return Manifest({Task(1, "Pick", "arm", "pick", 1, true), Task(2, "Place", "arm", "place", 1, true)}, true, stop);
}

core::Json Instance(const std::string& id, const std::string& ability, const std::string& version,
                    const std::string& state = "running") {
  return {{"instance_id", id},
          {"instance_name", id + "-name"},
          {"ability_name", ability},
          {"version", version},
          {"state", state}};
}

// Builds the fake's script. Manifests are keyed "<ability>/<version>", so instances of the same
// ability and version share one entry, and an instance whose key is missing gets a 404 for its
// manifest.
core::Json Script(std::vector<core::Json> instances, std::map<std::string, core::Json> manifests) {
  core::Json script = {{"instances", core::Json::array()}, {"manifests", core::Json::object()}};
  for (auto& i : instances) script["instances"].push_back(std::move(i));
  for (auto& [key, m] : manifests) script["manifests"][key] = std::move(m);
  return script;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeAbilityFramework::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
  }

  // A fresh framework state with script.
  void Load(const core::Json& script) {
    // Reset comes first so that instances, manifests and routes of an earlier case cannot leak
    // into the new script. Later calls of Script without a reset add to the state: routes scripted
    // that way leave the loaded instances in place.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Script(script.dump()));
  }

  // Discovery for robot r1 with the desired roles (role -> configured id).
  std::unique_ptr<AbilityFrameworkDiscovery> Make(const std::map<std::string, std::string>& roles,
                                                  std::optional<log::Logger> logger = std::nullopt) {
    robotdeploy::RobotDeployment deployment;
    deployment.api_version = 1;
    deployment.robot.id = "r1";
    deployment.robot.model = "arm";
    // The added slash checks that the constructor trims it; if it stayed, request paths would
    // start with "//" and the path assertions would fail.
    deployment.ability_framework.endpoint = fake_->endpoint() + "/";
    for (const auto& [role, id] : roles) {
      // An empty id means the role is desired with no configured instance, which is an empty
      // object here and not an "instance_id" of "".
      deployment.abilities[role] = id.empty() ? core::Json::object() : core::Json{{"instance_id", id}};
    }
    return std::make_unique<AbilityFrameworkDiscovery>(catalogs_, catalog_, std::move(logger), deployment);
  }

  // Paths in the order the fake lists its requests. They are as sent, still escaped, and the
  // default empty prefix matches all of them. A log that cannot be read is reported as a failure
  // and gives an empty list.
  std::vector<std::string> RequestPaths(std::string_view prefix = "") {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    std::vector<std::string> paths;
    if (!log) return paths;
    for (const auto& r : *log) {
      auto path = r["path"].get<std::string>();
      if (path.starts_with(prefix)) paths.push_back(path);
    }
    return paths;
  }
  size_t HeartbeatRequests() { return RequestPaths(kHeartbeat).size(); }

  // The robot's bound action keys -> instance id.
  std::map<std::string, std::string> Bound(const std::vector<std::string>& keys) {
    // Probes the catalog key by key, as it has no way to list its bindings. A key such as "pick@1"
    // is split at the "@" into type pick and version 1. Keys that do not resolve are left out, so
    // comparing the result with an expected map also proves that the other probed keys are
    // unbound.
    std::map<std::string, std::string> out;
    for (const auto& key : keys) {
      auto at = key.find('@');
      auto binding = catalog_.Resolve("r1", {key.substr(0, at), std::stoll(key.substr(at + 1))});
      if (binding) out[key] = binding->instance_id;
    }
    return out;
  }

  // The pointer leads into the snapshot passed in, so that snapshot must be a named object that
  // outlives its use. With duplicate ids the first view is returned.
  const pilotproto::AbilityView* View(const AbilityDiscoverySnapshot& snap, const std::string& id) {
    for (const auto& v : snap.abilities) {
      if (v.instance_id == id) return &v;
    }
    ADD_FAILURE() << "no view of " << id;
    return nullptr;
  }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<FakeAbilityFramework> fake_;
  // Both sinks belong to the fixture and are held by reference in the discovery. A test's
  // discovery is a local, so it is gone before they are.
  RecordingCatalogs catalogs_;
  bindings::Catalog catalog_;
};

// Role selection, bindings and status, one pass per case.
TEST_F(DiscoveryTest, RoleSelectionAndStatusRules) {
  // Every case probes all four keys, so a binding that should not exist fails it as surely as one
  // that is missing.
  const std::vector<std::string> keys = {"pick@1", "place@1", "grip@1", "scan@1"};
  struct Case {
    const char* name;
    core::Json script;
    std::map<std::string, std::string> roles;  // role -> configured instance id
    std::string status;
    std::set<std::string> selected;
    std::map<std::string, std::string> bound;   // action key -> instance
    std::map<std::string, std::string> errors;  // instance -> error text ("" none)
    std::set<std::string> catalog_instances;    // instances whose task types reach the task client
  } cases[] = {
      {"one running instance serves its role",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}},
       "ready",
       {"a1"},
       {{"pick@1", "a1"}, {"place@1", "a1"}},
       {{"a1", ""}},
       {"a1"}},
      {"standby in any letter case serves too",
       Script({Instance("a1", "arm", "1", "StandBy")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}},
       "ready",
       {"a1"},
       {{"pick@1", "a1"}, {"place@1", "a1"}},
       {{"a1", ""}},
       {"a1"}},
      {"an instance neither running nor standby serves no role",
       Script({Instance("a1", "arm", "1", "Stopped")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", ""}},
       {"a1"}},
      {"the configured instance is chosen among candidates",
       Script({Instance("a1", "arm", "1"), Instance("a2", "arm", "1")}, {{"arm/1", ArmManifest()}}),
       {{"arm", "a2"}},
       "ready",
       {"a2"},
       {{"pick@1", "a2"}, {"place@1", "a2"}},
       {{"a1", ""}, {"a2", ""}},
       {"a1", "a2"}},
      {"a configured instance that is not a healthy candidate leaves the role unbound",
       Script({Instance("a1", "arm", "1"), Instance("a2", "arm", "1", "failed")}, {{"arm/1", ArmManifest()}}),
       {{"arm", "a2"}},
       "degraded",
       {},
       {},
       {{"a1", ""}, {"a2", ""}},
       {"a1", "a2"}},
      {"two candidates without a configured instance leave the role unbound",
       Script({Instance("a1", "arm", "1"), Instance("a2", "arm", "1")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", ""}, {"a2", ""}},
       {"a1", "a2"}},
      {"a manifest without StopExecution binds its actions but its role is not ready",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest(/*stop=*/false)}}),
       {{"arm", ""}},
       "degraded",
       {"a1"},
       {{"pick@1", "a1"}, {"place@1", "a1"}},
       {{"a1", ""}},
       {"a1"}},
      {"no desired role is degraded and binds nothing",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}),
       {},
       "degraded",
       {},
       {},
       {{"a1", ""}},
       {"a1"}},
      {"two roles in one manifest keep the first and are not selectable",
       Script({Instance("a1", "arm", "1")},
              {{"arm/1", Manifest({Task(1, "Pick", "arm", "pick"), Task(3, "Grip", "gripper", "grip"),
                                   Task(2, "Place", "arm", "place")})}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "同一 Ability Manifest 不能声明多个语义角色"}},
       {"a1"}},
      {"incomplete action metadata",
       Script({Instance("a1", "arm", "1")},
              {{"arm/1", Manifest({Task(1, "Pick", "arm", "pick", /*schema_version=*/0)})}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "Task Pick 的语义 Action 元数据不完整"}},
       {"a1"}},
      {"an action declared twice",
       Script({Instance("a1", "arm", "1")},
              {{"arm/1", Manifest({Task(1, "Pick", "arm", "pick"), Task(2, "PickAgain", "arm", "pick")})}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "Ability Manifest 重复声明 Action pick"}},
       {"a1"}},
      {"tasks without actions give no task catalog",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", Manifest({Task(1, "Pick")})}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "Ability Manifest 未声明可路由的语义 Action"}},
       {}},
      {"a manifest without tasks",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", core::Json{{"tasks", core::Json::array()}}}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "Ability Manifest 未声明 Task"}},
       {}},
      {"a manifest the framework does not have",
       Script({Instance("a1", "arm", "1")}, {}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "AbilityFramework GET /api/manifest/arm/1 HTTP 404: manifest arm/1 not found"}},
       {}},
      {"a heartbeat without a version",
       Script({Instance("a1", "arm", "")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}},
       "degraded",
       {},
       {},
       {{"a1", "heartbeat 缺少 Ability 名称或版本"}},
       {}},
      {"the later role owns an action key two chosen instances declare",
       Script({Instance("g1", "gripper", "1"), Instance("a1", "arm", "1")},
              {{"arm/1", ArmManifest()},
               {"gripper/1", Manifest({Task(5, "Grip", "zgripper", "grip"), Task(6, "Pick2", "zgripper", "pick")})}}),
       {{"arm", ""}, {"zgripper", ""}},
       "ready",
       {"a1", "g1"},
       {{"pick@1", "g1"}, {"place@1", "a1"}, {"grip@1", "g1"}},
       {{"a1", ""}, {"g1", ""}},
       {"a1", "g1"}},
      {"one ready role and one unserved role is degraded",
       Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}),
       {{"arm", ""}, {"camera", ""}},
       "degraded",
       {"a1"},
       {{"pick@1", "a1"}, {"place@1", "a1"}},
       {{"a1", ""}},
       {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.script);
    // A new discovery per case starts again at revision 0, but the catalog and the recording sink
    // are shared by all cases. That works because a pass replaces the robot's whole binding set
    // and the whole list of task catalogs, leaving nothing of the case before.
    auto discovery = Make(c.roles);
    ASSERT_TRUE(discovery->Refresh(ctx_));
    auto snap = discovery->Snapshot();
    EXPECT_EQ(snap.status, c.status);
    // One successful pass always leaves "starting" for "ready" or "degraded", which is exactly one
    // rise, even in the cases that end degraded.
    EXPECT_EQ(snap.revision, 1);
    EXPECT_EQ(snap.last_error, "");
    std::set<std::string> selected;
    std::map<std::string, std::string> errors;
    for (const auto& view : snap.abilities) {
      if (view.selected) selected.insert(view.instance_id);
      errors[view.instance_id] = view.error;
      // The view keeps the state as the framework spelled it, so the comparison names the two
      // spellings the healthy cases use. Health does not depend on selection: with two candidates
      // for one role neither is selected, yet both are healthy.
      EXPECT_EQ(view.healthy, view.error.empty() && (view.state == "running" || view.state == "StandBy"));
    }
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(errors, c.errors);
    // The case with two roles settles the order of ownership. Instance g1 comes first in the
    // heartbeat, but role "arm" sorts before "zgripper", and pick@1 must end at g1. Order by role
    // name decides, not order of arrival.
    EXPECT_EQ(Bound(keys), c.bound);
    std::set<std::string> catalog_instances;
    // Only the ids matter here. A faulty manifest may still appear, as with two roles or a
    // repeated action, while one without tasks or without any action must not.
    for (const auto& [id, types] : catalogs_.last()) catalog_instances.insert(id);
    EXPECT_EQ(catalog_instances, c.catalog_instances);
  }
}

TEST_F(DiscoveryTest, AFaultyManifestStillHandsItsTaskTypesToTheTaskClient) {
  Load(Script({Instance("a1", "arm", "1")},
              {{"arm/1", Manifest({Task(1, "Pick", "arm", "pick"), Task(3, "Grip", "gripper", "grip")})}}));
  auto discovery = Make({{"arm", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  // Grip is included although its role was refused. The task catalog covers the declared tasks,
  // including the two execution tasks that carry no action.
  EXPECT_EQ(catalogs_.last().at("a1"),
            (std::map<std::string, int64_t>{{"Pick", 1}, {"Grip", 3}, {"GetExecution", 90}, {"StopExecution", 91}}));
  auto snap = discovery->Snapshot();
  const auto* view = View(snap, "a1");
  ASSERT_TRUE(view);
  // The first role and its first valid actions stay.
  EXPECT_EQ(view->role, "arm");
  // The first role, arm, is kept and grip, declared for gripper, is not listed as an action of
  // this instance.
  EXPECT_THAT(view->actions, ElementsAre("pick"));
  EXPECT_EQ(view->status, "running");
  // Status and health are separate: the status still follows the reported state, while the
  // manifest's error lowers the health.
  EXPECT_EQ(view->health, "degraded");
}

TEST_F(DiscoveryTest, SnapshotListsViewsByInstanceWithTheirDetails) {
  core::Json manifest = ArmManifest();
  manifest["tasks"][0]["inputModel"] = "PickInput";
  manifest["tasks"][0]["inputFields"] = core::Json::array({{{"name", "target"}}});
  manifest["tasks"][0]["returns"] = core::Json::array({{{"name", "ok"}}});
  // A task with no action, added after StopExecution. It has to show up among the tasks and the
  // debug tasks, but not among the actions.
  manifest["tasks"].push_back(Task(7, "Calibrate"));
  Load(
      Script({Instance("b2", "arm", "1", "Running"), Instance("a1", "gripper", "2", "Failed")}, {{"arm/1", manifest}}));
  auto discovery = Make({{"arm", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  auto snap = discovery->Snapshot();
  ASSERT_EQ(snap.abilities.size(), 2u);
  // The heartbeat lists b2 first, so finding a1 at the front shows that views are ordered by
  // instance id. A stable order matters for the revision, which rises whenever the view lists
  // compare unequal.
  EXPECT_EQ(snap.abilities[0].instance_id, "a1");
  EXPECT_EQ(snap.abilities[1].instance_id, "b2");

  auto views = pilotproto::AbilityViewsJson(snap.abilities);
  // The expected form in full. Task names are sorted, not in manifest order, and GetExecution and
  // StopExecution are listed as tasks but left out of debug_tasks. Absent field lists become null
  // while an absent input model becomes "". The unselected a1 shows its state in lower case as
  // status; the selected b2 shows "ready".
  core::Json want = core::Json::parse(R"([
    {"instance_id": "a1", "instance_name": "a1-name", "ability_name": "gripper", "version": "2", "state": "Failed",
     "role": "", "status": "failed", "health": "degraded", "healthy": false, "selected": false,
     "tasks": [], "actions": [], "action_details": [], "debug_tasks": [], "config_schema": null,
     "error": "AbilityFramework GET /api/manifest/gripper/2 HTTP 404: manifest gripper/2 not found"},
    {"instance_id": "b2", "instance_name": "b2-name", "ability_name": "arm", "version": "1", "state": "Running",
     "role": "arm", "status": "ready", "health": "healthy", "healthy": true, "selected": true,
     "tasks": ["Calibrate", "GetExecution", "Pick", "Place", "StopExecution"],
     "actions": ["pick", "place"],
     "action_details": [
       {"type": "pick", "task_name": "Pick", "schema_version": 1, "physical": true, "input_model": "PickInput",
        "input_fields": [{"name": "target"}], "returns": [{"name": "ok"}]},
       {"type": "place", "task_name": "Place", "schema_version": 1, "physical": true, "input_model": "",
        "input_fields": null, "returns": null}],
     "debug_tasks": [
       {"name": "Calibrate", "task_type": 7, "input_model": "", "input_fields": null, "returns": null},
       {"name": "Pick", "task_type": 1, "input_model": "PickInput", "input_fields": [{"name": "target"}],
        "returns": [{"name": "ok"}]},
       {"name": "Place", "task_type": 2, "input_model": "", "input_fields": null, "returns": null}],
     "config_schema": {"type": "object"}}
  ])");
  EXPECT_EQ(views, want) << views.dump(2);
  EXPECT_EQ(snap.status, "ready");

  // A copy: the caller's changes never reach the discovery.
  snap.abilities.clear();
  EXPECT_EQ(discovery->Snapshot().abilities.size(), 2u);
}

TEST_F(DiscoveryTest, EachNameOfTheManifestPathIsOneEscapedSegment) {
  core::Json manifest = Manifest({Task(1, "Scan", "eye", "scan")});
  // The ability name holds a slash, which unescaped would add a segment to the path. The instance
  // id holds one too, but it is no part of the path and must reach the binding unchanged.
  Load(Script({Instance("c/1", "x/y", "1")}, {{"x/y/1", manifest}}));
  auto discovery = Make({{"eye", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  // Only the slash inside the name becomes %2F; the one between name and version remains a
  // separator.
  EXPECT_THAT(RequestPaths("/api/manifest/"), ElementsAre("/api/manifest/x%2Fy/1"));
  EXPECT_EQ(Bound({"scan@1"}), (std::map<std::string, std::string>{{"scan@1", "c/1"}}));
  EXPECT_EQ(discovery->Snapshot().status, "ready");
}

TEST_F(DiscoveryTest, AFailedHeartbeatTurnsOfflineAndKeepsTheLastGoodPass) {
  Load(Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}));
  auto capture = std::make_shared<LineCapture>();
  auto discovery = Make({{"arm", ""}}, log::Logger::New(log::Level::kInfo, capture));
  EXPECT_EQ(discovery->Snapshot().status, "starting");
  EXPECT_EQ(discovery->Snapshot().revision, 0);
  discovery->RefreshAndRecord(ctx_);
  auto good = discovery->Snapshot();
  ASSERT_EQ(good.status, "ready");
  ASSERT_EQ(good.revision, 1);
  // Taken after the good pass, so that an equal count later proves the failed passes handed over
  // nothing, not even the same catalogs again.
  const int catalog_calls = catalogs_.calls();

  // Two failing answers: the first is used up by the direct Refresh, the second by
  // RefreshAndRecord. The blanks and the line break around "down" check that the body is trimmed
  // before it enters the error text.
  ASSERT_TRUE(fake_->Script(
      R"({"routes": {"GET /api/ability-heartbeat": {"status": 503, "body_text": "  down\n", "times": 2}}})"));
  const std::string want_error = "AbilityFramework GET /api/ability-heartbeat HTTP 503: down";
  auto failed = discovery->Refresh(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), want_error);
  // Refresh alone records nothing.
  EXPECT_EQ(discovery->Snapshot().status, "ready");

  discovery->RefreshAndRecord(ctx_);
  auto offline = discovery->Snapshot();
  EXPECT_EQ(offline.status, "offline");
  EXPECT_EQ(offline.last_error, want_error);
  // The rise from 1 to 2 comes from the change of status to offline. The Refresh before it failed
  // as well but did not count.
  EXPECT_EQ(offline.revision, 2);
  // The views, bindings and task types of the last good pass stay.
  EXPECT_EQ(offline.abilities, good.abilities);
  EXPECT_EQ(Bound({"pick@1"}), (std::map<std::string, std::string>{{"pick@1", "a1"}}));
  EXPECT_EQ(catalogs_.calls(), catalog_calls);
  // One line for two failures: only RefreshAndRecord logs, and the direct Refresh merely returns
  // its error.
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0]["level"], "WARN");
  EXPECT_EQ(capture->lines()[0]["msg"], "AbilityFramework 状态发现失败");
  EXPECT_EQ(capture->lines()[0]["error"], want_error);

  // Served the fake's own answers again after the two failures.
  ASSERT_TRUE(
      fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 503, "body_text": "down", "times": 1}}})"));
  // Its body is "down" without blanks, which after trimming gives the same text as before, so
  // neither the status nor the failure text changes.
  discovery->RefreshAndRecord(ctx_);
  EXPECT_EQ(discovery->Snapshot().revision, 2);  // the same failure again
  discovery->RefreshAndRecord(ctx_);
  auto back = discovery->Snapshot();
  EXPECT_EQ(back.status, "ready");
  EXPECT_EQ(back.last_error, "");
  // Returning from offline to ready counts although the views equal those of the last good pass.
  EXPECT_EQ(back.revision, 3);
  discovery->RefreshAndRecord(ctx_);
  EXPECT_EQ(discovery->Snapshot().revision, 3);  // an identical good pass

  // A different failure text while offline counts.
  ASSERT_TRUE(
      fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 500, "body_text": "a", "times": 1}}})"));
  discovery->RefreshAndRecord(ctx_);
  ASSERT_TRUE(
      fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 500, "body_text": "b", "times": 1}}})"));
  discovery->RefreshAndRecord(ctx_);
  // Continues from 3: going offline with text "a" gives 4, and the change to text "b" while still
  // offline gives 5.
  EXPECT_EQ(discovery->Snapshot().revision, 5);
  EXPECT_EQ(discovery->Snapshot().last_error, "AbilityFramework GET /api/ability-heartbeat HTTP 500: b");
}

TEST_F(DiscoveryTest, AChangedViewRaisesTheRevisionAndVanishedInstancesLoseTheirBindings) {
  Load(Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}));
  auto discovery = Make({{"arm", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  ASSERT_EQ(discovery->Snapshot().revision, 1);
  // Changes only the state, and standby serves a role just as running does. The bindings and the
  // status therefore stay the same, which leaves the view as the only reason for the revision to
  // rise.
  ASSERT_TRUE(fake_->SetInstance("a1", R"({"state": "standby"})"));
  ASSERT_TRUE(discovery->Refresh(ctx_));
  EXPECT_EQ(discovery->Snapshot().revision, 2);  // the view's state changed, the status did not
  EXPECT_EQ(discovery->Snapshot().status, "ready");

  ASSERT_TRUE(fake_->RemoveInstance("a1"));
  ASSERT_TRUE(discovery->Refresh(ctx_));
  auto snap = discovery->Snapshot();
  EXPECT_EQ(snap.revision, 3);
  EXPECT_EQ(snap.status, "degraded");
  EXPECT_THAT(snap.abilities, IsEmpty());
  // The robot is still known, with an empty binding set, so the error is not ErrRobotNotFound.
  EXPECT_TRUE(core::Is(catalog_.Resolve("r1", {"pick", 1}).error(), bindings::ErrActionNotBound));
  EXPECT_THAT(catalogs_.last(), IsEmpty());
}

TEST_F(DiscoveryTest, BadAnswersOfOneInstanceNeverFailThePass) {
  Load(Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}));
  // The fake keeps one instance per id: the heartbeat answer that lists a1
  // twice, and a manifest that is no JSON object, are scripted.
  core::Json beats = core::Json::array();
  // Written as the raw heartbeat answer, whose field names (id, abilityName) differ from those of
  // the fake's script. The broken instance stands between the two a1 entries, so its failure is
  // also shown not to stop the loop before the repeat.
  for (const char* id : {"a1", "b1", "a1"}) {
    std::string ability = std::string(id) == "b1" ? "broken" : "arm";
    beats.push_back({{"id", id},
                     {"instanceName", ability + "-x"},
                     {"abilityName", ability},
                     {"version", "1"},
                     {"state", "running"},
                     {"IPCPort", 1}});
  }
  // An entry with no id, which must be turned away before its manifest is requested although
  // ability and version are both given.
  beats.push_back({{"id", ""}, {"abilityName", "arm"}, {"version", "1"}, {"state", "running"}});
  core::Json routes = {{"routes",
                        {{"GET /api/ability-heartbeat", {{"body", beats}}},
                         {"GET /api/manifest/broken/1", {{"body", core::Json::array({1, 2})}}}}}};
  ASSERT_TRUE(fake_->Script(routes.dump()));
  auto discovery = Make({{"arm", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));

  // a1 is asked for once and bound once.
  EXPECT_THAT(RequestPaths("/api/manifest/"), UnorderedElementsAre("/api/manifest/arm/1", "/api/manifest/broken/1"));
  EXPECT_EQ(Bound({"pick@1"}), (std::map<std::string, std::string>{{"pick@1", "a1"}}));
  auto snap = discovery->Snapshot();
  EXPECT_EQ(snap.status, "ready");
  ASSERT_EQ(snap.abilities.size(), 4u);
  // Sorted by id, the empty one comes first and the two a1 views stay in heartbeat order, so the
  // one that was accepted precedes the duplicate.
  EXPECT_EQ(snap.abilities[0].instance_id, "");
  EXPECT_EQ(snap.abilities[0].error, "heartbeat 缺少 instance UUID");
  EXPECT_EQ(snap.abilities[1].instance_id, "a1");
  EXPECT_TRUE(snap.abilities[1].selected);
  EXPECT_EQ(snap.abilities[1].error, "");
  EXPECT_EQ(snap.abilities[2].instance_id, "a1");
  EXPECT_FALSE(snap.abilities[2].selected);
  EXPECT_EQ(snap.abilities[2].error, "heartbeat 重复 instance UUID a1");
  EXPECT_EQ(snap.abilities[3].instance_id, "b1");
  // Valid JSON of the wrong kind: the prefix comes from the GET helper and the rest from the
  // manifest decoder.
  EXPECT_EQ(snap.abilities[3].error,
            "解析 AbilityFramework GET /api/manifest/broken/1 失败: Ability Manifest 应为对象，实际为列表");
  EXPECT_EQ(snap.abilities[3].status, "running");
  // Only a1 hands over task types; the duplicate does not add a second catalog.
  EXPECT_EQ(catalogs_.last().size(), 1u);
}

TEST_F(DiscoveryTest, AHeartbeatAnswerThatDoesNotDecodeFailsThePass) {
  struct Case {
    const char* name;
    std::string route;
    std::string want;
  } cases[] = {
      {"not JSON", R"({"body_text": "oops"})", "解析 AbilityFramework GET /api/ability-heartbeat 失败: "},
      {"not a list", R"({"body": {"id": "a1"}})",
       "解析 AbilityFramework GET /api/ability-heartbeat 失败: 心跳应为列表，实际为对象"},
      {"an entry of the wrong type", R"({"body": [{"id": 7}]})",
       "解析 AbilityFramework GET /api/ability-heartbeat 失败: AbilityHeartbeat.id: "},
      // A whole list, but over 4 MiB: the answer is cut there.
      {"an answer over 4 MiB",
       core::Json{{"body", core::Json::array({{{"id", "a1"}, {"instanceName", std::string(4 << 20, 'n')}}})}}.dump(),
       "解析 AbilityFramework GET /api/ability-heartbeat 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(Script({}, {}));
    // The route is spliced in as text, so each case supplies a complete JSON object, either with a
    // raw body_text or with a JSON body.
    ASSERT_TRUE(fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": )" + c.route + "}}"));
    auto discovery = Make({{"arm", ""}});
    auto pass = discovery->Refresh(ctx_);
    ASSERT_FALSE(pass);
    // Only the beginning is compared, because in some cases the text after the prefix comes from
    // the JSON library.
    EXPECT_THAT(pass.error().Message(), StartsWith(c.want));
    // Refresh returns its error without recording it, so a new discovery remains "starting" and
    // does not turn "offline".
    EXPECT_EQ(discovery->Snapshot().status, "starting");
  }
  // null is an empty list.
  Load(Script({}, {}));
  // An empty list makes a successful pass with no views. The discovery below desires no role,
  // which is enough for "degraded".
  ASSERT_TRUE(fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": {"body": null}}})"));
  auto discovery = Make({});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  EXPECT_EQ(discovery->Snapshot().status, "degraded");
}

TEST_F(DiscoveryTest, APassCutShortByItsContextChangesNothing) {
  Load(Script({Instance("a1", "arm", "1"), Instance("s1", "slow", "1")},
              {{"arm/1", ArmManifest()}, {"slow/1", Manifest({Task(1, "Scan", "eye", "scan")})}}));
  // Both roles are served in the first pass. If the cancelled pass were applied after all, scan@1
  // would lose its binding and the status would drop to degraded, so the comparisons below would
  // notice.
  auto discovery = Make({{"arm", ""}, {"eye", ""}});
  ASSERT_TRUE(discovery->Refresh(ctx_));
  const auto before = discovery->Snapshot();
  ASSERT_EQ(before.status, "ready");
  const int catalog_calls = catalogs_.calls();

  // The slow instance's manifest answer is held back until the pass is
  // cancelled.
  ASSERT_TRUE(fake_->Script(R"({"routes": {"GET /api/manifest/slow/1": {"delay_ms": 60000, "times": 1}}})"));
  // The first pass has already asked for this manifest. With its request still in the log, the
  // wait below could end before the second pass had got that far.
  ASSERT_TRUE(fake_->ClearRequests());
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The init-capture gives the thread a context of its own and avoids capturing a structured
  // binding directly, which C++17 does not allow.
  std::thread pass([&, ctx = ctx] { discovery->RefreshAndRecord(ctx); });
  // Bounds the wait at 20 s, well below the 60 s delay of the answer, so a request that never
  // comes fails the test instead of hanging it.
  auto [wait_ctx, stop_waiting] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(fake_->WaitForRequests(wait_ctx, 1, "/api/manifest/slow/1"));
  cancel();
  // Joined before anything is read: the pass has then ended, and the unchanged values are final
  // and not just early.
  pass.join();
  stop_waiting();

  auto after = discovery->Snapshot();
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.abilities, before.abilities);
  // The heartbeat and the manifest of a1 may well have been fetched by then, but nothing is handed
  // over before the pass is complete.
  EXPECT_EQ(catalogs_.calls(), catalog_calls);
  EXPECT_EQ(Bound({"pick@1", "scan@1"}), (std::map<std::string, std::string>{{"pick@1", "a1"}, {"scan@1", "s1"}}));

  // A context that has already ended records nothing either.
  discovery->RefreshAndRecord(ctx);
  EXPECT_EQ(discovery->Snapshot().revision, before.revision);
}

TEST_F(DiscoveryTest, RunMakesOnePassPerTickAndOneAtOnceAfterALongPass) {
  Load(Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}));
  ticker::testing::ManualClock clock;
  const core::Time start = clock.Now();
  auto discovery = Make({{"arm", ""}});
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread loop([&, ctx = ctx] { discovery->Run(ctx, clock); });

  // One pass at once, then the loop waits for the tick at 2 s.
  ASSERT_EQ(clock.AwaitSleep(1), start.Add(std::chrono::seconds(2)));
  EXPECT_EQ(HeartbeatRequests(), 1u);
  EXPECT_EQ(discovery->Snapshot().status, "ready");
  clock.Advance(std::chrono::seconds(2));
  ASSERT_EQ(clock.AwaitSleep(2), start.Add(std::chrono::seconds(4)));
  EXPECT_EQ(HeartbeatRequests(), 2u);
  // Jumping past two ticks (4 s and 6 s) makes one pass.
  clock.Advance(std::chrono::seconds(4));
  // The clock goes from 2 s to 6 s, past the ticks at 4 s and 6 s. They are merged into one pass,
  // and the next wait is for 8 s, so the schedule stays on multiples of 2 s from the start.
  ASSERT_EQ(clock.AwaitSleep(3), start.Add(std::chrono::seconds(8)));
  EXPECT_EQ(HeartbeatRequests(), 3u);

  cancel();
  loop.join();
  // The cancelled wait ends the loop without a last pass.
  EXPECT_EQ(HeartbeatRequests(), 3u);
}

TEST_F(DiscoveryTest, APassThatTakesFiveSecondsIsFollowedByOnePassAtOnce) {
  Load(Script({Instance("a1", "arm", "1")}, {{"arm/1", ArmManifest()}}));
  // One failing answer only, so the second pass already gets the fake's normal heartbeat and can
  // turn ready.
  ASSERT_TRUE(
      fake_->Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 503, "body_text": "busy", "times": 1}}})"));
  ticker::testing::ManualClock clock;
  const core::Time start = clock.Now();
  // The first pass fails; while it logs its warning, five seconds pass.
  auto capture = std::make_shared<LineCapture>();
  // The warning is written on the loop's own thread inside RefreshAndRecord, so advancing the
  // clock here makes the five seconds fall within the first pass without any real waiting.
  capture->on_line = [&](const core::Json&) { clock.Advance(std::chrono::seconds(5)); };
  auto discovery = Make({{"arm", ""}}, log::Logger::New(log::Level::kInfo, capture));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread loop([&, ctx = ctx] { discovery->Run(ctx, clock); });

  // The ticks at 2 s and 4 s fell during the first pass: one pass follows at
  // once, and the loop then waits for the tick at 6 s.
  ASSERT_EQ(clock.AwaitSleep(1), start.Add(std::chrono::seconds(6)));
  EXPECT_EQ(HeartbeatRequests(), 2u);
  EXPECT_EQ(discovery->Snapshot().status, "ready");
  // The second pass succeeded, so it logged nothing and the clock was not advanced again.
  EXPECT_EQ(capture->lines().size(), 1u);

  cancel();
  loop.join();
}

}  // namespace
}  // namespace talveron::pilot::discovery
