// Choosing a task's agent and robot, the robot's execution catalog and the
// skills a planning robot agent may load, against a real store.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "internal/agent/tasks/assignment_choice.h"
#include "internal/agent/tasks/planning_skills.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

// With the defaults the skill counts as usable, since it is enabled and "installed", so a call
// that overrides one argument isolates one reason for refusal. The pilot id stays unset here;
// AddRobot fills it in.
store::RobotPilotSkill ReportedSkill(std::string name, std::string version, bool enabled = true,
                                     std::string status = "installed") {
  store::RobotPilotSkill s;
  s.name = std::move(name);
  s.version = std::move(version);
  s.enabled = enabled;
  s.status = std::move(status);
  return s;
}

// Members are built in declaration order and destroyed in reverse, and the later ones hold on to
// the earlier ones: the store needs clock_, areas_ and assignments_ need the open store, and
// packages_ needs areas_, clock_ and the temporary directory. Keep that order when adding a
// member.
class RobotChoiceTest : public ::testing::Test {
 protected:
  // An online, idle, ready pilot "p-<robot>" of model "m1" on backend "sim"
  // with the skills given, changed by edit before it is saved.
  void AddRobot(const std::string& robot_id, std::vector<store::RobotPilotSkill> skills = {},
                const std::function<void(store::RobotPilot&)>& edit = nullptr) {
    store::RobotPilot pilot;
    pilot.pilot_instance_id = "p-" + robot_id;
    pilot.robot_id = robot_id;
    pilot.robot_model = "m1";
    pilot.backend = "sim";
    pilot.status = "online";
    pilot.robot_status = "idle";
    pilot.ability_framework_status = "ready";
    pilot.last_seen_at = clock_.Now();
    // Runs after the defaults, so an edit has to touch just the field a case is about, and before
    // the save, so the store sees the edited pilot.
    if (edit) edit(pilot);
    ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(pilot));
    // Stamped after edit has run, so the skills follow the id that was actually saved.
    for (auto& s : skills) s.pilot_instance_id = pilot.pilot_instance_id;
    ASSERT_TRUE(store::RobotPilots(*ts_).ReplaceRobotPilotSkills(pilot.pilot_instance_id, std::move(skills)));
  }

  // Packs a one-file archive holding SKILL.md and publishes it through packages_. extra is handed
  // to the manifest builder and carries further manifest lines, so it has to end in a newline, as
  // the callers' strings do. The default body is the text
  // CatalogHoldsTheUsableSkillsSortedWithTheRobotFacts reads back as documentation.
  void Publish(const std::string& name, const std::string& version, const std::string& extra = "",
               const std::string& body = "# Run it") {
    std::istringstream archive(skillarchive::MakeTestZip(
        {skillarchive::ZipFile("SKILL.md", skillarchive::RobotSkillManifest(name, version, extra, body))}));
    auto published = packages_.PublishSkillArchive(archive);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // An empty scope leaves approved_scope as a new Workflow has it, which is a different input from
  // the text "null", a JSON document of its own. The roster is whatever the test put in roster_,
  // empty by default.
  core::Result<workflow::TaskAssignment> Choose(const store::Task& task, const std::string& scope = "") {
    store::Workflow wf;
    if (!scope.empty()) wf.approved_scope = core::RawJSON(scope);
    return ChooseTaskAssignment(assignments_, areas_.pilots, roster_, wf, task);
  }

  // Both documents are left untouched when their argument is empty. No robot is assigned, so a
  // test that wants a preference or a catalog sets assigned_robot_id itself.
  static store::Task RobotTask(const std::string& capabilities = "", const std::string& requirements = "") {
    store::Task task;
    task.id = "task-1";
    task.required_role = "robot";
    if (!capabilities.empty()) task.required_capabilities = core::RawJSON(capabilities);
    if (!requirements.empty()) task.resource_requirements = core::RawJSON(requirements);
    return task;
  }

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir temp_;
  robot::TestStoreAreas areas_{*ts_};
  store::TaskAssignments assignments_{*ts_};
  // Publishing writes through areas_.skill_packages, the same store the catalog and the planning
  // skills read, so a package from Publish is visible to them at once.
  robot::SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_, temp_.path().string()};
  std::vector<runtime::AgentInfo> roster_;
};

