/*
 * Drives the store with a run of changes and, after each, compares the cached view and its JSON
 * with a view queried straight from the database. The fixture seeds two workflows, gives a plan to
 * the first, and offers helpers that run SQL, replace plans and do the comparison. Steps share one
 * store and build on each other, so their order matters. Separate tests cover the stored form of a
 * row's JSON and workflows that are absent or deleted after a read.
 */
#include "internal/store/workflow_view_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflow_plan_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

const core::Time kViewT0 = core::Time::FromUnix(1797422400, 500000000);
const core::Time kViewT1 = core::Time::FromUnix(1797422460);
const core::Time kViewT2 = core::Time::FromUnix(1797422520, 250000000);

// The two-task plan with a goal that JSON escapes and an input.
WorkflowDraft ViewCachePlan() {
  WorkflowDraft d = TwoTaskDraft();
  d.tasks[0].goal = "pick <a> & place";
  d.tasks[0].input = core::RawJSON(R"({"shelf": 3})");
  return d;
}

class WorkflowViewCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: st() and Exec dereference ts_. GoogleTest builds a new fixture for each
    // test, so no kept view carries over from one test to another.
    ts_ = std::make_unique<TestStore>(OpenTestStore());
    // One open workflow per project.
    for (const char* id : {"1", "2"}) {
      Exec(
          "INSERT INTO projects (id, name, workspace_root, created_at, updated_at, mode, revision) "
          "VALUES (?, 'P', ?, ?, ?, 'running', 1)",
          {std::string("proj-") + id, std::string("/tmp/p") + id, kViewT0, kViewT0});
      Exec(
          "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
          "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
          "updated_at) VALUES (?, ?, 'conv-1', 'goal', '{}', '[]', '[]', '{}', 'running', '', 1, 1, ?, ?, ?)",
          {std::string("wf-") + id, std::string("proj-") + id, kViewT0, kViewT0, kViewT0});
    }
    // wf-2 gets no plan here, so its view starts without tasks until a later step gives it task-o.
    Replace("wf-1", ViewCachePlan());
  }

  Store& st() { return **ts_; }
  void Exec(std::string_view sql, const std::vector<Arg>& args = {}) { sqltest::ExecSQL(*ts_, sql, args); }

  // A failed ASSERT returns from this helper only; the calling test goes on. The commit comes
  // before any read, so the next view is read outside a transaction and can be kept.
  void Replace(const std::string& workflow_id, WorkflowDraft draft) {
    ASSERT_TRUE(validateDraft(draft));
    auto workflow = Workflows(st()).GetWorkflow(workflow_id);
    ASSERT_TRUE(workflow);
    auto tx = st().db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ReplacePlanTx(*tx, *workflow, draft, kViewT1));
    ASSERT_TRUE(tx->Commit());
  }

  // The view as the database holds it, read without the cache.
  std::string Uncached(const std::string& workflow_id) {
    // s is let go of when this function returns, so ExpectCurrent holds no connection when it
    // reads through the cache.
    auto s = st().db().Acquire();
    auto view = GetWorkflowViewQuery(s, workflow_id);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? core::Marshal(ToJson(*view)) : "";
  }

  // The cached view and its JSON form both say what the database holds.
  void ExpectCurrent(const std::string& workflow_id, const std::string& step) {
    // The first cached read takes in the changes noted since the last step; the JSON read after it
    // finds nothing new noted and so tests the entry that the first read left behind.
    const std::string want = Uncached(workflow_id);
    auto view = Workflows(st()).GetWorkflowView(workflow_id);
    ASSERT_TRUE(view) << step;
    EXPECT_EQ(core::Marshal(ToJson(*view)), want) << step;
    auto json = Workflows(st()).GetWorkflowViewJson(workflow_id);
    ASSERT_TRUE(json) << step;
    EXPECT_EQ(core::Marshal(json->json), want) << step;
    // The workflow record travels beside the JSON tree in the result, so comparing the tree alone
    // would not cover it.
    EXPECT_EQ(core::Marshal(ToJson(json->workflow)), core::Marshal(ToJson(view->workflow))) << step;
  }

  std::unique_ptr<TestStore> ts_;
};

