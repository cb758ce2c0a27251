/*
 * Checks how workflows, their tasks and subtasks are stored, read, planned and moved between
 * statuses, by running the store against a test database. The fixture opens a store for every test
 * and seeds projects and workflows with plain SQL; plans then go through validateDraft and
 * ReplacePlanTx, in that order, because validation fills in missing identifiers. Changes are made
 * through Workflows and checked both in the returned record and in the table rows. A revision
 * number ties the steps together: a caller passes the one it last saw, and a successful change
 * raises it by one. Draft validation and draft JSON are tested without a database.
 */
#include "internal/store/workflows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflow_plan_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {

namespace {

// The workflow row helpers, each in a transaction of its own.
core::Status ReplacePlan(Store& st, const Workflow& wf, const WorkflowDraft& draft, core::Time now) {
  // A failed helper returns before Commit, so whatever it had written is dropped with the
  // transaction. ReplacePlanFailureNamesTheRecord depends on this when it expects an empty tasks
  // table.
  auto tx = st.db().Begin();
  if (!tx) return core::Fail(tx.error());
  if (auto r = ReplacePlanTx(*tx, wf, draft, now); !r) return r;
  return tx->Commit();
}
// Errors of the row helper are passed on unchanged, so a test can still tell a missing workflow
// from a constraint error.
core::Status SaveRevision(Store& st, const std::string& id, int64_t revision, core::Time now) {
  auto tx = st.db().Begin();
  if (!tx) return core::Fail(tx.error());
  if (auto r = SaveWorkflowRevisionTx(*tx, id, revision, now); !r) return r;
  return tx->Commit();
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The three times rise in order and differ in their fractions, which makes the JSON form visible:
// .5 prints as "12:00:00.5Z", the whole second of kWorkflowT1 as "12:01:00Z", and .25 as
// "12:02:00.25Z".
const core::Time kWorkflowT0 = core::Time::FromUnix(1797422400, 500000000);  // 2026-12-16 12:00:00.5 UTC
const core::Time kWorkflowT1 = core::Time::FromUnix(1797422460);
const core::Time kWorkflowT2 = core::Time::FromUnix(1797422520, 250000000);

// Fixture for the tests that need a database. The seed helpers write rows directly, so a test can
// start from a status or revision without walking through the transitions that lead there.
class WorkflowsTest : public ::testing::Test {
 protected:
  // A new store for each test lets tests reuse identifiers such as proj-1 and count rows over
  // whole tables.
  void SetUp() override { ts_ = std::make_unique<TestStore>(OpenTestStore()); }

  // The first dereference reaches the TestStore held by the pointer, the second the Store inside
  // it.
  Store& st() { return **ts_; }

  // Goes past the Workflows methods and their checks; tests use it to set up rows those methods
  // would refuse to produce, and to break the schema on purpose.
  void Exec(std::string_view sql, const std::vector<Arg>& args = {}) { sqltest::ExecSQL(*ts_, sql, args); }

  // Serves for any single integer, so tests also read revision columns with it and not just
  // COUNT(*).
  int64_t Count(std::string_view sql, const std::vector<Arg>& args = {}) { return sqltest::QueryInt(*ts_, sql, args); }

  std::string Text(std::string_view sql, const std::vector<Arg>& args = {}) {
    return sqltest::QueryText(*ts_, sql, args);
  }

  // The project starts at revision 1 with its update time at kWorkflowT0, so a later bump to
  // revision 2 or a new update time can only come from the code under test.
  void SeedProject(const std::string& id, const std::string& mode = "running") {
    Exec(
        "INSERT INTO projects (id, name, workspace_root, created_at, updated_at, mode, revision) "
        "VALUES (?, ?, ?, ?, ?, ?, 1)",
        {id, "P " + id, "/tmp/" + id, kWorkflowT0, kWorkflowT0, mode});
  }

  // A workflow row as approval leaves it, with the given status and
  // revisions.
  void SeedWorkflow(const std::string& id, const std::string& project_id, const std::string& status,
                    int64_t revision = 1, int64_t confirmed = 1, core::Time created = kWorkflowT0,
                    core::Time updated = kWorkflowT0) {
    // created is bound twice, for created_at and for started_at. ended_at is not set even when the
    // status is a terminal one, so a test that looks at ended_at sees only what a transition
    // wrote.
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES (?, ?, 'conv-1', 'goal', '{}', '[]', '[]', '{}', ?, '', ?, ?, ?, ?, ?)",
        {id, project_id, status, revision, confirmed, created, created, updated});
  }

  // A failed read marks the test as failed but does not stop it; the caller goes on with an empty
  // Workflow.
  Workflow WorkflowRecord(const std::string& id) {
    auto wf = Workflows(st()).GetWorkflow(id);
    EXPECT_TRUE(wf) << wf.error().Message();
    return wf ? *wf : Workflow{};
  }

  // Stores a validated draft under the workflow.
  void Replace(const std::string& wf_id, WorkflowDraft draft) {
    // Validation has to come first, since it changes the draft: it generates blank identifiers and
    // trims roles. The draft is taken by value, so the caller's copy keeps its original form. A
    // failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(validateDraft(draft));
    // Plans are written at kWorkflowT1, one step after the seeded rows, which is why tasks and
    // subtasks show 12:01:00 as their creation time.
    auto r = ReplacePlan(st(), WorkflowRecord(wf_id), draft, kWorkflowT1);
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::unique_ptr<TestStore> ts_;
};

// ---- records and reads ----

TEST_F(WorkflowsTest, EmptyWorkflowViewJsonForm) {
  SeedProject("proj-1");
  // Written out instead of using SeedWorkflow because this row needs a source interaction, JSON
  // columns with content, and no started_at.
  Exec(
      "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
      "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, source_interaction_id, "
      "created_at, updated_at) VALUES ('wf-1', 'proj-1', 'conv-1', 'g', '{\"area\":[1,2]}', '[\"c<1\"]', '[]', "
      "'{}', 'running', '', 1, 1, 'inter-1', ?, ?)",
      {kWorkflowT0, kWorkflowT1});
  auto view = Workflows(st()).GetWorkflowView("wf-1");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(core::Marshal(ToJson(*view)),
            R"({"workflow":{"id":"wf-1","project_id":"proj-1","conversation_id":"conv-1","goal":"g",)"
            R"("approved_scope":{"area":[1,2]},"constraints":["c\u003c1"],"completion_criteria":[],"map_scope":{},)"
            R"("status":"running","revision":1,"confirmed_revision":1,"created_at":"2026-12-16T12:00:00.5Z",)"
            R"("updated_at":"2026-12-16T12:01:00Z"},"tasks":[],"subtasks":[],"dependencies":[],)"
            R"("subtask_dependencies":[]})");
  // The source interaction is loaded into the record although the JSON above does not show it.
  EXPECT_EQ(view->workflow.source_interaction_id, "inter-1");
  EXPECT_FALSE(view->workflow.started_at.has_value());
}

TEST_F(WorkflowsTest, TaskAndSubTaskJsonForms) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  WorkflowDraft d = TwoTaskDraft();
  // The blank after the colon is there to be removed: the stored and returned text is {"shelf":3}.
  d.tasks[0].input = core::RawJSON(R"({"shelf": 3})");
  Replace("wf-1", d);

  auto task = Workflows(st()).GetTask("task-a");
  ASSERT_TRUE(task);
  // A fresh task has assignment revision 0 but row revision 1; the two are counted separately. The
  // context identifier is the task identifier with "task:" in front.
  EXPECT_EQ(core::Marshal(ToJson(*task)),
            R"({"id":"task-a","workflow_id":"wf-1","position":0,"required_role":"robot",)"
            R"("required_capabilities":[],"resource_requirements":{},"assignment_revision":0,"goal":"pick",)"
            R"("input":{"shelf":3},"completion_criteria":[],"status":"pending","evidence":[],)"
            R"("context_id":"task:task-a","revision":1,"created_at":"2026-12-16T12:01:00Z",)"
            R"("updated_at":"2026-12-16T12:01:00Z"})");

  // Assigned, waiting and ended fields appear once set.
  Exec(
      "UPDATE tasks SET assigned_agent_id = 'agent-1', assigned_robot_id = 'robot-1', assignment_revision = 1, "
      "waiting_reason = 'waiting_input', result_summary = 'done', ended_at = ? WHERE id = 'task-a'",
      {kWorkflowT2});
  // The row is read again because the UPDATE went around the record fetched earlier.
  core::Json j = ToJson(*Workflows(st()).GetTask("task-a"));
  EXPECT_EQ(j["assigned_agent_id"], "agent-1");
  EXPECT_EQ(j["assigned_robot_id"], "robot-1");
  // The waiting_reason column appears under the key "reason", the same key a workflow uses.
  EXPECT_EQ(j["reason"], "waiting_input");
  EXPECT_EQ(j["result_summary"], "done");
  EXPECT_EQ(j["ended_at"], "2026-12-16T12:02:00.25Z");

  auto sub = Workflows(st()).GetSubTask("s2");
  ASSERT_TRUE(sub);
  // Position 1 is the second place within the task, counted from zero. The subtask's prerequisite
  // is not part of this form; the workflow view lists such edges separately.
  EXPECT_EQ(core::Marshal(ToJson(*sub)),
            R"({"id":"s2","task_id":"task-a","position":1,"kind":"agent_step","goal":"check","spec":{},)"
            R"("completion_criteria":[],"evidence":[],"status":"pending","result":{},"revision":1,)"
            R"("created_at":"2026-12-16T12:01:00Z","updated_at":"2026-12-16T12:01:00Z"})");
}

TEST_F(WorkflowsTest, ViewListsSubtasksFlatInPlanOrder) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  WorkflowDraft d = TwoTaskDraft();
  // Identifiers that sort against the plan order.
  d.tasks[0].id = "z-task";
  // Task order in the draft is now z-task, a-task, the reverse of the alphabetical order, so
  // sorting by identifier would be noticed.
  d.tasks[1].id = "a-task";
  d.tasks[0].subtasks[0].id = "z1";
  d.tasks[0].subtasks[1].id = "a1";
  // The prerequisite has to be renamed together with the subtask it names, otherwise validation
  // would report it as missing.
  d.tasks[0].subtasks[1].depends_on = {"z1"};
  d.tasks[1].subtasks[0].id = "m1";
  // The dependent task stands first and its prerequisite second: a-task waits for z-task. The
  // draft's former edge must go, as it names identifiers that no longer exist.
  d.dependencies = {TaskDependency{"a-task", "z-task"}};
  Replace("wf-1", d);