runtime::AgentInfo Member(std::string id, std::string role, std::string mode, std::string status = "idle") {
  runtime::AgentInfo info;
  info.id = std::move(id);
  info.role = std::move(role);
  info.mode = std::move(mode);
  info.status = std::move(status);
  return info;
}

// The roster order decides, not how idle a worker is: a-coord drops out by mode and b-dev by
// status, and c-dev is then taken although it is running and d-dev further down is idle.
TEST_F(RobotChoiceTest, WorkerTasksGoToTheFirstLiveWorkerOfTheTrimmedRole) {
  roster_ = {Member("a-coord", "developer", "coordinator"), Member("b-dev", "developer", "worker", "stopped"),
             Member("c-dev", "developer", "worker", "running"), Member("d-dev", "developer", "worker")};
  store::Task task;
  task.required_role = " developer ";
  auto chosen = Choose(task);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->agent_id, "c-dev");
  EXPECT_EQ(chosen->robot_id, "");

  // With the two live workers gone, what is left has the right role but the wrong mode or a
  // stopped status. The choice then reports a wait for a resource instead of falling back to the
  // coordinator.
  roster_ = {Member("a-coord", "developer", "coordinator"), Member("b-dev", "developer", "worker", "stopped")};
  auto waiting = Choose(task);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(core::Is(waiting.error(), workflow::ErrTaskWaitingResource));
}

TEST_F(RobotChoiceTest, RobotRoleWithBlanksTakesTheRobotBranch) {
  // This worker's role is literally "robot". If the blanks were trimmed only for the roster lookup
  // and not for the branch, the task would go to "robot-worker" instead of "robot:r1".
  roster_ = {Member("robot-worker", "robot", "worker")};
  AddRobot("r1");
  store::Task task = RobotTask();
  task.required_role = "  robot\t";
  auto chosen = Choose(task);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->agent_id, "robot:r1");
  EXPECT_EQ(chosen->robot_id, "r1");
}

// The assigned robot is a preference. With none set, r1 wins by order; with r2 set, r2 wins
// although r1 is just as available.
TEST_F(RobotChoiceTest, ThePreferredAssignedRobotWinsElseTheFirstInOrder) {
  AddRobot("r1");
  AddRobot("r2");
  store::Task task = RobotTask();
  auto first = Choose(task);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->robot_id, "r1");

  task.assigned_robot_id = "r2";
  auto preferred = Choose(task);
  ASSERT_TRUE(preferred) << preferred.error().Message();
  EXPECT_EQ(preferred->agent_id, "robot:r2");
}

// r1's pilot row still says online and idle, so only the run session keeps it from being chosen.
// Being the assigned robot does not help it either: the choice moves on to r2.
TEST_F(RobotChoiceTest, ARobotHeldByAnActiveRunIsPassedOver) {
  AddRobot("r1");
  AddRobot("r2");
  auto project = workflow::NewActiveProject(*ts_, "p");
  ASSERT_TRUE(project) << project.error().Message();
  ASSERT_TRUE(workflow::NewConversation(*ts_, "cs-1", "u1", project->id));
  store::RunSession run;
  run.id = "run-1";
  run.conversation_id = "cs-1";
  run.status = "running";
  ASSERT_TRUE(store::Runs(*ts_).CreateRunSession(run));
  // The robot is written straight into the row, after the run has been created, so that the run
  // holds r1 without a whole robot execution being set up.
  ASSERT_TRUE(ts_.Raw().Exec("UPDATE run_sessions SET robot_id = 'r1' WHERE id = 'run-1'", {}));

  store::Task task = RobotTask();
  task.assigned_robot_id = "r1";
  auto chosen = Choose(task);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->robot_id, "r2");
}

