/*
 * Tests subtask plans against a test store seeded with raw SQL, so that tasks and subtasks can
 * start in whatever state a case needs. List validation comes first and needs no store; the
 * fixture tests then go through the first plan of a task, recovery after a failed robot execution,
 * resuming a paused step and the runnable lists. Seeded rows carry kPlanT0 and operations are
 * called with kPlanT1, so an updated_at equal to kPlanT1 shows that the call wrote the row. Tests
 * of refused plans and recoveries compare a text snapshot taken before the call with one taken
 * after it.
 */
#include "internal/store/subtask_plans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const core::Time kPlanT0 = core::Time::FromUnix(1797422400, 500000000);  // 2026-12-16 12:00:00.5 UTC
const core::Time kPlanT1 = core::Time::FromUnix(1797422460);             // 12:01:00

// Leaves spec_json and completion_criteria at their defaults; a test that needs them sets them on
// the returned draft. Dependencies name the identifiers of other items in the same list.
SubTaskDraft Item(std::string id, std::string kind, std::string goal, std::vector<std::string> deps = {}) {
  SubTaskDraft d;
  d.id = std::move(id);
  d.kind = std::move(kind);
  d.goal = std::move(goal);
  d.depends_on = std::move(deps);
  return d;
}

// ---- list validation ----

TEST(ValidateSubTaskDrafts, RefusesBadListsWithBareInvalidState) {
  struct Case {
    const char* name;
    std::vector<SubTaskDraft> items;
  };
  // The blank goal holds spaces and a newline, so whitespace alone does not count as a goal. In
  // the circle of three, a waits for c, c for b and b for a, while d waits for nothing: one item
  // that could start does not make the list valid.
  const Case cases[] = {
      {"empty list", {}},
      {"blank goal", {Item("a", "agent_step", " \n ")}},
      {"unknown kind", {Item("a", "robot", "g")}},
      {"kind in other letter case", {Item("a", "Agent_Step", "g")}},
      {"repeated identifier", {Item("a", "agent_step", "g"), Item("a", "robot_skill", "h")}},
      {"depends on itself", {Item("a", "agent_step", "g", {"a"})}},
      {"depends on an unknown item", {Item("a", "agent_step", "g", {"b"})}},
      {"circle of two", {Item("a", "agent_step", "g", {"b"}), Item("b", "agent_step", "h", {"a"})}},
      {"circle of three",
       {Item("a", "agent_step", "g", {"c"}), Item("b", "agent_step", "h", {"a"}), Item("c", "agent_step", "i", {"b"}),
        Item("d", "agent_step", "j")}},
  };
  // Each case is copied because validateSubTaskDrafts takes a mutable list and may write
  // identifiers into it.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateSubTaskDrafts(c.items);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));
    // Comparing the whole text pins down that the error comes back without added context, such as
    // which item was refused.
    EXPECT_EQ(r.error().Message(), "状态或状态迁移非法");
  }
}

TEST(ValidateSubTaskDrafts, FillsInEmptyIdentifiers) {
  // Item b names b2 twice and b2 stands later in the list. Both are accepted: a repeated
  // dependency is no error, and an item may depend on one that follows it.
  std::vector<SubTaskDraft> items = {Item("", "robot_skill", "g"), Item("b", "agent_step", "h", {"b2", "b2"}),
                                     Item("b2", "agent_step", "i")};
  ASSERT_TRUE(validateSubTaskDrafts(items));
  EXPECT_THAT(items[0].id, StartsWith("subtask-"));
  // The prefix "subtask-" has 8 characters and a UUID in text form has 36, which makes 44.
  EXPECT_EQ(items[0].id.size(), 8u + 36u);
  EXPECT_EQ(items[1].id, "b");
}

// ---- store operations ----