  auto view = Workflows(st()).GetWorkflowView("wf-1");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->tasks.size(), 2u);
  EXPECT_EQ(view->tasks[0].id, "z-task");
  EXPECT_EQ(view->tasks[1].id, "a-task");
  std::vector<std::string> subs;
  for (const auto& s : view->subtasks) subs.push_back(s.id);
  // Subtasks follow the position of their task and then their own: z1 and a1 from z-task, then m1
  // from a-task. Sorted by identifier the list would read a1, m1, z1.
  EXPECT_EQ(subs, (std::vector<std::string>{"z1", "a1", "m1"}));
  EXPECT_EQ(view->dependencies, (std::vector<TaskDependency>{{"a-task", "z-task"}}));
  // The fields are the owning task, the dependent subtask and the prerequisite, so within z-task
  // a1 waits for z1.
  EXPECT_EQ(view->subtask_dependencies, (std::vector<SubTaskDependency>{{"z-task", "a1", "z1"}}));

  auto listed = Workflows(st()).ListSubTasks("z-task");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "z1");
  auto tasks = Workflows(st()).ListTasks("wf-1");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 2u);
  // An unknown workflow gives an empty list and no error, unlike GetWorkflow, which reports
  // ErrNotFound.
  EXPECT_TRUE(Workflows(st()).ListTasks("wf-none")->empty());
}

TEST_F(WorkflowsTest, ListWorkflowsFiltersEndedAndOrdersByUpdate) {
  SeedProject("proj-1");
  // The open workflow has the oldest update time, so it comes last in the full list and cannot owe
  // its place to being open.
  SeedWorkflow("wf-open", "proj-1", "paused", 1, 1, kWorkflowT0, kWorkflowT0);
  SeedWorkflow("wf-a", "proj-1", "completed", 1, 1, kWorkflowT0, kWorkflowT2);
  // Same creation and update time as wf-a, to settle how a tie is ordered.
  SeedWorkflow("wf-b", "proj-1", "failed", 1, 1, kWorkflowT0, kWorkflowT2);
  SeedWorkflow("wf-c", "proj-1", "stopped", 1, 1, kWorkflowT0, kWorkflowT1);
  SeedProject("proj-2");
  // Belongs to another project and must stay out of both lists below, although it is open.
  SeedWorkflow("wf-other", "proj-2", "running");

  auto ids = [](const std::vector<Workflow>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.id);
    return out;
  };
  // Without the ended ones, completed, failed and stopped rows are dropped; a paused workflow
  // still counts as open.
  auto open = Workflows(st()).ListWorkflows("proj-1", false);
  ASSERT_TRUE(open);
  EXPECT_EQ(ids(*open), (std::vector<std::string>{"wf-open"}));
  auto all = Workflows(st()).ListWorkflows("proj-1", true);
  ASSERT_TRUE(all);
  // Latest update first: the two rows at kWorkflowT2, with wf-b ahead of wf-a in the tie, then
  // wf-c at kWorkflowT1 and wf-open at kWorkflowT0.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"wf-b", "wf-a", "wf-c", "wf-open"}));
  EXPECT_TRUE(Workflows(st()).ListWorkflows("proj-none", true)->empty());
}

TEST_F(WorkflowsTest, ListUnfinishedWorkflowsLeavesOutPendingAndEnded) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"wf-1", "stopping"}, {"wf-2", "pending"}, {"wf-3", "running"}, {"wf-4", "completed"}, {"wf-5", "paused"}};
  // Times run backwards from here, one second per row: wf-1 gets kWorkflowT2 and wf-5 a time four
  // seconds earlier.
  core::Time created = kWorkflowT2;
  for (const auto& [id, status] : rows) {
    SeedProject("p-" + id);
    SeedWorkflow(id, "p-" + id, status, 1, 1, created, created);
    created = created.Add(-std::chrono::seconds(1));  // later rows are older
  }
  auto list = Workflows(st()).ListUnfinishedWorkflows();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  // The oldest comes first, so the result is the reverse of the insertion order. A stopping
  // workflow is still unfinished, while pending wf-2 and completed wf-4 are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"wf-5", "wf-3", "wf-1"}));
}