// Each change, by whatever area or statement, is seen by the next read of
// the kept view; the steps run in order on the same store.
TEST_F(WorkflowViewCacheTest, EveryChangeIsSeenByTheNextRead) {
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  Workflows workflows(st());
  // The empty first step makes both views kept, so the later steps test refreshing an entry rather
  // than loading one. Revisions chain as well: the transition of s1 is given 1 and the attach
  // after it 2.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}},
      {"task transition",
       [&] { ASSERT_TRUE(workflows.TransitionTask("task-a", 1, "running", "", "", core::Json(), kViewT1)); }},
      {"subtask transition",
       [&] { ASSERT_TRUE(workflows.TransitionSubTask("s1", 1, "running", "", core::Json(), kViewT1)); }},
      {"execution attached", [&] { ASSERT_TRUE(workflows.AttachSubTaskExecution("s1", 2, "exec-1", kViewT2)); }},
      {"workflow row", [&] { ASSERT_TRUE(workflows.TransitionWorkflow("wf-1", 1, "paused", kViewT2)); }},
      {"task moved before another", [&] { Exec("UPDATE tasks SET position = 7 WHERE id = 'task-a'"); }},
      {"subtask moved", [&] { Exec("UPDATE subtasks SET position = 9 WHERE id = 's1'"); }},
      {"subtask inserted",
       [&] {
         // No entry holds the rowid of s4, so it is noted as new in both. wf-1 takes it because
         // task-b is among its tasks; wf-2 passes over it.
         auto tx = st().db().Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(InsertNewSubTaskTx(
             *tx, NewSubTask(SubTaskDraft{"", "agent_step", "new", {}, {}, {}}, "s4", "task-b", 1, kViewT2)));
         ASSERT_TRUE(tx->Commit());
       }},
      {"subtask deleted", [&] { Exec("DELETE FROM subtasks WHERE id = 's3'"); }},
      // New rows join the kept view in their place, read by rowid.
      {"task inserted between others",
       [&] {
         // RefreshChanged appends the row and asks for a reorder; Order then puts position 3 ahead
         // of task-a, which an earlier step moved to 7.
         Exec(
             "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
             "updated_at) VALUES ('task-n', 'wf-1', 3, 'planner', 'new', 'pending', 'ctx-task-n', ?, ?)",
             {kViewT2, kViewT2});
       }},
      {"subtask of the new task inserted",
       [&] {
         // task-n entered the kept view only one step earlier, so this shows that its id is
         // already among those new subtasks are matched against.
         auto tx = st().db().Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(InsertNewSubTaskTx(
             *tx, NewSubTask(SubTaskDraft{"", "agent_step", "first", {}, {}, {}}, "s5", "task-n", 0, kViewT2)));
         ASSERT_TRUE(tx->Commit());
       }},
      {"task of a workflow not kept inserted",
       [&] {
         // Both kept views read this row by rowid and skip it, since its workflow_id matches
         // neither.
         Exec(
             "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
             "updated_at) VALUES ('task-x', 'wf-none', 0, 'planner', 'x', 'pending', 'ctx-task-x', ?, ?)",
             {kViewT2, kViewT2});
       }},
      {"dependency added",
       [&] {
         // Sets only the dependency flag: the pairs are queried again while the task and subtask
         // rows stay as kept.
         Exec(
             "INSERT INTO subtask_dependencies (task_id, subtask_id, depends_on_subtask_id) "
             "VALUES ('task-b', 's4', 's4')");
       }},
      {"changes rolled back",
       [&] {
         // The hook names both rows before the rollback, so the full reload that follows makes
         // their JSON anew instead of reusing it.
         auto tx = st().db().Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(tx->Exec("UPDATE tasks SET goal = 'undone' WHERE id = 'task-b'"));
         ASSERT_TRUE(tx->Exec("UPDATE subtasks SET goal = 'undone' WHERE id = 's2'"));
         // Read inside the transaction: its own changes, kept nowhere.
         auto inside = st().workflow_views().Read(*tx, "wf-1");
         ASSERT_TRUE(inside);
         // task-b is first by now: task-n sits at position 3 and task-a at 7.
         EXPECT_EQ(inside->tasks[0].goal, "undone");
         tx->Rollback();
       }},
      {"a task of another workflow added",
       [&] {
         WorkflowDraft other;
         other.goal = "other";
         TaskDraft t;
         t.id = "task-o";
         t.required_role = "r";
         t.goal = "o";
         other.tasks = {t};
         Replace("wf-2", other);
       }},
      {"plan replaced", [&] { Replace("wf-1", ViewCachePlan()); }},
      {"task deleted", [&] { Exec("DELETE FROM tasks WHERE id = 'task-b'"); }},
      // Without WHERE: SQLite's truncate optimisation would report no row.
      {"every subtask deleted at once", [&] { Exec("DELETE FROM subtasks"); }},
      {"a table dropped and made again",
       [&] {
         // The table has to exist again, with the same columns, before the step ends, because the
         // next read selects from it by column name.
         Exec("DROP TABLE task_dependencies");
         Exec(
             "CREATE TABLE task_dependencies (workflow_id TEXT NOT NULL, task_id TEXT NOT NULL, "
             "depends_on_task_id TEXT NOT NULL, PRIMARY KEY (task_id, depends_on_task_id))");
       }},
  };
  // Checking both workflows each time also shows that a change to one does not leak into the
  // other. Two views are well under kMaxViews, so neither is pushed out.
  for (const auto& step : steps) {
    step.change();
    ExpectCurrent("wf-1", step.name);
    ExpectCurrent("wf-2", step.name);
  }
}

TEST_F(WorkflowViewCacheTest, RowsAreKeptAsTheirTextUnlessItIsNotUTF8) {
  auto task = Workflows(st()).GetTask("task-a");
  ASSERT_TRUE(task);
  const core::Json row = WorkflowViewCache::RowJson(*task);
  EXPECT_TRUE(core::IsRawJSON(row));
  EXPECT_EQ(core::Marshal(row), core::Marshal(ToJson(*task)));

  // The byte 0xff never occurs in UTF-8, so AsRowText returns the tree itself. The space after it
  // matters: a hex escape runs on through every hex digit that follows.
  task->goal = "bad \xff byte";
  EXPECT_FALSE(core::IsRawJSON(WorkflowViewCache::RowJson(*task)));
}

TEST_F(WorkflowViewCacheTest, AMissingWorkflowIsNotFound) {
  auto view = Workflows(st()).GetWorkflowView("wf-none");
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().SameIdentity(ErrNotFound));
  ASSERT_FALSE(Workflows(st()).GetWorkflowViewJson("wf-none"));
  // A workflow deleted after it was read is not found either.
  ExpectCurrent("wf-2", "read");
  // RowChanged ignores the workflows table; the deletion shows because Refresh reads the workflow
  // row every time. Fresh has already taken the entry out of the list, so the failed read drops
  // it.
  Exec("DELETE FROM workflows WHERE id = 'wf-2'");
  EXPECT_FALSE(Workflows(st()).GetWorkflowView("wf-2"));
}

}  // namespace
}  // namespace talveron::store