class SubTaskPlansTest : public ::testing::Test {
 public:
  // Inserts wf-1, the workflow that seeded tasks belong to by default.
  // RecoveryRefusalsChangeNothing also calls this by hand to start each case over.
  void SetUp() override {
    ts_ = std::make_unique<TestStore>(OpenTestStore());
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, confirmed_revision, "
        "created_at, updated_at) VALUES ('wf-1', 'proj-1', 'conv-1', 'g', 'running', 1, 1, ?, ?)",
        {kPlanT0, kPlanT0});
  }

  // The first dereference goes through the unique_ptr, the second through TestStore to its Store.
  // The reference ends with ts_, so fetch it again after a reset instead of keeping it.
  Store& st() { return **ts_; }

  void Exec(std::string_view sql, const std::vector<Arg>& args = {}) { sqltest::ExecSQL(*ts_, sql, args); }

  int64_t Count(std::string_view sql, const std::vector<Arg>& args = {}) { return sqltest::QueryInt(*ts_, sql, args); }

  // Every subtask row and the tasks' status, reason and revision as text.
  std::string Snapshot() {
    // Sorting by the finished text makes the result independent of row order, and the leading S, T
    // or D keeps the three tables apart. Kind, goal, execution_ref, ended_at and the
    // robot_executions table are left out, so a change to those alone would not show up in a
    // comparison.
    std::string out;
    auto s = ts_->Raw();
    auto r = s.Query(
        "SELECT 'S ' || id || ' ' || task_id || ' ' || position || ' ' || status || ' ' || waiting_reason || ' ' || "
        "revision || ' ' || updated_at FROM subtasks "
        "UNION ALL SELECT 'T ' || id || ' ' || status || ' ' || waiting_reason || ' ' || revision || ' ' || "
        "updated_at FROM tasks "
        "UNION ALL SELECT 'D ' || subtask_id || ' ' || depends_on_subtask_id FROM subtask_dependencies ORDER BY 1",
        {}, [&](const Row& row) {
          out += row.Text(0) + "\n";
          return core::Ok();
        });
    EXPECT_TRUE(r);
    return out;
  }

  // Writes the row directly, so status, reason and revision can be combined freely without going
  // through the store's own transitions.
  void SeedTask(const std::string& id, int64_t position, const std::string& status, int64_t revision = 1,
                const std::string& reason = "", const std::string& workflow = "wf-1") {
    Exec(
        "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, waiting_reason, context_id, "
        "revision, created_at, updated_at) VALUES (?, ?, ?, 'robot', 'g', ?, ?, ?, ?, ?, ?)",
        {id, workflow, position, status, reason, "task:" + id, revision, kPlanT0, kPlanT0});
  }

  // Does not set ended_at, even for a completed or failed status. An ended_at found after an
  // operation was therefore written by that operation.
  void SeedSubTask(const std::string& id, const std::string& task, int64_t position, const std::string& kind,
                   const std::string& status, const std::string& reason = "", const std::string& exec = "",
                   int64_t revision = 1) {
    Exec(
        "INSERT INTO subtasks (id, task_id, position, kind, goal, status, waiting_reason, execution_ref, "
        "revision, created_at, updated_at) VALUES (?, ?, ?, ?, 'g', ?, ?, ?, ?, ?, ?)",
        {id, task, position, kind, status, reason, exec, revision, kPlanT0, kPlanT0});
  }

  // Fills in only the link from execution to subtask. The link back is the subtask's
  // execution_ref, passed to SeedSubTask, and recovery needs the two to agree. The request key is
  // derived from the id, so it differs between executions.
  void SeedExecution(const std::string& id, const std::string& subtask, const std::string& status) {
    Exec(
        "INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body, "
        "subtask_id) VALUES (?, 'proj-1', 'robot-1', ?, ?, 1, ?, '{}', ?)",
        {id, "req-" + id, status, kPlanT0, subtask});
  }

  // The recovery example: a paused task at revision 3 whose subtask at
  // position 1 is the paused robot skill with a failed execution.
  void SeedRecoveryExample(const std::string& exec_status = "failed") {
    // Task revision 3 and subtask revision 4 differ on purpose from the default 1, so a mix-up of
    // the two counters shows. Positions run from 0 to 3, which puts the first replacement at 4.
    SeedTask("task-1", 0, "paused", 3, "robot_failed");
    SeedSubTask("st-0", "task-1", 0, "robot_skill", "completed");
    SeedSubTask("st-1", "task-1", 1, "robot_skill", "paused", "robot_failed", "exec-1", 4);
    SeedSubTask("st-2", "task-1", 2, "agent_step", "pending");
    SeedSubTask("st-3", "task-1", 3, "robot_skill", "pending");
    SeedExecution("exec-1", "st-1", exec_status);
  }

  std::unique_ptr<TestStore> ts_;
};