TEST_F(WorkflowsTest, MissingRowsAndDatabaseFailures) {
  auto wf = Workflows(st()).GetWorkflow("wf-none");
  ASSERT_FALSE(wf);
  EXPECT_TRUE(wf.error().SameIdentity(ErrNotFound));
  EXPECT_TRUE(Workflows(st()).GetTask("task-none").error().SameIdentity(ErrNotFound));
  EXPECT_TRUE(Workflows(st()).GetSubTask("subtask-none").error().SameIdentity(ErrNotFound));
  EXPECT_TRUE(Workflows(st()).GetWorkflowView("wf-none").error().SameIdentity(ErrNotFound));

  // With the tables renamed, queries fail in the database itself. That must not look like a
  // missing row, because a caller may take ErrNotFound as a normal answer.
  Exec("ALTER TABLE workflows RENAME TO workflows_gone");
  Exec("ALTER TABLE tasks RENAME TO tasks_gone");
  auto broken = Workflows(st()).GetWorkflow("wf-1");
  ASSERT_FALSE(broken);
  // GetWorkflow puts its own text before the database error; GetTask, checked below, hands the
  // error on without such a prefix.
  EXPECT_THAT(broken.error().Message(), StartsWith("读取 Workflow 失败: "));
  EXPECT_FALSE(core::Is(broken.error(), ErrNotFound));
  auto task = Workflows(st()).GetTask("t");
  ASSERT_FALSE(task);
  EXPECT_THAT(task.error().Message(), HasSubstr("no such table: tasks"));
  EXPECT_THAT(task.error().Message(), Not(HasSubstr("读取")));
  // The list calls report the failure too; an empty list here would hide a broken database behind
  // the answer for an unknown project.
  EXPECT_FALSE(Workflows(st()).ListWorkflows("p", true));
  EXPECT_FALSE(Workflows(st()).ListTasks("wf-1"));
}

// ---- plan drafts ----

TEST(ValidateDraftTest, RulesInOrder) {
  // Builds a task from the fields the rules look at; the JSON fields stay empty.
  auto task = [](std::string id, std::string role, std::string goal, std::vector<SubTaskDraft> subs = {}) {
    TaskDraft t;
    t.id = std::move(id);
    t.required_role = std::move(role);
    t.goal = std::move(goal);
    t.subtasks = std::move(subs);
    return t;
  };
  auto sub = [](std::string id, std::string kind, std::string goal, std::vector<std::string> deps = {}) {
    // Filled by position: identifier, kind, goal, two empty JSON values, then the prerequisites.
    // Reordering the fields of SubTaskDraft would change what these cases test.
    return SubTaskDraft{std::move(id), std::move(kind), std::move(goal), {}, {}, std::move(deps)};
  };
  // The draft is filled by position as well: the goal, three JSON fields left empty, the tasks,
  // and last the task dependencies.
  struct Case {
    const char* name;
    WorkflowDraft draft;
    const char* message;  // nullptr: passes
  };
  // Several drafts break more than one rule at once, and the expected message then shows which
  // check comes first. With the edge {"x", "y"} both ends are unknown, and the dependent x is the
  // one reported. The edges {a,b}, {b,a}, {a,a} contain a circle, yet the self-dependency is
  // named, since single edges are checked before the search for circles.
  std::vector<Case> cases = {
      // The goal is checked before anything of the tasks.
      {"blank goal", {" \t", {}, {}, {}, {task("", "", "")}, {}}, "goal 不能为空"},
      {"no tasks", {"g", {}, {}, {}, {}, {}}, nullptr},
      {"blank task goal before role", {"g", {}, {}, {}, {task("a", "", "  ")}, {}}, "Task goal 不能为空"},
      {"blank role", {"g", {}, {}, {}, {task("a", " \n ", "x")}, {}}, "Task required_role 不能为空"},
      {"duplicate task id", {"g", {}, {}, {}, {task("a", "r", "x"), task("a", "r", "y")}, {}}, "Task ID 重复"},
      // Subtasks of the first task are checked before the second task.
      {"subtask goal before later task",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", "agent_step", " ")}), task("a", "r", "y")}, {}},
       "SubTask goal 不能为空"},
      {"kind with a blank",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", " robot_skill", "x")})}, {}},
       "SubTask kind 只能是 robot_skill 或 agent_step"},
      {"empty kind",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", "", "x")})}, {}},
       "SubTask kind 只能是 robot_skill 或 agent_step"},
      {"duplicate subtask id",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", "agent_step", "x"), sub("s", "robot_skill", "y")})}, {}},
       "SubTask ID 重复"},
      // Identity checks of all subtasks run before their dependencies.
      {"subtask kind before dependency",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", "agent_step", "x", {"zz"}), sub("t", "bad", "y")})}, {}},
       "SubTask kind 只能是 robot_skill 或 agent_step"},
      {"subtask self",
       {"g", {}, {}, {}, {task("a", "r", "x", {sub("s", "agent_step", "x", {"s"})})}, {}},
       "SubTask 不能依赖自身"},
      {"subtask of another task",
       {"g",
        {},
        {},
        {},
        {task("a", "r", "x", {sub("s", "agent_step", "x")}), task("b", "r", "y", {sub("t", "agent_step", "y", {"s"})})},
        {}},
       "SubTask 前置依赖不存在"},
      {"subtask circle",
       {"g",
        {},
        {},
        {},
        {task("a", "r", "x", {sub("s", "agent_step", "x", {"t"}), sub("t", "agent_step", "y", {"s"})})},
        {}},
       "SubTask 依赖存在环"},
      {"same subtask id in two tasks",
       {"g",
        {},
        {},
        {},
        {task("a", "r", "x", {sub("s", "agent_step", "x")}), task("b", "r", "y", {sub("s", "agent_step", "y")})},
        {}},
       nullptr},
      {"task self", {"g", {}, {}, {}, {task("a", "r", "x")}, {{"a", "a"}}}, "Task 不能依赖自身"},
      {"unknown prerequisite", {"g", {}, {}, {}, {task("a", "r", "x")}, {{"a", "x"}}}, "前置 Task 不存在"},
      {"unknown dependent", {"g", {}, {}, {}, {task("a", "r", "x")}, {{"x", "a"}}}, "依赖目标 Task 不存在"},
      {"unknown both", {"g", {}, {}, {}, {task("a", "r", "x")}, {{"x", "y"}}}, "依赖目标 Task 不存在"},
      {"edges checked before the circle",
       {"g", {}, {}, {}, {task("a", "r", "x"), task("b", "r", "y")}, {{"a", "b"}, {"b", "a"}, {"a", "a"}}},
       "Task 不能依赖自身"},
      {"circle",
       {"g", {}, {}, {}, {task("a", "r", "x"), task("b", "r", "y")}, {{"a", "b"}, {"b", "a"}}},
       "Task 依赖存在环"},
      {"long circle",
       {"g",
        {},
        {},
        {},
        {task("a", "r", "x"), task("b", "r", "y"), task("c", "r", "z")},
        {{"a", "b"}, {"b", "c"}, {"c", "a"}}},
       "Task 依赖存在环"},
      {"repeated edge",
       {"g", {}, {}, {}, {task("a", "r", "x"), task("b", "r", "y")}, {{"a", "b"}, {"a", "b"}}},
       nullptr},
  };
  // Taken by non-const reference because validateDraft writes to the draft.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateDraft(c.draft);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // The rule's text comes first and the text of ErrInvalidState follows after a colon, so
    // callers can show the message and still test for the error kind, as the next check does.
    EXPECT_EQ(r.error().Message(), std::string(c.message) + ": 状态或状态迁移非法");
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  }
}

