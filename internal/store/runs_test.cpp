/*
 * Checks Runs against a store opened anew for each fixture test, and checks the status
 * placeholders and the JSON form without a store. The fixture seeds conversations, workflows and
 * tasks with plain SQL. Builders then make runs that creation accepts, so a test changes just the
 * field whose rule it probes. Outcomes are read back through Runs or counted with raw SQL, and
 * refused calls are often followed by a look at the row count or the revision to prove that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

// The arguments go by position: project, conversation, status. An empty string leaves that
// condition out, so ("", "cs-b", "") filters by conversation alone.
RunFilter RunsFilter(std::string project, std::string conversation, std::string status) {
  RunFilter f;
  f.project_id = std::move(project);
  f.conversation_id = std::move(conversation);
  f.status = std::move(status);
  return f;
}

// Counts through a raw connection, so the result does not depend on the Runs methods under test.
// The where text is spliced into the SQL and must be a complete condition; the default "1 = 1"
// matches every row. Starting n at -1 keeps a failed query from passing as a count of zero.
int64_t CountRuns(const TestStore& ts, const std::string& where = "1 = 1") {
  int64_t n = -1;
  auto s = ts.Raw();
  auto r = s.QueryRow("SELECT COUNT(*) FROM run_sessions WHERE " + where, {}, [&](const Row& row) {
    n = row.Int(0);
    return core::Ok();
  });
  EXPECT_TRUE(r);
  return n;
}

// Two conversations of project "proj-a"; workflow "wf-1" of "cs-1" with
// task "task-1" (context "task:task-1", agent "agent-x"); workflow "wf-2"
// of "cs-2" with task "task-2".
class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* cs : {"cs-1", "cs-2"}) {
      sqltest::ExecSQL(
          ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, 'u', ?, ?, ?)",
          {cs, "proj-a", kT0, kT0});
    }
    // A conversation in a second project. The listing test needs it to tell the project filter
    // from the conversation filter.
    sqltest::ExecSQL(
        ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, 'u', ?, ?, ?)",
        {"cs-b", "proj-b", kT0, kT0});
    AddWorkflow("wf-1", "cs-1", "task-1");
    AddWorkflow("wf-2", "cs-2", "task-2");
  }

  // Inserts the workflow before the task that names it. The task's context "task:" + id and its
  // agent "agent-x" are the values NewTaskRun copies, so both places must change together. The
  // workflow is already "completed", yet task runs are accepted for it: creation does not demand
  // an unfinished workflow.
  void AddWorkflow(const std::string& wf, const std::string& conversation, const std::string& task) {
    sqltest::ExecSQL(ts_,
                     "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                     "VALUES (?, 'proj-a', ?, 'goal', 'completed', ?, ?)",
                     {wf, conversation, kT0, kT0});
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, goal, status, context_id, "
        "created_at, updated_at) VALUES (?, ?, 1, 'worker', 'agent-x', 'goal', 'running', ?, ?, ?)",
        {task, wf, "task:" + task, kT0, kT0});
  }

  // The least a leader run needs. Project, kind, context and agent id stay empty so that creation
  // fills them in. The fixed start time also becomes updated_at, which lets later checks compare
  // times exactly.
  static RunSession NewRun(std::string id, std::string status = "running", std::string conversation = "cs-1") {
    RunSession r;
    r.id = std::move(id);
    r.conversation_id = std::move(conversation);
    r.agent_name = "Leader";
    r.status = std::move(status);
    r.started_at = kT0;
    return r;
  }

  // Sets task, workflow, context and agent to agree with the seeded task row, since creation
  // compares them. Passing only another task breaks the match: "task-2" still comes with "wf-1",
  // so a caller must name "wf-2" as well.
  static RunSession NewTaskRun(std::string id, std::string task = "task-1", std::string workflow = "wf-1") {
    RunSession r = NewRun(std::move(id));
    r.task_id = task;
    r.workflow_id = std::move(workflow);
    r.context_id = "task:" + task;
    r.agent_id = "agent-x";
    r.kind = "task_execution";
    return r;
  }

  // ASSERT_TRUE returns from this helper only. A refused insert marks the test as failed, but the
  // calling test body carries on.
  void Create(const RunSession& run) {
    auto st = Runs(*ts_).CreateRunSession(run);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // On failure it records the error and returns an empty RunSession, so the caller's comparisons
  // fail plainly instead of dereferencing a result that holds no value.
  RunSession Get(const std::string& id) {
    auto r = Runs(*ts_).GetRunSession(id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : RunSession{};
  }

  // Built with the fixture object, before SetUp runs. GoogleTest makes a new fixture object per
  // test, so ids such as "run-1" can be reused between tests.
  TestStore ts_ = OpenTestStore();
};

// ---- creating ----

TEST_F(RunsTest, CreateRefusesMissingOrUnknownStatus) {
  // "Running" is in the list because status names are matched by exact case. One run id serves all
  // three rounds, as no round may leave a row behind.
  for (const char* status : {"", "done", "Running"}) {
    SCOPED_TRACE(status);
    auto st = Runs(*ts_).CreateRunSession(NewRun("run-1", status));
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrInvalidState));
  }
  EXPECT_EQ(CountRuns(ts_), 0);
}

TEST_F(RunsTest, CreateFillsDefaults) {
  RunSession in = NewRun("run-1", "queued");
  // An unset start time asks creation to use the current time. The revision 7 and the robot id set
  // below must both be dropped.
  in.started_at = core::Time();
  in.revision = 7;
  in.robot_id = "robot-1";  // only robot admission sets it
  // Taken before the insert, so a start time filled in by creation cannot be earlier than this
  // value.
  core::Time before = core::Time::Now();
  Create(in);

  RunSession got = Get("run-1");
  EXPECT_EQ(got.project_id, "proj-a");
  EXPECT_EQ(got.conversation_id, "cs-1");
  EXPECT_EQ(got.kind, "conversation");
  EXPECT_EQ(got.context_id, "leader:cs-1");
  EXPECT_EQ(got.agent_id, "Leader");
  EXPECT_EQ(got.agent_name, "Leader");
  EXPECT_EQ(got.robot_id, "");
  EXPECT_EQ(got.revision, 1);
  EXPECT_FALSE(got.started_at.Before(before));
  EXPECT_EQ(got.updated_at, got.started_at);
  EXPECT_FALSE(got.ended_at);

  // An agent id without a name gives the name.
  RunSession named = NewRun("run-2", "completed");
  named.agent_name = "";
  named.agent_id = "agent-7";
  // A run may be created already ended, and then its end time and error are stored as given. The
  // half second shows that fractions survive the round trip.
  named.ended_at = At(1797422500, 500000000);
  named.error = "boom";
  Create(named);
  got = Get("run-2");
  EXPECT_EQ(got.agent_name, "agent-7");
  EXPECT_EQ(got.started_at, kT0);
  ASSERT_TRUE(got.ended_at);
  EXPECT_EQ(*got.ended_at, At(1797422500, 500000000));
  EXPECT_EQ(got.error, "boom");
}

TEST_F(RunsTest, CreateTakesProjectFromConversation) {
  // Unknown conversation without a project: the system default project.
  Create(NewRun("run-1", "running", "cs-missing"));
  EXPECT_EQ(Get("run-1").project_id, "proj-default-system");

  // The same missing conversation as for run-1, but with a project named. Now there is nothing to
  // check that project against, so creation fails with ErrNotFound instead of falling back to the
  // default project.
  RunSession named = NewRun("run-2", "running", "cs-missing");
  named.project_id = "proj-a";
  auto st = Runs(*ts_).CreateRunSession(named);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "创建 Run 的 Conversation 不存在: 记录不存在");
  EXPECT_TRUE(core::Is(st.error(), ErrNotFound));

  RunSession other = NewRun("run-3");
  other.project_id = "proj-b";
  st = Runs(*ts_).CreateRunSession(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Run 与 Conversation 的 Project 不一致: 状态或状态迁移非法");
  EXPECT_TRUE(core::Is(st.error(), ErrInvalidState));

  // Archiving the conversation does not matter.
  sqltest::ExecSQL(ts_, "UPDATE chat_sessions SET archived_at = ? WHERE id = 'cs-1'", {kT0});
  Create(NewRun("run-4"));
  // Only run-1 and run-4 were stored; the two refused runs left no row.
  EXPECT_EQ(CountRuns(ts_), 2);
}

TEST_F(RunsTest, CreateChecksTaskRuns) {
  struct Case {
    const char* name;
    RunSession run;
    std::string message;  // "" for bare ErrInvalidState
  };
  // Takes the run by value, applies one change and returns it, so each case starts from its own
  // valid run and differs in just the stated field.
  auto with = [](RunSession r, auto change) {
    change(r);
    return r;
  };
  // The messages show which check refused the run. With an empty context the default "leader:cs-1"
  // is used, which is not the task's "task:task-1". The pair "task-2" and "wf-2" agrees with
  // itself and passes the task check, but wf-2 belongs to cs-2 while the run names cs-1, so the
  // workflow check refuses it.
  std::vector<Case> cases = {
      {"unknown kind", with(NewRun("run-x"), [](RunSession& r) { r.kind = "summary"; }), ""},
      {"task kind without task", with(NewRun("run-x"), [](RunSession& r) { r.kind = "task_execution"; }),
       "Task Run 必须关联 task_id: 状态或状态迁移非法"},
      {"planning without task", with(NewRun("run-x"), [](RunSession& r) { r.kind = "task_planning"; }),
       "Task Run 必须关联 task_id: 状态或状态迁移非法"},
      {"unknown task", NewTaskRun("run-x", "task-9"), "Task Run 归属不一致: 状态或状态迁移非法"},
      {"other agent", with(NewTaskRun("run-x"), [](RunSession& r) { r.agent_id = "agent-y"; }),
       "Task Run 归属不一致: 状态或状态迁移非法"},
      {"other context", with(NewTaskRun("run-x"), [](RunSession& r) { r.context_id = "task:task-2"; }),
       "Task Run 归属不一致: 状态或状态迁移非法"},
      {"default context", with(NewTaskRun("run-x"), [](RunSession& r) { r.context_id = ""; }),
       "Task Run 归属不一致: 状态或状态迁移非法"},
      {"other workflow", with(NewTaskRun("run-x"), [](RunSession& r) { r.workflow_id = "wf-2"; }),
       "Task Run 归属不一致: 状态或状态迁移非法"},
      {"workflow of another conversation", NewTaskRun("run-x", "task-2", "wf-2"),
       "Task Run 的 Workflow 归属不一致: 状态或状态迁移非法"},
      {"conversation kind with task", with(NewTaskRun("run-x"), [](RunSession& r) { r.kind = "conversation"; }),
       "Task Run kind 非法: 状态或状态迁移非法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Runs(*ts_).CreateRunSession(c.run);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrInvalidState));
    // core::Is also accepts an error that wraps ErrInvalidState. An empty message therefore asks
    // for more: the error must be ErrInvalidState itself, with no text added.
    if (c.message.empty()) {
      EXPECT_TRUE(st.error().SameIdentity(ErrInvalidState)) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
  EXPECT_EQ(CountRuns(ts_), 0);

  // The workflow of another project.
  sqltest::ExecSQL(ts_, "UPDATE workflows SET project_id = 'proj-b' WHERE id = 'wf-1'");
  // The task still matches its workflow here; only the workflow's project now differs from the
  // conversation's "proj-a". The project is put back afterwards because the accepted runs below
  // need it.
  auto st = Runs(*ts_).CreateRunSession(NewTaskRun("run-x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Task Run 的 Workflow 归属不一致: 状态或状态迁移非法");
  sqltest::ExecSQL(ts_, "UPDATE workflows SET project_id = 'proj-a' WHERE id = 'wf-1'");

  for (const char* kind : {"task_planning", "task_execution"}) {
    RunSession ok = NewTaskRun(std::string("run-") + kind);
    ok.kind = kind;
    // Both kinds share the context "task:task-1", and a context may hold one active task run.
    // Creating them as ended keeps the second from breaking that rule.
    ok.status = "completed";
    Create(ok);
    EXPECT_EQ(Get(ok.id).task_id, "task-1");
  }
}

TEST_F(RunsTest, CreateReportsAFailedOwnershipReadAsADatabaseFailure) {
  // A task table that cannot be read is not an ownership mismatch.
  sqltest::ExecSQL(ts_, "ALTER TABLE tasks RENAME TO tasks_gone");
  // The error must not match ErrInvalidState, or a caller would take a broken database for a
  // wrongly linked run. The cause reported by SQLite has to stay readable in the message.
  auto st = Runs(*ts_).CreateRunSession(NewTaskRun("run-x"));
  ASSERT_FALSE(st);
  EXPECT_FALSE(core::Is(st.error(), ErrInvalidState));
  EXPECT_NE(st.error().Message().find("读取 Task Run 归属失败: no such table: tasks"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(CountRuns(ts_), 0);
}

TEST_F(RunsTest, UniquenessRulesFailAtTheInsert) {
  // One active task run per context.
  Create(NewTaskRun("run-1"));
  // run-2 passes the ownership checks and is stopped by the unique index, so the error is a
  // constraint error and not ErrInvalidState. Once run-1 has ended, the same run is accepted.
  auto st = Runs(*ts_).CreateRunSession(NewTaskRun("run-2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "创建 run session \"run-2\" 失败: UNIQUE constraint failed: run_sessions.context_id");
  EXPECT_TRUE(IsConstraintError(st.error()));
  EXPECT_FALSE(core::Is(st.error(), ErrInvalidState));
  ASSERT_TRUE(Runs(*ts_).EndRunSession("run-1", "completed", kT0));
  Create(NewTaskRun("run-2"));

  // One active run per source interaction.
  RunSession a = NewRun("run-3");
  a.source_interaction_id = "ia-1";
  Create(a);
  // run-3 and run-4 are both active in the context "leader:cs-1", which is allowed for
  // conversation runs. The shared interaction id is what makes the insert fail.
  RunSession b = NewRun("run-4");
  b.source_interaction_id = "ia-1";
  st = Runs(*ts_).CreateRunSession(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("创建 run session \"run-4\" 失败: UNIQUE constraint failed"));

  // One summary run per workflow, whatever its status.
  RunSession sum = NewRun("run-5", "completed");
  // A conversation run with a workflow but no task counts as the summary run. The task runs above
  // also carry "wf-1", yet they neither block this insert nor are returned by
  // GetWorkflowSummaryRun.
  sum.workflow_id = "wf-1";
  Create(sum);
  RunSession again = NewRun("run-6", "running");
  again.workflow_id = "wf-1";
  st = Runs(*ts_).CreateRunSession(again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("创建 run session \"run-6\" 失败: UNIQUE constraint failed"));

  auto summary = Runs(*ts_).GetWorkflowSummaryRun("wf-1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, "run-5");
}

// ---- reading ----

TEST_F(RunsTest, ReadsByKey) {
  EXPECT_TRUE(core::Is(Runs(*ts_).GetRunSession("run-none").error(), ErrNotFound));
  for (const char* blank : {"", "  \t"}) {
    EXPECT_TRUE(core::Is(Runs(*ts_).GetRunSessionBySourceInteraction(blank).error(), ErrNotFound));
    EXPECT_TRUE(core::Is(Runs(*ts_).GetWorkflowSummaryRun(blank).error(), ErrNotFound));
  }
  EXPECT_TRUE(core::Is(Runs(*ts_).GetRunSessionBySourceInteraction("ia-1").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(Runs(*ts_).GetWorkflowSummaryRun("wf-1").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(Runs(*ts_).GetRunSessionByTraceID("trace-1").error(), ErrNotFound));

  // The active run of an interaction comes first even when a later run ended.
  RunSession active = NewRun("run-1", "waiting_input");
  active.source_interaction_id = "ia-1";
  Create(active);
  RunSession later = NewRun("run-2", "failed");
  later.source_interaction_id = "ia-1";
  // The later start would put run-2 first if age alone decided. While run-1 waits for input it
  // wins as the active run; after it ends, the newest run, run-2, is returned.
  later.started_at = At(1797422500);
  Create(later);
  auto got = Runs(*ts_).GetRunSessionBySourceInteraction("ia-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "run-1");
  ASSERT_TRUE(Runs(*ts_).EndRunSession("run-1", "completed", kT0));
  got = Runs(*ts_).GetRunSessionBySourceInteraction("ia-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "run-2");

  // The newest run of a trace.
  for (auto [id, secs] : std::vector<std::pair<std::string, int64_t>>{
           {"run-3", 1797422600}, {"run-4", 1797422700}, {"run-5", 1797422650}}) {
    RunSession r = NewRun(id, "completed");
    r.trace_id = "trace-1";
    r.started_at = At(secs);
    Create(r);
  }
  got = Runs(*ts_).GetRunSessionByTraceID("trace-1");
  ASSERT_TRUE(got);
  // run-4 has the latest start, 1797422700, but it was neither inserted last nor has the highest
  // id, so only ordering by start time gives this answer.
  EXPECT_EQ(got->id, "run-4");
}

TEST_F(RunsTest, ListRunSessions) {
  // A misspelt status is an error, not an empty page, even though no run exists yet.
  auto bad = Runs(*ts_).ListRunSessions(RunsFilter("", "", "done"), 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrInvalidState));

  auto empty = Runs(*ts_).ListRunSessions({}, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->runs.empty());
  EXPECT_EQ(empty->total, 0);

  // Same start for run-b and run-c: the id decides, descending.
  Create(NewRun("run-a", "running"));
  RunSession b = NewRun("run-b", "completed", "cs-2");
  b.started_at = At(1797422500);
  Create(b);
  RunSession c = NewRun("run-c", "running", "cs-b");
  c.started_at = At(1797422500);
  Create(c);

  // Limit 0 turns paging off, and the offset of 5 is then ignored: all three runs come back.
  auto all = Runs(*ts_).ListRunSessions({}, 0, 5);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->runs.size(), 3u);
  EXPECT_EQ(all->total, 3);
  EXPECT_EQ(all->runs[0].id, "run-c");
  EXPECT_EQ(all->runs[1].id, "run-b");
  EXPECT_EQ(all->runs[2].id, "run-a");

  // In the order run-c, run-b, run-a, offset 1 skips run-c and limit 1 keeps run-b. The total
  // still counts all three matches, not the page.
  auto page = Runs(*ts_).ListRunSessions({}, 1, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->runs.size(), 1u);
  EXPECT_EQ(page->runs[0].id, "run-b");
  EXPECT_EQ(page->total, 3);

  struct Case {
    RunFilter filter;
    std::vector<std::string> ids;
  };
  // Conditions are combined with AND. run-c took "proj-b" from its conversation, so "proj-a"
  // together with "cs-b" matches nothing.
  std::vector<Case> cases = {
      {RunsFilter("proj-a", "", ""), {"run-b", "run-a"}},
      {RunsFilter("", "cs-b", ""), {"run-c"}},
      {RunsFilter("", "", "running"), {"run-c", "run-a"}},
      {RunsFilter("proj-a", "", "running"), {"run-a"}},
      {RunsFilter("proj-a", "cs-b", ""), {}},
  };
  for (const auto& tc : cases) {
    auto got = Runs(*ts_).ListRunSessions(tc.filter, 0, 0);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& r : got->runs) ids.push_back(r.id);
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(got->total, static_cast<int64_t>(tc.ids.size()));
  }
}

// ---- execution metadata ----

TEST_F(RunsTest, UpdateRunExecutionMetadata) {
  Create(NewRun("run-1", "running"));
  Create(NewRun("run-2", "waiting_input"));

  for (const char* blank : {"", " "}) {
    auto r = Runs(*ts_).UpdateRunExecutionMetadata("run-1", "p", "e", "m", blank, kT0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  }
  // An unknown run gives ErrInvalidState here, the same as a run in the wrong status.
  // TransitionRunStatus and FinishRunSession report ErrNotFound for an unknown run instead.
  for (const char* id : {"run-2", "run-none"}) {
    auto r = Runs(*ts_).UpdateRunExecutionMetadata(id, "p", "e", "m", "trace-1", kT0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidState)) << id;
  }

  auto r = Runs(*ts_).UpdateRunExecutionMetadata("run-1", "openai", "https://x", "gpt", "trace-1", At(1797422999));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->provider, "openai");
  EXPECT_EQ(r->endpoint, "https://x");
  EXPECT_EQ(r->model, "gpt");
  EXPECT_EQ(r->trace_id, "trace-1");
  // Only the successful call raised the revision, from 1 to 2; the refused blank trace ids before
  // it left the row alone.
  EXPECT_EQ(r->revision, 2);
  EXPECT_EQ(r->updated_at, At(1797422999));
  EXPECT_EQ(Get("run-2").revision, 1);
}

// ---- status changes ----

TEST(RunStatusPlaceholdersTest, BuildsMarksAndArguments) {
  auto all = statusPlaceholders({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->marks, "?,?,?,?");
  std::vector<std::string> args;
  for (const auto& a : all->args) args.push_back(a.text_value());
  EXPECT_EQ(args, (std::vector<std::string>{"queued", "running", "waiting_input", "cancelling"}));

  auto two = statusPlaceholders({"completed", "running"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->marks, "?,?");
  ASSERT_EQ(two->args.size(), 2u);
  EXPECT_EQ(two->args[0].text_value(), "completed");

  // One unknown status refuses the whole list; it is not dropped with "running" kept.
  auto bad = statusPlaceholders({"running", "done"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrInvalidState));
}

TEST_F(RunsTest, TransitionRunStatus) {
  Create(NewRun("run-1", "queued"));
  const core::Time t1 = At(1797423000);

  // Terminal targets are refused even from an active status, because ending a run goes through
  // FinishRunSession, which also sets the end time.
  for (const char* target : {"completed", "failed", "cancelled", "done", ""}) {
    auto r = Runs(*ts_).TransitionRunStatus("run-1", {}, target, t1);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  }
  EXPECT_EQ(Get("run-1").revision, 1);

  auto r = Runs(*ts_).TransitionRunStatus("run-1", {}, "running", t1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->revision, 2);
  EXPECT_EQ(r->updated_at, t1);

  // Not in the allowed list; an unknown status in the list; an unknown run.
  r = Runs(*ts_).TransitionRunStatus("run-1", {"queued"}, "waiting_input", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  r = Runs(*ts_).TransitionRunStatus("run-1", {"running", "bogus"}, "waiting_input", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  r = Runs(*ts_).TransitionRunStatus("run-none", {}, "running", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNotFound));
  EXPECT_EQ(Get("run-1").revision, 2);

  // An ended run stays ended under the default list.
  ASSERT_TRUE(Runs(*ts_).EndRunSession("run-1", "completed", t1));
  r = Runs(*ts_).TransitionRunStatus("run-1", {}, "running", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));

  // The shorthand stamps the current time.
  Create(NewRun("run-2", "queued"));
  core::Time before = core::Time::Now();
  ASSERT_TRUE(Runs(*ts_).UpdateRunSessionStatus("run-2", "cancelling"));
  RunSession got = Get("run-2");
  EXPECT_EQ(got.status, "cancelling");
  EXPECT_FALSE(got.updated_at.Before(before));
  // The shorthand keeps the same ban: "failed" is refused although the run is still active.
  EXPECT_TRUE(core::Is(Runs(*ts_).UpdateRunSessionStatus("run-2", "failed").error(), ErrInvalidState));
}

TEST_F(RunsTest, FinishRunSession) {
  Create(NewRun("run-1", "running"));
  const core::Time t1 = At(1797423000, 250000000);

  for (const char* target : {"running", "queued", "bogus", ""}) {
    auto r = Runs(*ts_).FinishRunSession("run-1", {}, target, "", t1);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  }

  auto r = Runs(*ts_).FinishRunSession("run-1", {}, "failed", "model timeout", t1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->error, "model timeout");
  ASSERT_TRUE(r->ended_at);
  EXPECT_EQ(*r->ended_at, t1);
  EXPECT_EQ(r->updated_at, t1);
  EXPECT_EQ(r->revision, 2);

  // Already ended: refused with the default list.
  r = Runs(*ts_).FinishRunSession("run-1", {}, "completed", "", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  EXPECT_EQ(Get("run-1").status, "failed");
  EXPECT_TRUE(core::Is(Runs(*ts_).EndRunSession("run-1", "completed", t1).error(), ErrInvalidState));

  // A caller listing terminal statuses may replace the final status; an
  // empty text clears the earlier error.
  r = Runs(*ts_).FinishRunSession("run-1", {"failed"}, "completed", "", At(1797423100));
  // The guard looks only at the caller's list, so listing "failed" lets an ended run be ended
  // again. The end time is overwritten and the revision goes from 2 to 3.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(*r->ended_at, At(1797423100));
  EXPECT_EQ(r->revision, 3);

  r = Runs(*ts_).FinishRunSession("run-none", {}, "completed", "", t1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNotFound));
  EXPECT_TRUE(core::Is(Runs(*ts_).EndRunSession("run-none", "completed", t1).error(), ErrNotFound));
}

TEST_F(RunsTest, RacingFinishersHaveOneWinner) {
  Create(NewRun("run-1", "running"));
  std::atomic<int> wins{0}, refused{0};
  {
    // The threads are joined when the vector goes out of scope at the end of this block, so the
    // counters are final when they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop changes it while threads run; the atomic counters
      // are shared by reference. An error other than ErrInvalidState adds to neither counter, so
      // it would show as fewer than one win and seven refusals.
      threads.emplace_back([&, i] {
        auto r = Runs(*ts_).FinishRunSession("run-1", {}, i % 2 ? "completed" : "cancelled", "", kT0);
        if (r) {
          ++wins;
        } else if (core::Is(r.error(), ErrInvalidState)) {
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(Get("run-1").revision, 2);
}

TEST_F(RunsTest, MarkInterruptedRuns) {
  Create(NewRun("run-q", "queued"));
  Create(NewRun("run-r", "running"));
  Create(NewRun("run-w", "waiting_input"));
  RunSession cancelling = NewRun("run-c", "cancelling");
  // This text must survive the settlement, since cancelling runs keep their error while the other
  // active runs get the restart text.
  cancelling.error = "user stopped it";
  Create(cancelling);
  RunSession done = NewRun("run-d", "completed");
  done.ended_at = kT0;
  Create(done);

  const core::Time t1 = At(1797430000);
  auto counts = Runs(*ts_).MarkInterruptedRuns(t1);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(counts->failed, 3);
  EXPECT_EQ(counts->cancelled, 1);

  for (const char* id : {"run-q", "run-r", "run-w"}) {
    RunSession r = Get(id);
    EXPECT_EQ(r.status, "failed") << id;
    // The text is written out rather than taken from kRunInterruptedByRestart, so a change to the
    // constant fails this test.
    EXPECT_EQ(r.error, "Server 重启，原运行已结束");
    ASSERT_TRUE(r.ended_at);
    EXPECT_EQ(*r.ended_at, t1);
    EXPECT_EQ(r.updated_at, t1);
    EXPECT_EQ(r.revision, 2);
  }
  RunSession c = Get("run-c");
  EXPECT_EQ(c.status, "cancelled");
  EXPECT_EQ(c.error, "user stopped it");
  EXPECT_EQ(*c.ended_at, t1);
  EXPECT_EQ(c.revision, 2);
  RunSession d = Get("run-d");
  EXPECT_EQ(d.revision, 1);
  EXPECT_EQ(*d.ended_at, kT0);

  EXPECT_EQ(CountRuns(ts_, "status IN ('queued', 'running', 'waiting_input', 'cancelling')"), 0);
  // A second settlement finds no active run, reports zero for both counts and is not an error.
  counts = Runs(*ts_).MarkInterruptedRuns(t1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->failed, 0);
  EXPECT_EQ(counts->cancelled, 0);
}

// ---- checkpoints ----

TEST_F(RunsTest, Checkpoints) {
  auto none = Runs(*ts_).GetRunCheckpoint("run-none");
  // The outer result says the read succeeded; the optional inside says whether a checkpoint
  // exists. An unknown run and a run without a checkpoint both give an empty optional.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  auto st = Runs(*ts_).SaveRunCheckpoint("run-none", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "保存 run session \"run-none\" 的断点失败: 记录不存在");
  EXPECT_TRUE(core::Is(st.error(), ErrNotFound));

  Create(NewRun("run-1"));
  none = Runs(*ts_).GetRunCheckpoint("run-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The length is passed because building the string from the literal alone would stop at the
  // embedded zero byte. The comparison below then proves that the checkpoint is kept as raw bytes,
  // not as text.
  const std::string bytes("ck\0\xff\x01end", 8);
  ASSERT_TRUE(Runs(*ts_).SaveRunCheckpoint("run-1", bytes));
  auto got = Runs(*ts_).GetRunCheckpoint("run-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, bytes);

  ASSERT_TRUE(Runs(*ts_).SaveRunCheckpoint("run-1", "second"));
  got = Runs(*ts_).GetRunCheckpoint("run-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "second");

  // Neither revision nor times change.
  RunSession r = Get("run-1");
  EXPECT_EQ(r.revision, 1);
  EXPECT_EQ(r.updated_at, kT0);
}

// ---- JSON form ----

TEST(RunSessionJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  RunSession r;
  r.id = "run-1";
  r.project_id = "proj-a";
  r.conversation_id = "cs-1";
  // Set on purpose although it never reaches the JSON: the expected text below has no such key.
  r.source_interaction_id = "ia-1";
  r.kind = "conversation";
  r.context_id = "leader:cs-1";
  r.agent_id = "leader";
  r.agent_name = "Leader";
  r.status = "running";
  r.revision = 1;
  // The 500000000 nanoseconds must print as ".5", without trailing zeros.
  r.started_at = At(1797422400, 500000000);
  r.updated_at = At(1797422400, 500000000);
  EXPECT_EQ(core::Marshal(ToJson(r)),
            R"({"id":"run-1","project_id":"proj-a","conversation_id":"cs-1","kind":"conversation",)"
            R"("context_id":"leader:cs-1","agent_id":"leader","agent_name":"Leader","status":"running",)"
            R"("revision":1,"started_at":"2026-12-16T12:00:00.5Z","updated_at":"2026-12-16T12:00:00.5Z"})");

  r.workflow_id = "wf-1";
  r.task_id = "task-1";
  r.robot_id = "robot-1";
  r.provider = "p";
  r.endpoint = "e";
  r.model = "m";
  r.trace_id = "t";
  r.error = "boom";
  r.ended_at = At(1797422401);
  std::vector<std::string> keys;
  // Kept in a named value so that it outlives the loop walking its items.
  const core::Json full = ToJson(r);
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  // Twenty keys for twenty-one fields, as source_interaction_id is left out even when set. The
  // order is that of kRunSessionFields, so moving a field there changes the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",       "project_id", "conversation_id", "workflow_id", "task_id",
                                            "kind",     "context_id", "agent_id",        "robot_id",    "agent_name",
                                            "provider", "endpoint",   "model",           "trace_id",    "status",
                                            "error",    "revision",   "started_at",      "updated_at",  "ended_at"}));
}

}  // namespace
}  // namespace talveron::store