// ---- first subtask plan ----

TEST_F(SubTaskPlansTest, SetTaskSubTasksStoresThePlanInOrder) {
  // The waiting reason is seeded so that the checks below can show it survives: storing the plan
  // changes the task's revision and update time but neither its status nor its reason.
  SeedTask("task-1", 0, "pending", 1, "planning_subtasks");
  // The identifiers z and a run against alphabetical order, so reading them back as z, a proves
  // ordering by position. The spaces around the first goal are expected to be trimmed.
  std::vector<SubTaskDraft> items = {Item("z", "robot_skill", "  抓取  "), Item("a", "agent_step", "check", {"z"}),
                                     Item("", "agent_step", "report", {"a", "z"})};
  // The space after the colon is gone when the value is read back: the JSON comes back in compact
  // form.
  items[0].spec_json = core::RawJSON(R"({"skill": "grasp"})");
  items[0].completion_criteria = core::RawJSON(R"(["held"])");

  auto r = SubTaskPlans(st()).SetTaskSubTasks("task-1", 1, items, kPlanT1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->task.status, "pending");
  EXPECT_EQ(r->task.waiting_reason, "planning_subtasks");
  EXPECT_EQ(r->task.revision, 2);
  EXPECT_EQ(r->task.updated_at, kPlanT1);

  ASSERT_EQ(r->subtasks.size(), 3u);
  EXPECT_EQ(r->subtasks[0].id, "z");
  EXPECT_EQ(r->subtasks[1].id, "a");
  // SetTaskSubTasks takes the list by value, so the generated identifier never reaches the local
  // items vector. It has to be read from the result.
  EXPECT_THAT(r->subtasks[2].id, StartsWith("subtask-"));
  for (size_t i = 0; i < 3; ++i) {
    const SubTask& s = r->subtasks[i];
    EXPECT_EQ(s.task_id, "task-1");
    EXPECT_EQ(s.position, static_cast<int64_t>(i));
    EXPECT_EQ(s.status, "pending");
    EXPECT_EQ(s.waiting_reason, "");
    EXPECT_EQ(s.revision, 1);
    EXPECT_EQ(s.created_at, kPlanT1);
    // Evidence and result have no counterpart in the draft and start as an empty array and an
    // empty object. Unset spec_json and completion_criteria get the same kind of default, {} and
    // [], as checked below for the second item.
    EXPECT_EQ(core::RawText(s.evidence), "[]");
    EXPECT_EQ(core::RawText(s.result), "{}");
  }
  EXPECT_EQ(r->subtasks[0].goal, "抓取");
  EXPECT_EQ(core::RawText(r->subtasks[0].spec_json), R"({"skill":"grasp"})");
  EXPECT_EQ(core::RawText(r->subtasks[0].completion_criteria), R"(["held"])");
  EXPECT_EQ(core::RawText(r->subtasks[1].spec_json), "{}");
  EXPECT_EQ(core::RawText(r->subtasks[1].completion_criteria), "[]");

  // One row for a on z and two for the report item, on a and on z.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtask_dependencies WHERE task_id = 'task-1'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtask_dependencies WHERE subtask_id = ? AND depends_on_subtask_id IN "
                  "('a', 'z')",
                  {r->subtasks[2].id}),
            2);

  // Only "z" may start now.
  auto runnable = SubTaskPlans(st()).ListRunnableSubTasks("task-1");
  ASSERT_TRUE(runnable);
  ASSERT_EQ(runnable->size(), 1u);
  EXPECT_EQ((*runnable)[0].id, "z");

  // The plan is made once.
  std::string before = Snapshot();
  // Passes the current revision 2, so the refusal comes from the existing subtasks and not from a
  // stale revision.
  auto again = SubTaskPlans(st()).SetTaskSubTasks("task-1", 2, {Item("x", "agent_step", "g")}, kPlanT1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrInvalidState));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SubTaskPlansTest, SetTaskSubTasksRefusals) {
  // With task-1 at revision 2, an expected revision of 1 is stale. The task task-run is asked for
  // at its true revision 1, so only its status can cause the conflict.
  SeedTask("task-1", 0, "pending", 2);
  SeedTask("task-run", 1, "running", 1);
  std::string before = Snapshot();
  struct Case {
    const char* name;
    std::string task;
    int64_t revision;
    std::vector<SubTaskDraft> items;
    core::Error want;
  };
  const Case cases[] = {
      {"empty list", "task-1", 2, {}, ErrInvalidState},
      {"circle",
       "task-1",
       2,
       {Item("a", "agent_step", "g", {"b"}), Item("b", "agent_step", "h", {"a"})},
       ErrInvalidState},
      {"stale revision", "task-1", 1, {Item("a", "agent_step", "g")}, ErrRevisionConflict},
      {"task not pending", "task-run", 1, {Item("a", "agent_step", "g")}, ErrRevisionConflict},
      {"unknown task", "task-none", 1, {Item("a", "agent_step", "g")}, ErrNoRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SubTaskPlans(st()).SetTaskSubTasks(c.task, c.revision, c.items, kPlanT1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << r.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(SubTaskPlansTest, TakenIdentifierIsReplacedAndDependenciesFollow) {
  // The identifier step is already used by a subtask of another task, which is what forces a new
  // one for the first draft.
  SeedTask("task-other", 0, "completed");
  SeedSubTask("step", "task-other", 0, "agent_step", "completed");
  SeedTask("task-1", 1, "pending");
  auto r = SubTaskPlans(st()).SetTaskSubTasks(
      "task-1", 1, {Item("step", "agent_step", "g"), Item("next", "agent_step", "h", {"step"})}, kPlanT1);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->subtasks.size(), 2u);
  const std::string& renamed = r->subtasks[0].id;
  EXPECT_THAT(renamed, StartsWith("subtask-"));
  EXPECT_EQ(r->subtasks[1].id, "next");
  // The draft said that next depends on step. The stored row must name the new identifier instead;
  // otherwise next would wait on the other task's subtask, which is already completed, and could
  // start too early.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtask_dependencies WHERE subtask_id = 'next' AND depends_on_subtask_id = ?",
                  {renamed}),
            1);
  // The other task's subtask is untouched.
  EXPECT_EQ(Workflows(st()).GetSubTask("step")->task_id, "task-other");
}

// ---- failed-robot recovery ----

TEST_F(SubTaskPlansTest, RecoveryReplacesFailedWork) {
  SeedRecoveryExample();
  std::vector<SubTaskDraft> replacements = {Item("r1", "robot_skill", "retry grasp"),
                                            Item("r2", "agent_step", "verify", {"r1"})};
  auto r = SubTaskPlans(st()).ApplyFailedRobotRecovery("task-1", 3, "st-1", replacements, kPlanT1);
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(r->task.status, "running");
  EXPECT_EQ(r->task.waiting_reason, "");
  EXPECT_EQ(r->task.revision, 4);
  EXPECT_EQ(r->task.updated_at, kPlanT1);

  struct Want {
    std::string id;
    int64_t position;
    std::string status;
    std::string reason;
    int64_t revision;
    bool ended;
  };
  // Changed rows go up by exactly one revision: st-1 from 4 to 5, st-2 and st-3 from 1 to 2. The
  // completed st-0 stays at 1, and its ended_at is unset only because the seed left it so. The
  // replacements follow the highest position 3, at 4 and 5.
  const Want want[] = {
      {"st-0", 0, "completed", "", 1, false},
      {"st-1", 1, "failed", "replaced_after_failure", 5, true},
      {"st-2", 2, "stopped", "revised_after_failure", 2, true},
      {"st-3", 3, "stopped", "revised_after_failure", 2, true},
      {"r1", 4, "pending", "", 1, false},
      {"r2", 5, "pending", "", 1, false},
  };
  ASSERT_EQ(r->subtasks.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i].id);
    const SubTask& s = r->subtasks[i];
    EXPECT_EQ(s.id, want[i].id);
    EXPECT_EQ(s.position, want[i].position);
    EXPECT_EQ(s.status, want[i].status);
    EXPECT_EQ(s.waiting_reason, want[i].reason);
    EXPECT_EQ(s.revision, want[i].revision);
    EXPECT_EQ(s.ended_at.has_value(), want[i].ended);
    if (want[i].ended) {
      EXPECT_EQ(*s.ended_at, kPlanT1);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtask_dependencies WHERE subtask_id = 'r2' AND depends_on_subtask_id = 'r1'"),
            1);
  auto runnable = SubTaskPlans(st()).ListRunnableSubTasks("task-1");
  ASSERT_TRUE(runnable);
  // Only r1 is left to start: r2 waits for r1, and the old subtasks are completed, failed or
  // stopped, not pending.
  ASSERT_EQ(runnable->size(), 1u);
  EXPECT_EQ((*runnable)[0].id, "r1");
}