TEST(ValidateDraftTest, FillsIdentifiersAndTrimsRoles) {
  WorkflowDraft d;
  d.goal = "g";
  TaskDraft t;
  // Blanks and a tab around the role, to be cut off by validation in place.
  t.required_role = "  robot\t";
  t.goal = "x";
  t.subtasks = {SubTaskDraft{"", "agent_step", "a", {}, {}, {}}, SubTaskDraft{"", "robot_skill", "b", {}, {}, {}}};
  // The same task twice is no duplicate here: its identifiers are blank and each copy receives new
  // ones. With a fixed identifier this draft would fail.
  d.tasks = {t, t};
  ASSERT_TRUE(validateDraft(d));
  // The form of a random UUID: the third group begins with the version digit 4 and the fourth with
  // 8, 9, a or b.
  const std::string uuid_tail = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  for (const auto& task : d.tasks) {
    EXPECT_EQ(task.required_role, "robot");
    EXPECT_THAT(task.id, ::testing::MatchesRegex("task-" + uuid_tail));
    for (const auto& s : task.subtasks) EXPECT_THAT(s.id, ::testing::MatchesRegex("subtask-" + uuid_tail));
  }
  EXPECT_NE(d.tasks[0].id, d.tasks[1].id);
  EXPECT_NE(d.tasks[0].subtasks[0].id, d.tasks[0].subtasks[1].id);
}

TEST_F(WorkflowsTest, ReplacePlanStoresTrimmedValuesAndDefaults) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  WorkflowDraft d;
  d.goal = "g";
  TaskDraft t;
  // This task leaves all its JSON fields empty and puts blanks around its texts, so the stored row
  // shows the defaults and the trimming. The second task sets the fields and shows that given
  // values are kept.
  t.id = "t1";
  t.required_role = " robot ";
  t.goal = "  move the box ";
  t.subtasks = {SubTaskDraft{"s1", "robot_skill", " grasp ", {}, {}, {}}};
  TaskDraft full;
  full.id = "t2";
  full.required_role = "planner";
  full.goal = "plan";
  full.required_capabilities = core::RawJSON(R"(["arm"])");
  // The number is written as 1.0 on purpose. Only the blank after the colon may disappear in
  // storage; the digits have to stay as given.
  full.resource_requirements = core::RawJSON(R"({"gpu": 1.0})");
  full.input = core::RawJSON(R"({"a": [1, 2]})");
  full.completion_criteria = core::RawJSON(R"(["done"])");
  full.subtasks = {SubTaskDraft{
      "s2", "agent_step", "write", core::RawJSON(R"({"skill_name":"x"})"), core::RawJSON(R"(["ok"])"), {}}};
  d.tasks = {t, full};
  Replace("wf-1", d);

  // The columns are read directly instead of through GetTask, so the check covers the text in the
  // table and not what reading might make of it.
  auto s = ts_->Raw();
  auto r = s.QueryRow(
      "SELECT required_role, goal, required_capabilities_json, resource_requirements_json, input_json, "
      "criteria_json, status, revision, assignment_revision, context_id, position FROM tasks WHERE id = 't1'",
      {}, [&](const Row& row) {
        EXPECT_EQ(row.Text(0), "robot");
        EXPECT_EQ(row.Text(1), "move the box");
        // An empty field is stored as valid JSON of the right shape: [] for capabilities and
        // criteria, {} for resources and input.
        EXPECT_EQ(row.Text(2), "[]");
        EXPECT_EQ(row.Text(3), "{}");
        EXPECT_EQ(row.Text(4), "{}");
        EXPECT_EQ(row.Text(5), "[]");
        EXPECT_EQ(row.Text(6), "pending");
        EXPECT_EQ(row.Int(7), 1);
        EXPECT_EQ(row.Int(8), 0);
        EXPECT_EQ(row.Text(9), "task:t1");
        EXPECT_EQ(row.Int(10), 0);
        // Position is the place in the draft, counted from zero; the second task is checked for 1
        // below.
        return core::Ok();
      });
  // Both the call and the value it carries must be true. The expectations inside the callback
  // would prove nothing if it had not run.
  ASSERT_TRUE(r && *r);
  r = s.QueryRow(
      "SELECT required_capabilities_json, resource_requirements_json, input_json, criteria_json, position "
      "FROM tasks WHERE id = 't2'",
      {}, [&](const Row& row) {
        EXPECT_EQ(row.Text(0), R"(["arm"])");
        // The blank is gone and 1.0 is still 1.0, so the value was not rewritten as a plain 1.
        EXPECT_EQ(row.Text(1), R"({"gpu":1.0})");
        EXPECT_EQ(row.Text(2), R"({"a":[1,2]})");
        EXPECT_EQ(row.Text(3), R"(["done"])");
        EXPECT_EQ(row.Int(4), 1);
        return core::Ok();
      });
  ASSERT_TRUE(r && *r);
  r = s.QueryRow(
      "SELECT goal, spec_json, criteria_json, evidence_json, result_json, execution_ref, status, revision "
      "FROM subtasks WHERE id = 's1'",
      {}, [&](const Row& row) {
        // The goal of a subtask is trimmed in the same way as that of a task.
        EXPECT_EQ(row.Text(0), "grasp");
        EXPECT_EQ(row.Text(1), "{}");
        EXPECT_EQ(row.Text(2), "[]");
        EXPECT_EQ(row.Text(3), "[]");
        EXPECT_EQ(row.Text(4), "{}");
        EXPECT_EQ(row.Text(5), "");
        EXPECT_EQ(row.Text(6), "pending");
        EXPECT_EQ(row.Int(7), 1);
        return core::Ok();
      });
  ASSERT_TRUE(r && *r);
  r = s.QueryRow("SELECT spec_json, criteria_json FROM subtasks WHERE id = 's2'", {}, [&](const Row& row) {
    EXPECT_EQ(row.Text(0), R"({"skill_name":"x"})");
    EXPECT_EQ(row.Text(1), R"(["ok"])");
    return core::Ok();
  });
  ASSERT_TRUE(r && *r);
}

TEST_F(WorkflowsTest, ReplacePlanRenamesTakenIdentifiers) {
  SeedProject("proj-1");
  // The old workflow is already completed, yet its rows still hold their identifiers.
  SeedWorkflow("wf-old", "proj-1", "completed");
  Replace("wf-old", TwoTaskDraft());  // takes task-a, task-b, s1, s2, s3
  SeedWorkflow("wf-new", "proj-1", "running");

  WorkflowDraft d = TwoTaskDraft();
  // A third task whose context identifier is taken by a task of another
  // workflow although its identifier is free.
  Exec("UPDATE tasks SET context_id = 'task:task-c' WHERE id = 'task-b'");
  TaskDraft c;
  c.id = "task-c";
  c.required_role = "r";
  c.goal = "c";
  d.tasks.push_back(c);
  // The new edge uses the draft's identifiers. Since task-b and task-c are both renamed on
  // storing, the edge has to be translated at both ends.
  d.dependencies.push_back({"task-c", "task-b"});
  Replace("wf-new", d);

  auto view = Workflows(st()).GetWorkflowView("wf-new");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->tasks.size(), 3u);
  // All three tasks get generated identifiers: the first two because theirs are in use, the third
  // because "task:task-c" is in use as a context. Renaming the task also yields a new context, so
  // the rule "task:" plus identifier still holds.
  for (const auto& t : view->tasks) {
    EXPECT_THAT(t.id, StartsWith("task-"));
    EXPECT_NE(t.id, "task-a");
    EXPECT_NE(t.id, "task-b");
    EXPECT_NE(t.id, "task-c");
    EXPECT_EQ(t.context_id, "task:" + t.id);
  }
  const std::string a = view->tasks[0].id, b = view->tasks[1].id, cc = view->tasks[2].id;
  // The edges now name the new identifiers: the second task waits for the first and the third for
  // the second. An edge left with the old names would point into the other workflow's plan.
  EXPECT_THAT(view->dependencies, ::testing::UnorderedElementsAre(TaskDependency{b, a}, TaskDependency{cc, b}));
  ASSERT_EQ(view->subtasks.size(), 3u);
  for (const auto& s : view->subtasks) EXPECT_THAT(s.id, StartsWith("subtask-"));
  // Subtask edges are translated too, including the owning task in the first field.
  EXPECT_EQ(view->subtask_dependencies,
            (std::vector<SubTaskDependency>{{a, view->subtasks[1].id, view->subtasks[0].id}}));
  // The old workflow keeps its plan.
  EXPECT_EQ(Workflows(st()).GetTask("task-a")->workflow_id, "wf-old");
}