// Each case saves r1 again from AddRobot's defaults, so one changed fact alone must disqualify it.
// An execution id is enough even while the robot status is still "idle", and "Ready" fails because
// the framework status is compared with its case.
TEST_F(RobotChoiceTest, OnlyAvailableRobotsQualify) {
  struct Case {
    const char* name;
    std::function<void(store::RobotPilot&)> edit;
  } cases[] = {
      {"offline", [](store::RobotPilot& p) { p.status = "offline"; }},
      {"busy", [](store::RobotPilot& p) { p.robot_status = "running"; }},
      {"executing", [](store::RobotPilot& p) { p.current_execution_id = "rex-1"; }},
      {"framework starting", [](store::RobotPilot& p) { p.ability_framework_status = "starting"; }},
      {"framework Ready", [](store::RobotPilot& p) { p.ability_framework_status = "Ready"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddRobot("r1", {}, c.edit);
    auto chosen = Choose(RobotTask());
    ASSERT_FALSE(chosen);
    EXPECT_TRUE(core::Is(chosen.error(), workflow::ErrTaskWaitingResource));
  }
}

TEST_F(RobotChoiceTest, ScopeAndRequirementsNarrowTheRobots) {
  // r1 is model m1 on backend sim and r2 is m2 on ros. Since r1 comes first in order, a case that
  // wants r2 shows that the filter removed r1, while a case that wants r1 may have removed
  // nothing.
  AddRobot("r1");
  AddRobot("r2", {}, [](store::RobotPilot& p) {
    p.robot_model = "m2";
    p.backend = "ros";
  });
  struct Case {
    const char* name;
    std::string scope, requirements, want;  // want "" = waiting
  } cases[] = {
      {"empty lists allow all", R"({"robot_ids":[],"robot_models":[]})", "", "r1"},
      {"scope id with blanks", R"({"robot_ids":[" r2 "]})", "", "r2"},
      {"scope model", R"({"robot_models":["m2"]})", "", "r2"},
      {"scope outside every robot", R"({"robot_ids":["r9"]})", "", ""},
      {"requirement backend", "", R"({"backends":["ros"]})", "r2"},
      {"requirement model", "", R"({"robot_models":["m1"]})", "r1"},
      {"requirement id", "", R"({"robot_ids":["r2"]})", "r2"},
      {"case matters", "", R"({"backends":["ROS"]})", ""},
      {"unreadable scope imposes nothing", R"({"robot_ids":"r2"})", "", "r1"},
      {"null documents", "null", "null", "r1"},
  };
  // The scope belongs to the workflow and the requirements to the task, yet both filter the same
  // way. A list that matches no robot means waiting, whereas a list of the wrong type, such as the
  // string "r2" for robot_ids, filters nothing and leaves r1 first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = Choose(RobotTask("", c.requirements), c.scope);
    if (c.want.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_TRUE(core::Is(chosen.error(), workflow::ErrTaskWaitingResource));
    } else {
      ASSERT_TRUE(chosen) << chosen.error().Message();
      EXPECT_EQ(chosen->robot_id, c.want);
    }
  }
}

TEST_F(RobotChoiceTest, CapabilitiesComeFromHealthyAbilitiesAndUsableSkills) {
  AddRobot("r1",
           {ReportedSkill("pick", "1"), ReportedSkill("place", "1", false), ReportedSkill("wipe", "1", true, "failed"),
            ReportedSkill("scan", "1", true, "Installed"), ReportedSkill("pour", "1")},
           [](store::RobotPilot& p) {
             // Roles and actions are trimmed, so the first ability gives "arm" and "grasp", and
             // its empty string and the number 7 do no harm. "look" is listed by the unhealthy
             // camera too, but counts only through the last ability, which is healthy and needs no
             // role.
             p.abilities = core::Json::parse(R"([
               {"healthy": true, "role": " arm ", "actions": [" grasp ", "", 7]},
               {"healthy": false, "role": "camera", "actions": ["look"]},
               {"healthy": "true", "actions": ["drive"]},
               {"healthy": true, "actions": ["look"]}])");
           });
  // "place", "wipe" and "scan" are allowed here so that each fails through its own flaw alone.
  // "pour" is left out, though enabled and installed, so that the scope is the sole reason it
  // fails.
  const std::string scope = R"({"allowed_skills":["pick","place","wipe","scan"]})";
  struct Case {
    std::string required;
    bool met;
  } cases[] = {
      {R"(["arm","grasp","look","pick"])", true},
      {R"(["camera"])", false},  // only an unhealthy ability has it
      {R"(["drive"])", false},   // healthy is not the JSON value true
      {R"(["place"])", false},   // disabled skill
      {R"(["wipe"])", false},    // not installed
      {R"(["scan"])", false},    // "Installed" is not "installed" here
      {R"(["pour"])", false},    // outside allowed_skills
      {R"([" pick"])", false},   // required names are not trimmed
      {"[]", true},
      {"null", true},
      {R"({"pick":1})", true},  // unreadable: requires nothing
  };
  // A required list is met only as a whole: the first case draws "arm", "grasp" and "look" from
  // abilities and "pick" from a skill.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required);
    auto chosen = Choose(RobotTask(c.required), scope);
    EXPECT_EQ(chosen.has_value(), c.met);
  }
}