TEST_F(SubTaskPlansTest, RecoveryKeepsSubtasksThatAreNotPending) {
  SeedTask("task-1", 0, "paused", 1);
  SeedSubTask("st-0", "task-1", 0, "robot_skill", "paused", "robot_failed", "exec-1");
  SeedSubTask("st-1", "task-1", 1, "agent_step", "running");
  // Position 7 leaves a gap after 1. Three rows exist, so appending by count would give 3, while
  // the highest position plus one gives 8.
  SeedSubTask("st-2", "task-1", 7, "agent_step", "paused", "user_paused");
  SeedExecution("exec-1", "st-0", "failed");
  auto r = SubTaskPlans(st()).ApplyFailedRobotRecovery("task-1", 1, "st-0", {Item("n", "agent_step", "g")}, kPlanT1);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->subtasks.size(), 4u);
  EXPECT_EQ(r->subtasks[1].status, "running");
  EXPECT_EQ(r->subtasks[2].status, "paused");
  EXPECT_EQ(r->subtasks[2].waiting_reason, "user_paused");
  // Appended after the highest position, not after the count.
  EXPECT_EQ(r->subtasks[3].id, "n");
  EXPECT_EQ(r->subtasks[3].position, 8);
}

TEST_F(SubTaskPlansTest, RecoveryRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string exec_status;
    // Changes the seeded rows before the call. The lambdas reach the fixture through a
    // SubTaskPlansTest reference, which works from the test bodies because its members are public.
    std::function<void(SubTaskPlansTest&)> prepare;
    std::string task;
    int64_t revision;
    std::string failed;
    std::vector<SubTaskDraft> replacements;
    core::Error want;
  };
  auto none = [](SubTaskPlansTest&) {};
  const std::vector<SubTaskDraft> one = {Item("r1", "robot_skill", "retry")};
  // Each case departs from the working example in one respect. The subtask st-x is itself paused
  // with a failed execution, so it is refused only for belonging to task-2. A replacement may
  // depend only on items of its own list, so naming the stored st-0 fails. An execution that
  // points at another subtask is reported like a missing one, with ErrNoRows.
  const Case cases[] = {
      {"execution stopped", "stopped", none, "task-1", 3, "st-1", one, ErrInvalidState},
      {"execution completed", "completed", none, "task-1", 3, "st-1", one, ErrInvalidState},
      {"no replacements", "failed", none, "task-1", 3, "st-1", {}, ErrInvalidState},
      {"replacement depends on old work",
       "failed",
       none,
       "task-1",
       3,
       "st-1",
       {Item("r1", "robot_skill", "retry", {"st-0"})},
       ErrInvalidState},
      {"stale task revision", "failed", none, "task-1", 2, "st-1", one, ErrRevisionConflict},
      {"task not paused", "failed",
       [](SubTaskPlansTest& t) { t.Exec("UPDATE tasks SET status = 'running' WHERE id = 'task-1'"); }, "task-1", 3,
       "st-1", one, ErrRevisionConflict},
      {"unknown task", "failed", none, "task-none", 3, "st-1", one, ErrNoRows},
      {"unknown subtask", "failed", none, "task-1", 3, "st-none", one, ErrNoRows},
      {"subtask not paused", "failed", none, "task-1", 3, "st-2", one, ErrInvalidState},
      {"agent step", "failed",
       [](SubTaskPlansTest& t) { t.Exec("UPDATE subtasks SET kind = 'agent_step' WHERE id = 'st-1'"); }, "task-1", 3,
       "st-1", one, ErrInvalidState},
      {"no execution reference", "failed",
       [](SubTaskPlansTest& t) { t.Exec("UPDATE subtasks SET execution_ref = '' WHERE id = 'st-1'"); }, "task-1", 3,
       "st-1", one, ErrInvalidState},
      {"subtask of another task", "failed",
       [](SubTaskPlansTest& t) {
         t.SeedTask("task-2", 1, "paused", 1);
         t.SeedSubTask("st-x", "task-2", 0, "robot_skill", "paused", "", "exec-x");
         t.SeedExecution("exec-x", "st-x", "failed");
       },
       "task-1", 3, "st-x", one, ErrInvalidState},
      {"execution row missing", "failed", [](SubTaskPlansTest& t) { t.Exec("DELETE FROM robot_executions"); }, "task-1",
       3, "st-1", one, ErrNoRows},
      {"execution of another subtask", "failed",
       [](SubTaskPlansTest& t) { t.Exec("UPDATE robot_executions SET subtask_id = 'st-0'"); }, "task-1", 3, "st-1", one,
       ErrNoRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case seeds the same identifiers, so each needs a new store. Resetting first destroys
    // the old store before SetUp opens the next one.
    ts_.reset();
    SetUp();
    SeedRecoveryExample(c.exec_status);
    c.prepare(*this);
    // Taken after prepare, so the case's own changes are part of the starting state and only
    // writes by the refused call can make a difference.
    std::string before = Snapshot();
    auto r = SubTaskPlans(st()).ApplyFailedRobotRecovery(c.task, c.revision, c.failed, c.replacements, kPlanT1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << r.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
}

// ---- resuming a paused step ----

TEST_F(SubTaskPlansTest, ResumePausedAgentStep) {
  SeedTask("task-1", 0, "paused");
  SeedSubTask("agent", "task-1", 0, "agent_step", "paused", "user_paused", "", 3);
  SeedSubTask("robot-restart", "task-1", 1, "robot_skill", "paused", "server_restarted");
  SeedSubTask("robot-user", "task-1", 2, "robot_skill", "paused", "user_paused");
  SeedSubTask("robot-exec", "task-1", 3, "robot_skill", "paused", "server_restarted", "exec-1");
  SeedSubTask("agent-exec", "task-1", 4, "agent_step", "paused", "", "exec-2");
  SeedSubTask("running", "task-1", 5, "agent_step", "running");
  SeedSubTask("robot-asked", "task-1", 6, "robot_skill", "paused", "waiting_input");
  SeedSubTask("robot-asked-exec", "task-1", 7, "robot_skill", "paused", "waiting_input", "exec-3");

  struct Case {
    const char* id;
    int64_t revision;
    bool ok;
  };
  // The cases share one set of rows, so their order matters. The first call for agent fails on
  // revision 2 and must leave the row at 3, or the second call would be refused as well. A missing
  // subtask gives ErrInvalidState here, not ErrNoRows. A robot skill resumes from server_restarted
  // or waiting_input but not from user_paused, and an execution reference blocks either kind.
  const Case cases[] = {
      {"agent", 2, false},  // stale revision
      {"agent", 3, true},
      {"robot-restart", 1, true},
      {"robot-user", 1, false},
      {"robot-exec", 1, false},
      {"agent-exec", 1, false},
      {"running", 1, false},
      {"missing", 1, false},
      // A robot skill whose run asked the user and started no execution.
      {"robot-asked", 1, true},
      {"robot-asked-exec", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " at " + std::to_string(c.revision));
    auto r = SubTaskPlans(st()).ResumePausedAgentStep(c.id, c.revision, kPlanT1);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, "pending");
    EXPECT_EQ(r->waiting_reason, "");
    EXPECT_EQ(r->revision, c.revision + 1);
    EXPECT_EQ(r->updated_at, kPlanT1);
  }
  // Reads the row again, because the refusal above only showed the returned error and not that the
  // subtask stayed paused.
  EXPECT_EQ(Workflows(st()).GetSubTask("robot-user")->status, "paused");
}

// ---- runnable work ----

TEST_F(SubTaskPlansTest, RunnableTasksNeedCompletedPrerequisites) {
  SeedTask("t-done", 0, "completed");
  SeedTask("t-failed", 1, "failed");
  SeedTask("t-run", 2, "running");
  SeedTask("t-free", 6, "pending");
  // Position 3 against 103 for a-after-done: sorting by id would reverse the two.
  SeedTask("b-after-done", 3, "pending");
  SeedTask("a-after-done", 3 + 100, "pending");
  SeedTask("t-after-failed", 4, "pending");
  SeedTask("t-after-running", 5, "pending");
  SeedTask("t-after-missing", 7, "pending");
  SeedTask("t-paused", 8, "paused");
  SeedTask("t-other-wf", 0, "pending", 1, "", "wf-2");
  auto dep = [&](const char* task, const char* on) {
    Exec("INSERT INTO task_dependencies (workflow_id, task_id, depends_on_task_id) VALUES ('wf-1', ?, ?)", {task, on});
  };
  dep("b-after-done", "t-done");
  dep("a-after-done", "t-done");
  dep("t-after-failed", "t-failed");
  // A second, completed prerequisite beside the failed one: a single completed prerequisite is not
  // enough to release the task.
  dep("t-after-failed", "t-done");
  dep("t-after-running", "t-run");
  dep("t-after-missing", "t-gone");

  auto r = SubTaskPlans(st()).ListRunnableTasks("wf-1");
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> ids;
  for (const auto& t : *r) ids.push_back(t.id);
  // The positions are 3, 6, 7 and 103. The task t-after-missing is listed because no row exists
  // for t-gone, and t-other-wf is left out because it belongs to wf-2.
  EXPECT_THAT(ids, ElementsAre("b-after-done", "t-free", "t-after-missing", "a-after-done"));

  // An unknown workflow gives an empty list, not an error.
  auto empty = SubTaskPlans(st()).ListRunnableTasks("wf-none");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SubTaskPlansTest, RunnableSubTasksNeedCompletedPrerequisites) {
  SeedTask("task-1", 0, "running");
  SeedSubTask("s-done", "task-1", 0, "agent_step", "completed");
  SeedSubTask("s-failed", "task-1", 1, "robot_skill", "failed");
  // Seeded before s-a although its position is higher, so insertion order cannot pass for the
  // expected order.
  SeedSubTask("s-b", "task-1", 3, "agent_step", "pending");
  SeedSubTask("s-a", "task-1", 2, "agent_step", "pending");
  SeedSubTask("s-after-failed", "task-1", 4, "agent_step", "pending");
  SeedSubTask("s-after-missing", "task-1", 5, "agent_step", "pending");
  SeedSubTask("s-stopped", "task-1", 6, "agent_step", "stopped");
  auto dep = [&](const char* sub, const char* on) {
    Exec("INSERT INTO subtask_dependencies (task_id, subtask_id, depends_on_subtask_id) VALUES ('task-1', ?, ?)",
         {sub, on});
  };
  dep("s-b", "s-done");
  dep("s-after-failed", "s-failed");
  dep("s-after-missing", "s-gone");

  auto r = SubTaskPlans(st()).ListRunnableSubTasks("task-1");
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *r) ids.push_back(s.id);
  // Positions 2, 3 and 5. The subtask at 4 waits on a failed one, and the stopped one at 6 is not
  // pending even though it has no prerequisites.
  EXPECT_THAT(ids, ElementsAre("s-a", "s-b", "s-after-missing"));
}

}  // namespace
}  // namespace talveron::store