TEST_F(WorkflowsTest, ReplacePlanResolvesSubtaskIdentifiersSharedInOneDraft) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  WorkflowDraft d;
  d.goal = "g";
  // Both tasks use the same subtask names. Validation allows this because it compares names within
  // one task only, but stored subtasks cannot share an identifier.
  for (std::string id : {"t1", "t2"}) {
    TaskDraft t;
    t.id = id;
    t.required_role = "r";
    t.goal = id;
    // The second subtask names its prerequisite twice, to see that the repetition does not end as
    // two rows.
    t.subtasks = {SubTaskDraft{"shared", "agent_step", "a", {}, {}, {}},
                  SubTaskDraft{"next", "agent_step", "b", {}, {}, {"shared", "shared"}}};
    d.tasks.push_back(t);
  }
  Replace("wf-1", d);

  auto first = Workflows(st()).ListSubTasks("t1");
  auto second = Workflows(st()).ListSubTasks("t2");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 2u);
  ASSERT_EQ(second->size(), 2u);
  // The first task in the draft keeps its names; the second finds them taken and gets generated
  // ones.
  EXPECT_EQ((*first)[0].id, "shared");
  EXPECT_EQ((*first)[1].id, "next");
  EXPECT_THAT((*second)[0].id, StartsWith("subtask-"));
  EXPECT_THAT((*second)[1].id, StartsWith("subtask-"));
  auto view = Workflows(st()).GetWorkflowView("wf-1");
  ASSERT_TRUE(view);
  // A prerequisite named twice is stored once; each task's edge names its
  // own subtasks.
  EXPECT_THAT(view->subtask_dependencies,
              ::testing::UnorderedElementsAre(SubTaskDependency{"t1", "next", "shared"},
                                              SubTaskDependency{"t2", (*second)[1].id, (*second)[0].id}));
}

TEST_F(WorkflowsTest, ReplacePlanReplacesThePreviousPlan) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());
  WorkflowDraft d = TwoTaskDraft();
  // Removes task-b, and with it subtask s3, from the new plan.
  d.tasks.erase(d.tasks.begin() + 1);
  // The same identifiers are free again once the old plan is deleted, and
  // a repeated task dependency is stored once.
  TaskDraft extra;
  extra.id = "task-x";
  extra.required_role = "r";
  extra.goal = "x";
  d.tasks.push_back(extra);
  // Replaces the edges of the sample draft, which would still name the removed task-b and fail
  // validation.
  d.dependencies = {{"task-x", "task-a"}, {"task-x", "task-a"}};
  Replace("wf-1", d);

  auto view = Workflows(st()).GetWorkflowView("wf-1");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->tasks.size(), 2u);
  // task-a keeps its name because the old plan is gone before names are checked. Done the other
  // way round, the workflow would collide with its own earlier rows and the task would be renamed.
  EXPECT_EQ(view->tasks[0].id, "task-a");
  EXPECT_EQ(view->tasks[1].id, "task-x");
  EXPECT_EQ(view->subtasks.size(), 2u);
  EXPECT_EQ(view->dependencies, (std::vector<TaskDependency>{{"task-x", "task-a"}}));
  // Leaving task-b out must delete its subtask as well, not just hide it from the view.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE id = 's3'"), 0);
  // Only the edge from s2 to s1 in the new plan is left; a second row would be a remnant of the
  // first plan.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtask_dependencies"), 1);
}

TEST_F(WorkflowsTest, ReplacePlanFailureNamesTheRecord) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  WorkflowDraft d = TwoTaskDraft();
  // Validation runs here by hand, since the Replace helper would assert success. The draft is
  // altered only afterwards, so the refusal comes from the table.
  ASSERT_TRUE(validateDraft(d));
  // A kind the table refuses (validation would have caught it).
  d.tasks[1].subtasks[0].kind = "other";
  auto r = ReplacePlan(st(), WorkflowRecord("wf-1"), d, kWorkflowT1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("创建 SubTask 失败: "));
  // Rolled back: nothing of the plan remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

// ---- draft JSON ----

TEST(WorkflowDraftJsonTest, ParseKeepsRawTextAndRoundTrips) {
  // The text mixes things that need care: blanks, numbers with trailing zeros, a "<", a null field
  // and an unknown key. It also names prerequisites that do not exist, which parsing accepts, as
  // checking them is left to validateDraft.
  const std::string text = R"({"goal":"整理","constraints":[ 1.0, {"x" : "a<b"} ],"map_scope":null,"extra":5,
    "tasks":[{"id":"t1","required_role":"robot","goal":"g","input":{"k":1.50},
      "subtasks":[{"kind":"robot_skill","goal":"s","spec":{"skill_name":"grasp"},"depends_on":["a"]}]}],
    "dependencies":[{"task_id":"t1","depends_on_task_id":"t0"}]})";
  auto d = ParseWorkflowDraft(text);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->goal, "整理");
  // Blanks are removed and "<" is escaped, while 1.0 keeps its digits; the same goes for 1.50 in
  // the task input below.
  EXPECT_EQ(core::RawText(d->constraints), R"([1.0,{"x":"a\u003cb"}])");
  // An explicit null counts as empty, just like completion_criteria, which the text does not
  // mention at all.
  EXPECT_TRUE(IsEmptyRaw(d->map_scope));
  EXPECT_TRUE(IsEmptyRaw(d->completion_criteria));
  ASSERT_EQ(d->tasks.size(), 1u);
  EXPECT_EQ(core::RawText(d->tasks[0].input), R"({"k":1.50})");
  ASSERT_EQ(d->tasks[0].subtasks.size(), 1u);
  EXPECT_EQ(d->tasks[0].subtasks[0].depends_on, (std::vector<std::string>{"a"}));
  EXPECT_EQ(d->dependencies, (std::vector<TaskDependency>{{"t1", "t0"}}));

  std::string encoded = core::Marshal(ToJson(*d));
  // Empty fields are left out on writing, so map_scope and the missing subtask identifier do not
  // appear. The unknown key is dropped.
  EXPECT_EQ(encoded,
            R"({"goal":"整理","constraints":[1.0,{"x":"a\u003cb"}],"tasks":[{"id":"t1","required_role":"robot",)"
            R"("goal":"g","input":{"k":1.50},"subtasks":[{"kind":"robot_skill","goal":"s",)"
            R"("spec":{"skill_name":"grasp"},"depends_on":["a"]}]}],)"
            R"("dependencies":[{"task_id":"t1","depends_on_task_id":"t0"}]})");
  auto again = ParseWorkflowDraft(encoded);
  ASSERT_TRUE(again);
  // Writing the parsed result again must give the same text, so the encoded form is stable from
  // the first pass on.
  EXPECT_EQ(core::Marshal(ToJson(*again)), encoded);

  // The second way in starts from an already parsed JSON value and must lead to the same fields.
  auto from_value = WorkflowDraftFromJson(core::Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->tasks[0].subtasks[0].kind, "robot_skill");

  // The goal is the one field written even when empty.
  EXPECT_EQ(core::Marshal(ToJson(WorkflowDraft{})), R"({"goal":""})");
}