// "scan" has no published package, yet the build succeeds because its status is "failed": skills
// that are not usable are dropped before their package is looked up. "INSTALLED" is accepted here,
// while the capability match in the test above refuses "Installed".
TEST_F(RobotChoiceTest, CatalogHoldsTheUsableSkillsSortedWithTheRobotFacts) {
  Publish("pick", "2", "when_to_use: Cups on a table.\nruntime:\n  input_model: PickInput\n  result_model: 5\n");
  Publish("pick", "1");
  Publish("move", "1");
  Publish("wipe", "1");
  AddRobot("r1",
           {ReportedSkill("pick", "2", true, "INSTALLED"), ReportedSkill("pick", "1"), ReportedSkill("move", "1"),
            ReportedSkill("wipe", "1", false), ReportedSkill("scan", "1", true, "failed")},
           [](store::RobotPilot& p) {
             // A robot with a running execution cannot be chosen for a task, but its catalog can
             // still be built, since runs of its own task need it.
             p.current_execution_id = "rex-7";
             // Only 0.3 survives of the three dimensions: -1 is not positive and "0.5" is a
             // string, so both are read as 0 and then left out of the JSON checked below.
             p.configuration = core::Json::parse(
                 R"({"sdk":{"options":{"base_footprint_radius_m":0.3,"navigation_resolution_m":-1,
                     "manipulation_work_distance_m":"0.5"}}})");
           });
  store::Task task = RobotTask();
  task.assigned_robot_id = " r1 ";
  auto view = RobotCatalog(areas_.pilots, areas_.skill_packages).Build(store::Workflow{}, task);
  ASSERT_TRUE(view) << view.error().Message();
  std::vector<std::string> names;
  for (const auto& s : view->skills) names.push_back(s.name + "@" + s.version);
  // The pilot reported pick@2 first and move last, so this order comes from the catalog's sort.
  EXPECT_EQ(names, (std::vector<std::string>{"move@1", "pick@1", "pick@2"}));
  const auto& pick2 = view->skills[2];
  EXPECT_EQ(pick2.when_to_use, "Cups on a table.");
  EXPECT_EQ(pick2.input_model, "PickInput");
  // The manifest gave the number 5, and a value that is not a string is read as empty instead of
  // failing the build.
  EXPECT_EQ(pick2.result_model, "");
  EXPECT_EQ(pick2.description, "Picks a cup from the table.");
  ASSERT_EQ(pick2.required_actions.size(), 1u);
  EXPECT_EQ(pick2.stop_actions.at(0).value("type", ""), "stop_arm");

  EXPECT_EQ(core::Marshal(ToJson(view->robot)),
            R"({"id":"r1","pilot_instance_id":"p-r1","model":"m1","backend":"sim","status":"idle",)"
            R"("ability_framework_status":"ready","current_execution_id":"rex-7","base_footprint_radius_m":0.3})");
  // "move" was published without extra manifest lines, so when_to_use and both models are left
  // out. The documentation is left out too, as Build does not fill it.
  EXPECT_EQ(core::Marshal(ToJson(view->skills[0])),
            R"({"name":"move","version":"1","description":"Picks a cup from the table.",)"
            R"("required_actions":[{"type":"move_arm"}],"stop_actions":[{"type":"stop_arm"}]})");

  auto doc = RobotCatalog(areas_.pilots, areas_.skill_packages).SkillDocumentation("pick", "1");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, "# Run it");
}

TEST_F(RobotChoiceTest, CatalogRefusals) {
  Publish("pick", "1");
  // "move" is disabled and was never published. The message expected for r1 is the one about no
  // enabled skills, so a disabled skill must be skipped before its missing package can raise an
  // error.
  AddRobot("r1", {ReportedSkill("pick", "1", false), ReportedSkill("move", "1", false)});
  AddRobot("r2", {ReportedSkill("ghost", "1")});
  AddRobot("r3", {ReportedSkill("pick", "1")});
  struct Case {
    std::string robot, scope, message;
    bool waiting;
  } cases[] = {
      {"  ", "", "Robot Task 尚未分配 Robot: Task 正在等待兼容资源", true},
      {"r1", "", "Robot r1 没有已启用的 Robot Skill: Task 正在等待兼容资源", true},
      {"r3", R"({"allowed_skills":["move"]})", "Robot r3 没有已启用的 Robot Skill: Task 正在等待兼容资源", true},
      {"r2", "", "Robot r2 的 Skill ghost@1 缺少 Server 发布记录: 记录不存在", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot);
    store::Task task = RobotTask();
    task.assigned_robot_id = c.robot;
    store::Workflow wf;
    if (!c.scope.empty()) wf.approved_scope = core::RawJSON(c.scope);
    auto view = RobotCatalog(areas_.pilots, areas_.skill_packages).Build(wf, task);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Message(), c.message);
    // Only a missing assignment and an empty skill list are waits. A usable skill without a
    // published package is a different failure, and callers tell the two apart by this error
    // value.
    EXPECT_EQ(core::Is(view.error(), workflow::ErrTaskWaitingResource), c.waiting);
  }
  // No pilot exists for r9, so the store's own error comes back without the catalog's wording
  // around it.
  store::Task unknown = RobotTask();
  unknown.assigned_robot_id = "r9";
  auto missing = RobotCatalog(areas_.pilots, areas_.skill_packages).Build(store::Workflow{}, unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), store::ErrNotFound));
}

RobotTaskSkillView CatalogSkill(std::string name, std::string version, std::string description,
                                std::string when_to_use = "") {
  RobotTaskSkillView view;
  view.name = std::move(name);
  view.version = std::move(version);
  view.description = std::move(description);
  view.when_to_use = std::move(when_to_use);
  return view;
}

// Its "pick" clashes with the robot skill of that name and carries its own body, so it shows at
// once which of the two won. "notes" has no rival and must stay.
class TwoProjectSkills final : public skill::SkillStore {
 public:
  std::optional<skill::Skill> Get(std::string_view name) const override {
    // List() returns a temporary vector that lives until the loop ends, and the match is copied
    // into the result, so nothing refers to it afterwards.
    for (auto& s : List()) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  std::vector<skill::Skill> List() const override {
    skill::Skill a;
    a.name = "notes";
    a.description = "Takes notes";
    skill::Skill b;
    b.name = "pick";
    b.description = "Project pick";
    b.body = "project body";
    return {a, b};
  }
  // Empty on purpose for the check of the combined summary: the lines expected there cannot have
  // come from here.
  std::string Summary() const override { return ""; }
};

TEST_F(RobotChoiceTest, RobotSkillsReplaceProjectSkillsOfTheSameName) {
  Publish("pick", "1", "when_to_use: Cups.\n", "# Robot pick");
  Publish("zap", "1");
  RobotTaskPlanningView catalog;
  // These views carry no documentation, so the body expected for "pick" has to be read from the
  // published package.
  catalog.skills = {CatalogSkill("pick", "1", "Robot pick", "Cups."), CatalogSkill("zap", "1", "Zaps")};
  auto combined = CombineTaskPlanningSkills(areas_.skill_packages, std::make_shared<TwoProjectSkills>(), catalog);
  ASSERT_TRUE(combined) << combined.error().Message();
  ASSERT_TRUE(*combined);
  const auto& skills = **combined;
  std::vector<std::string> names;
  for (const auto& s : skills.List()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "pick", "zap"}));
  auto pick = skills.Get("pick");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->body, "# Robot pick");
  EXPECT_EQ(pick->category, "robot");
  EXPECT_EQ(pick->when_to_use, "Cups.");
  EXPECT_EQ(pick->dir, "");
  EXPECT_TRUE(skills.Get("notes"));
  EXPECT_FALSE(skills.Get("other"));
  EXPECT_EQ(skills.Summary(), "- notes: Takes notes\n- pick: Robot pick\n- zap: Zaps");

  // Success with a null pointer means there are no skills at all, so a caller must check the
  // result first and then the pointer.
  auto none = CombineTaskPlanningSkills(areas_.skill_packages, nullptr, RobotTaskPlanningView{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // One catalog skill without a package fails the whole combination, even though "pick" and "zap"
  // could be read.
  catalog.skills.push_back(CatalogSkill("ghost", "1", ""));
  auto missing = CombineTaskPlanningSkills(areas_.skill_packages, nullptr, catalog);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), store::ErrNotFound));
}

}  // namespace
}  // namespace talveron::agent::tasks