TEST(WorkflowDraftJsonTest, RejectsWrongShapes) {
  // The messages name the type, the field and, in lists, the index from zero. For a nested value
  // the path starts at the innermost draft type, so the third case says SubTaskDraft.depends_on[0]
  // and does not mention tasks[0].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"goal": 5})", "WorkflowDraft.goal: expected a string, got the number 5"},
      {R"({"goal":"g","tasks":{}})", "WorkflowDraft.tasks: expected a list, got an object"},
      {R"({"tasks":[{"subtasks":[{"depends_on":[1]}]}]})",
       "SubTaskDraft.depends_on[0]: expected a string, got the number 1"},
      {R"([1])", "WorkflowDraft: expected a JSON object, got a list"},
  };
  for (const auto& [text, message] : cases) {
    auto d = ParseWorkflowDraft(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().Message(), message);
  }
  // Text that breaks off is an error as well; only the failure is checked, not its wording.
  EXPECT_FALSE(ParseWorkflowDraft(R"({"goal":)"));
  // A null entry is accepted and becomes an empty draft, so the list keeps its length and the
  // positions of the other items.
  auto list = ParseSubTaskDrafts(R"([{"id":"s","kind":"agent_step","goal":"x","spec":{"v":2.50}}, null])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "s");
  EXPECT_EQ(core::RawText((*list)[0].spec_json), R"({"v":2.50})");
  EXPECT_TRUE(IsEmptyRaw((*list)[1].spec_json));
  auto not_list = ParseSubTaskDrafts(R"({"id":"s"})");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().Message(), "subtask drafts: expected a JSON list");
  auto bad_item = ParseSubTaskDrafts(R"([{"goal":"x"},{"goal":true}])");
  ASSERT_FALSE(bad_item);
  // The index 1 points to the second item; the error of the item itself follows after it.
  EXPECT_EQ(bad_item.error().Message(), "subtask drafts[1]: SubTaskDraft.goal: expected a string, got a boolean");
}

// ---- transitions ----

TEST_F(WorkflowsTest, WorkflowCompletionEndsItAndReleasesTheProject) {
  // Mode "running" is set explicitly because the test watches it change to "development" when the
  // workflow ends.
  SeedProject("proj-1", "running");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());

  // The 1 is the revision the caller believes to be current. It matches the seeded row, so the
  // change goes through and the row moves to 2.
  auto wf = Workflows(st()).TransitionWorkflowWithReason("wf-1", 1, "completed", "all done", kWorkflowT2);
  ASSERT_TRUE(wf) << wf.error().Message();
  EXPECT_EQ(wf->status, "completed");
  EXPECT_EQ(wf->reason, "all done");
  EXPECT_EQ(wf->revision, 2);
  // Confirmed and current revision were both 1 and therefore move on together.
  EXPECT_EQ(wf->confirmed_revision, 2);
  EXPECT_EQ(wf->updated_at, kWorkflowT2);
  ASSERT_TRUE(wf->ended_at.has_value());
  EXPECT_EQ(*wf->ended_at, kWorkflowT2);
  // Ending the workflow leaves its start time alone.
  EXPECT_EQ(wf->started_at, std::optional<core::Time>(kWorkflowT0));

  // The project is released within the same change: its mode, revision and update time all move. A
  // workflow that ended without this would keep the project in running mode.
  EXPECT_EQ(Text("SELECT mode FROM projects WHERE id = 'proj-1'"), "development");
  EXPECT_EQ(Count("SELECT revision FROM projects WHERE id = 'proj-1'"), 2);
  EXPECT_EQ(Text("SELECT updated_at FROM projects WHERE id = 'proj-1'"), kWorkflowT2.FormatDB());
  // One snapshot in all, so storing the plan earlier did not write one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = 'wf-1'"), 1);
  // The snapshot is filed under the new revision 2 and shows the state after the change, with the
  // tasks and subtasks included.
  auto snapshot =
      core::Parse(Text("SELECT snapshot_json FROM workflow_revisions WHERE workflow_id = 'wf-1' "
                       "AND revision = 2"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["workflow"]["status"], "completed");
  EXPECT_EQ((*snapshot)["workflow"]["revision"], 2);
  EXPECT_EQ((*snapshot)["tasks"].size(), 2u);
  EXPECT_EQ((*snapshot)["subtasks"].size(), 3u);
  EXPECT_EQ(Text("SELECT created_at FROM workflow_revisions WHERE workflow_id = 'wf-1'"), kWorkflowT2.FormatDB());

  // Terminal: no way out.
  EXPECT_TRUE(
      Workflows(st()).TransitionWorkflow("wf-1", 2, "running", kWorkflowT2).error().SameIdentity(ErrInvalidState));
  // The project may now hold a new open workflow.
  SeedWorkflow("wf-2", "proj-1", "running");
}

TEST_F(WorkflowsTest, WorkflowTransitionTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // A running workflow cannot go to stopped directly but has to pass through stopping, and
  // stopping may still fall back to paused. Going to the status it already has is refused, as is
  // an unknown status name.
  const std::vector<Case> cases = {
      {"running", "paused", true},    {"running", "stopping", true}, {"running", "completed", true},
      {"running", "failed", true},    {"running", "running", false}, {"running", "stopped", false},
      {"running", "pending", false},  {"paused", "running", true},   {"paused", "stopping", true},
      {"paused", "completed", false}, {"paused", "paused", false},   {"paused", "failed", false},
      {"stopping", "stopped", true},  {"stopping", "paused", true},  {"stopping", "running", false},
      {"pending", "running", false},  {"stopped", "running", false}, {"failed", "paused", false},
      {"running", "bogus", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // The table function and the store are asked separately, so a difference between the two would
    // show.
    EXPECT_EQ(WorkflowTransitionAllowed(c.from, c.to), c.allowed);
    std::string project = "proj-" + std::to_string(n);
    // n is raised only here, after the project name was built, so proj-3 and wf-3 belong to the
    // same case.
    std::string id = "wf-" + std::to_string(n++);
    SeedProject(project, "running");
    SeedWorkflow(id, project, c.from);
    auto r = Workflows(st()).TransitionWorkflow(id, 1, c.to, kWorkflowT1);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, c.to);
      EXPECT_EQ(r->ended_at.has_value(), IsTerminalWorkStatus(c.to));
      // The project is released only by a terminal status; pausing or stopping keeps it in running
      // mode.
      EXPECT_EQ(Text("SELECT mode FROM projects WHERE id = ?", {project}),
                IsTerminalWorkStatus(c.to) ? "development" : "running");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));
      // A refused change leaves the revision at 1 and writes no snapshot.
      EXPECT_EQ(Count("SELECT revision FROM workflows WHERE id = ?", {id}), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = ?", {id}), 0);
    }
  }
}

TEST_F(WorkflowsTest, WorkflowRevisionChecksAndConfirmedRevision) {
  SeedProject("proj-1");
  // Revision 3, last confirmed at 2.
  SeedWorkflow("wf-1", "proj-1", "paused", 3, 2);

  // A stale revision wins over a target that is not allowed either.
  EXPECT_TRUE(Workflows(st())
                  .TransitionWorkflow("wf-1", 2, "completed", kWorkflowT1)
                  .error()
                  .SameIdentity(ErrRevisionConflict));
  // The revision is right and paused to running is in the table, but revision 3 was not confirmed,
  // the last confirmed one being 2. Resuming is refused with a conflict, not with ErrInvalidState.
  EXPECT_TRUE(
      Workflows(st()).TransitionWorkflow("wf-1", 3, "running", kWorkflowT1).error().SameIdentity(ErrRevisionConflict));
  EXPECT_TRUE(
      Workflows(st()).TransitionWorkflow("wf-none", 1, "paused", kWorkflowT1).error().SameIdentity(ErrNotFound));

  // Stopping does not ask for a confirmed revision, so a workflow with open changes can still be
  // stopped. The gap remains: revision becomes 4 and the confirmed one stays at 2, where moving it
  // along would confirm the change unasked.
  auto stopping = Workflows(st()).TransitionWorkflow("wf-1", 3, "stopping", kWorkflowT1);
  ASSERT_TRUE(stopping) << stopping.error().Message();
  EXPECT_EQ(stopping->revision, 4);
  EXPECT_EQ(stopping->confirmed_revision, 2);
  EXPECT_FALSE(stopping->ended_at.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = 'wf-1' AND revision = 4"), 1);

  // While revision and confirmed revision agree, they move together.
  SeedProject("proj-2");
  SeedWorkflow("wf-2", "proj-2", "running");
  auto paused = Workflows(st()).TransitionWorkflowWithReason("wf-2", 1, "paused", "user_paused", kWorkflowT1);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->reason, "user_paused");
  EXPECT_EQ(paused->confirmed_revision, 2);
  auto resumed = Workflows(st()).TransitionWorkflow("wf-2", 2, "running", kWorkflowT2);
  ASSERT_TRUE(resumed);
  // TransitionWorkflow passes no reason, and that clears the earlier "user_paused" instead of
  // keeping it.
  EXPECT_EQ(resumed->reason, "");
  EXPECT_EQ(resumed->revision, 3);
  EXPECT_EQ(resumed->confirmed_revision, 3);
  EXPECT_EQ(Text("SELECT mode FROM projects WHERE id = 'proj-2'"), "running");
  // One snapshot for pausing and one for resuming.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = 'wf-2'"), 2);
  core::Json j = ToJson(*resumed);
  EXPECT_FALSE(j.contains("reason"));
}

TEST_F(WorkflowsTest, APausedWorkflowChangesOnlyItsPauseReason) {
  // Two workflows are needed: a running one that RepauseWorkflow must refuse and a paused one it
  // may change.
  SeedProject("proj-1", "running");
  SeedWorkflow("wf-1", "proj-1", "running");
  SeedProject("proj-2", "running");
  SeedWorkflow("wf-2", "proj-2", "paused");
  // The transition table has no way from paused to paused.
  ASSERT_TRUE(Workflows(st())
                  .TransitionWorkflowWithReason("wf-2", 1, "paused", "", kWorkflowT1)
                  .error()
                  .SameIdentity(ErrInvalidState));

  // The revision is right here, so the refusal comes from the status: only a paused workflow can
  // be paused anew.
  EXPECT_TRUE(Workflows(st()).RepauseWorkflow("wf-1", 1, "x", kWorkflowT1).error().SameIdentity(ErrInvalidState));
  EXPECT_TRUE(Workflows(st()).RepauseWorkflow("wf-2", 2, "x", kWorkflowT1).error().SameIdentity(ErrRevisionConflict));
  auto repaused = Workflows(st()).RepauseWorkflow("wf-2", 1, "robot_agent_decision_failed", kWorkflowT1);
  ASSERT_TRUE(repaused) << repaused.error().Message();
  EXPECT_EQ(repaused->status + "/" + repaused->reason, "paused/robot_agent_decision_failed");
  // A new reason is a full change with its own revision and snapshot, so a caller still holding
  // revision 1 gets a conflict afterwards. Status and project mode stay as they were.
  EXPECT_EQ(repaused->revision, 2);
  EXPECT_EQ(repaused->confirmed_revision, 2);
  EXPECT_FALSE(repaused->ended_at.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = 'wf-2' AND revision = 2"), 1);
  EXPECT_EQ(Text("SELECT mode FROM projects WHERE id = 'proj-2'"), "running");
}

TEST_F(WorkflowsTest, WorkflowTransitionIsAllOrNothing) {
  SeedProject("proj-1", "running");
  SeedWorkflow("wf-1", "proj-1", "running");
  // A snapshot for the next revision already exists: the insert fails.
  Exec("INSERT INTO workflow_revisions (workflow_id, revision, snapshot_json, created_at) VALUES ('wf-1', 2, '{}', ?)",
       {kWorkflowT0});
  // Moving to failed would change the workflow, release the project and write snapshot 2. The
  // planted row makes the last of these fail, and none of the others may remain.
  auto r = Workflows(st()).TransitionWorkflow("wf-1", 1, "failed", kWorkflowT1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("UNIQUE constraint failed"));
  auto wf = Workflows(st()).GetWorkflow("wf-1");
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->status, "running");
  EXPECT_EQ(wf->revision, 1);
  EXPECT_FALSE(wf->ended_at.has_value());
  EXPECT_EQ(Text("SELECT mode FROM projects WHERE id = 'proj-1'"), "running");
  // The project row is checked too, since it belongs to the same transaction as the workflow.
  EXPECT_EQ(Count("SELECT revision FROM projects WHERE id = 'proj-1'"), 1);
}

TEST_F(WorkflowsTest, TaskTransitions) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // One table serves tasks and subtasks. It differs from the workflow table: pending work may
  // start, pause, stop or fail, and paused work may fail without resuming first.
  const std::vector<Case> cases = {
      {"pending", "running", true},   {"pending", "paused", true},      {"pending", "stopping", true},
      {"pending", "failed", true},    {"pending", "stopped", true},     {"pending", "completed", false},
      {"running", "paused", true},    {"running", "stopping", true},    {"running", "completed", true},
      {"running", "failed", true},    {"running", "running", false},    {"running", "stopped", false},
      {"paused", "running", true},    {"paused", "stopping", true},     {"paused", "failed", true},
      {"paused", "completed", false}, {"paused", "pending", false},     {"stopping", "stopped", true},
      {"stopping", "paused", true},   {"stopping", "completed", false}, {"completed", "running", false},
      {"failed", "running", false},   {"stopped", "pending", false},
  };
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(TaskTransitionAllowed(c.from, c.to), c.allowed);
    // Sets the rows back for each case, so all cases share one plan. The old ended_at is planted
    // deliberately: a move to a status that is not terminal has to clear it, and a terminal one
    // has to replace kWorkflowT0 with kWorkflowT2.
    Exec("UPDATE tasks SET status = ?, revision = 5, ended_at = ? WHERE id = 'task-a'", {c.from, kWorkflowT0});
    Exec("UPDATE subtasks SET status = ?, revision = 5 WHERE id = 's1'", {c.from});
    auto t =
        Workflows(st()).TransitionTask("task-a", 5, c.to, "why", "summary", core::RawJSON(R"(["e"])"), kWorkflowT2);
    auto s = Workflows(st()).TransitionSubTask("s1", 5, c.to, "why", core::RawJSON(R"({"ok":true})"), kWorkflowT2);
    if (c.allowed) {
      ASSERT_TRUE(t) << t.error().Message();
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(t->status, c.to);
      // The caller passed 5, so the row is now at 6.
      EXPECT_EQ(t->revision, 6);
      EXPECT_EQ(t->waiting_reason, "why");
      EXPECT_EQ(t->result_summary, "summary");
      EXPECT_EQ(core::RawText(t->evidence), R"(["e"])");
      EXPECT_EQ(t->updated_at, kWorkflowT2);
      EXPECT_EQ(t->ended_at, IsTerminalWorkStatus(c.to) ? std::optional<core::Time>(kWorkflowT2) : std::nullopt);
      EXPECT_EQ(s->status, c.to);
      EXPECT_EQ(core::RawText(s->result), R"({"ok":true})");
      EXPECT_EQ(s->ended_at, IsTerminalWorkStatus(c.to) ? std::optional<core::Time>(kWorkflowT2) : std::nullopt);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().SameIdentity(ErrInvalidState));
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().SameIdentity(ErrInvalidState));
    }
  }
  // Task changes leave the workflow's revision and snapshots alone.
  EXPECT_EQ(Workflows(st()).GetWorkflow("wf-1")->revision, 1);
  // No snapshot was written in all these cases, unlike with workflow transitions, which write one
  // per change.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions"), 0);
}

TEST_F(WorkflowsTest, TaskTransitionClearsSummaryAndDefaultsEvidence) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());
  auto t = Workflows(st()).TransitionTask("task-a", 1, "running", "", "half way", core::RawJSON(R"([{"photo":"p1"}])"),
                                          kWorkflowT1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result_summary, "half way");
  // Summary and evidence are replaced on every transition, not merged. The empty values therefore
  // erase "half way" and the photo, and the missing evidence is stored as [].
  t = Workflows(st()).TransitionTask("task-a", 2, "paused", "waiting_input", "", core::Json(), kWorkflowT2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result_summary, "");
  EXPECT_EQ(t->waiting_reason, "waiting_input");
  EXPECT_EQ(core::RawText(t->evidence), "[]");
  EXPECT_EQ(Text("SELECT evidence_json FROM tasks WHERE id = 'task-a'"), "[]");

  // After two changes the task stands at revision 3, so 2 is stale. For an unknown task or subtask
  // the answer is ErrNotFound instead.
  EXPECT_TRUE(Workflows(st())
                  .TransitionTask("task-a", 2, "running", "", "", {}, kWorkflowT2)
                  .error()
                  .SameIdentity(ErrRevisionConflict));
  EXPECT_TRUE(Workflows(st())
                  .TransitionTask("task-x", 1, "running", "", "", {}, kWorkflowT2)
                  .error()
                  .SameIdentity(ErrNotFound));
  EXPECT_TRUE(Workflows(st())
                  .TransitionSubTask("subtask-x", 1, "running", "", {}, kWorkflowT2)
                  .error()
                  .SameIdentity(ErrNotFound));

  // A missing result is stored as {}, the object counterpart of the [] used for evidence.
  auto s = Workflows(st()).TransitionSubTask("s1", 1, "running", "", core::Json(), kWorkflowT1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Text("SELECT result_json FROM subtasks WHERE id = 's1'"), "{}");
  s = Workflows(st()).TransitionSubTask("s1", 2, "completed", "", core::RawJSON(R"({"grasped": true})"), kWorkflowT2);
  ASSERT_TRUE(s);
  EXPECT_EQ(Text("SELECT result_json FROM subtasks WHERE id = 's1'"), R"({"grasped":true})");
}

TEST_F(WorkflowsTest, ConcurrentTaskTransitionsOneWins) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());
  // Eight callers start from the same revision 1, half of them asking for running and half for
  // paused.
  constexpr int kCallers = 8;
  std::atomic<int> ok{0}, conflicts{0}, other{0};
  {
    // The inner block matters: a jthread joins when destroyed, so all callers have finished before
    // the counters are read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Both targets are allowed from pending, so a loser should fail on the revision and not on
        // the first caller's choice of status. i is captured by value, as the loop changes it
        // while threads run.
        auto r = Workflows(st()).TransitionTask("task-a", 1, i % 2 ? "running" : "paused", "", "", {}, kWorkflowT1);
        if (r) {
          ++ok;
        } else if (r.error().SameIdentity(ErrRevisionConflict)) {
          ++conflicts;
        } else {
          ++other;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), kCallers - 1);
  // Anything else, such as a database error under load or a complaint about the status, would land
  // here and fail the test.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Workflows(st()).GetTask("task-a")->revision, 2);
}

TEST_F(WorkflowsTest, AttachSubTaskExecution) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  Replace("wf-1", TwoTaskDraft());

  // The subtask is also not running yet, but the blank reference is reported, so it is checked
  // first.
  EXPECT_TRUE(
      Workflows(st()).AttachSubTaskExecution("s1", 1, " \t ", kWorkflowT1).error().SameIdentity(ErrInvalidState));
  // Not running yet.
  EXPECT_TRUE(
      Workflows(st()).AttachSubTaskExecution("s1", 1, "exec-1", kWorkflowT1).error().SameIdentity(ErrRevisionConflict));
  // An unknown subtask is a conflict here and not ErrNotFound, unlike in TransitionSubTask.
  EXPECT_TRUE(Workflows(st())
                  .AttachSubTaskExecution("nope", 1, "exec-1", kWorkflowT1)
                  .error()
                  .SameIdentity(ErrRevisionConflict));

  // Starting the subtask raises its revision to 2, which makes the 1 in the next call stale.
  ASSERT_TRUE(Workflows(st()).TransitionSubTask("s1", 1, "running", "", {}, kWorkflowT1));
  EXPECT_TRUE(
      Workflows(st()).AttachSubTaskExecution("s1", 1, "exec-1", kWorkflowT1).error().SameIdentity(ErrRevisionConflict));
  // The reference is trimmed before it is stored, and attaching it counts as a change: revision 2
  // becomes 3.
  auto s = Workflows(st()).AttachSubTaskExecution("s1", 2, "  exec-1 ", kWorkflowT2);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->execution_ref, "exec-1");
  EXPECT_EQ(s->status, "running");
  EXPECT_EQ(s->revision, 3);
  EXPECT_EQ(s->updated_at, kWorkflowT2);
  EXPECT_EQ(ToJson(*s)["execution_ref"], "exec-1");

  // Status and revision are both right this time. The call fails because a reference is already
  // set, and a second one must not replace it.
  EXPECT_TRUE(
      Workflows(st()).AttachSubTaskExecution("s1", 3, "exec-2", kWorkflowT2).error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(Workflows(st()).GetSubTask("s1")->execution_ref, "exec-1");

  // A paused subtask may learn of its execution too; a stopping one may not.
  ASSERT_TRUE(Workflows(st()).TransitionSubTask("s2", 1, "running", "", {}, kWorkflowT1));
  // Two transitions bring s2 to revision 3. It could start although its prerequisite s1 is not
  // completed; transitions do not look at the plan's dependencies.
  ASSERT_TRUE(Workflows(st()).TransitionSubTask("s2", 2, "paused", "server_restarted", {}, kWorkflowT1));
  auto paused = Workflows(st()).AttachSubTaskExecution("s2", 3, "exec-2", kWorkflowT2);
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(paused->execution_ref, "exec-2");
  // Attaching leaves the status and the waiting reason as they are, so it does not resume the
  // subtask.
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->waiting_reason, "server_restarted");
  ASSERT_TRUE(Workflows(st()).TransitionSubTask("s3", 1, "running", "", {}, kWorkflowT1));
  // s3 is at revision 3 with no reference yet, so only its stopping status can cause the refusal
  // below.
  ASSERT_TRUE(Workflows(st()).TransitionSubTask("s3", 2, "stopping", "task_stopped", {}, kWorkflowT1));
  EXPECT_TRUE(
      Workflows(st()).AttachSubTaskExecution("s3", 3, "exec-3", kWorkflowT2).error().SameIdentity(ErrRevisionConflict));
}

TEST_F(WorkflowsTest, SnapshotOfARevisionIsWrittenOnce) {
  SeedProject("proj-1");
  SeedWorkflow("wf-1", "proj-1", "running");
  ASSERT_TRUE(SaveRevision(st(), "wf-1", 1, kWorkflowT0));
  // A different time does not make it a different snapshot; workflow and revision alone identify
  // it. An existing one is refused, not overwritten.
  auto again = SaveRevision(st(), "wf-1", 1, kWorkflowT1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsConstraintError(again.error()));
  EXPECT_TRUE(SaveRevision(st(), "wf-none", 1, kWorkflowT1).error().SameIdentity(ErrNotFound));
  // Neither the repeated call nor the one for the unknown workflow has left a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions"), 1);
}

}  // namespace
}  // namespace talveron::store
