/*
 * Runs TaskContinuations against a test database, checking when a paused task gets a new run and
 * when the call is refused. The fixture writes its rows with plain SQL, so a test can put the
 * task, workflow, run or interaction into a chosen state before it calls Start. Start always
 * targets "task-1", and what changes between tests is mostly the expected revision, the prepared
 * run and the retry flag. Refusal tests also count run_sessions rows or read the task's revision,
 * to show that a refused call left nothing behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/continuation.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Passed as the call time by Start, while the fixture rows and the prepared run carry kT0. An
// expected time therefore shows whether a value was kept from the prepared run or written by the
// call.
const core::Time kNow = At(1797423000);

// Project "proj-a", conversation "cs-1", running workflow "wf-1" with the
// task "task-1" paused at revision 3 (context "task:task-1", agent
// "agent-x") and its interaction "ia-1", answered, asked at revision 3.
class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqltest::ExecSQL(ts_,
                     "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES ('cs-1', 'u', "
                     "'proj-a', ?, ?)",
                     {kT0, kT0});
    sqltest::ExecSQL(ts_,
                     "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                     "VALUES ('wf-1', 'proj-a', 'cs-1', 'goal', 'running', ?, ?)",
                     {kT0, kT0});
    // Revision 3 is the number the tests count from: a successful Start(3) moves the task to 4,
    // and StallAfter then moves it to 5.
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, goal, status, "
        "waiting_reason, context_id, revision, created_at, updated_at) VALUES ('task-1', 'wf-1', 0, 'worker', "
        "'agent-x', 'goal', 'paused', 'waiting_input', 'task:task-1', 3, ?, ?)",
        {kT0, kT0});
    // Source revision 3 is the highest that Start(3) accepts, because the question's revision must
    // be above 0 and not above the expected one.
    AddInteraction("ia-1", "answered", 3);
  }

  // answered_at is optional so that interactions closed or left open without an answer can store
  // NULL there.
  void AddInteraction(const std::string& id, const std::string& status, int64_t source_revision,
                      std::optional<core::Time> answered_at = kT0) {
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO interactions (id, project_id, session_id, workflow_id, task_id, type, status, "
        "source_revision, created_at, answered_at) VALUES (?, 'proj-a', 'cs-1', 'wf-1', 'task-1', 'input', ?, ?, "
        "?, ?)",
        {id, status, source_revision, kT0, answered_at});
  }

  // Agrees with the fixture in every field StartTaskContinuation compares, so a test that changes
  // one field gets the refusal belonging to that field alone.
  static RunSession Prepared(std::string id = "run-c1", std::string interaction = "ia-1") {
    RunSession r;
    r.id = std::move(id);
    r.project_id = "proj-a";
    r.conversation_id = "cs-1";
    r.workflow_id = "wf-1";
    r.task_id = "task-1";
    r.source_interaction_id = std::move(interaction);
    r.kind = "task_execution";
    r.context_id = "task:task-1";
    r.agent_id = "agent-x";
    r.agent_name = "agent-x";
    r.provider = "prov";
    r.model = "model";
    r.trace_id = "trace-1";
    r.status = "queued";
    r.started_at = kT0;
    r.updated_at = kT0;
    return r;
  }

  core::Result<TaskContinuation> Start(int64_t expected, const RunSession& run = Prepared(), bool retry = false) {
    return TaskContinuations(*ts_).StartTaskContinuation("task-1", expected, run, retry, kNow);
  }

  // Puts the task back to "paused" at a new revision, as when the
  // continuation stalled, and ends the run.
  void StallAfter(const std::string& run_id, const std::string& run_status) {
    // The update bumps the revision as well, so after Start(3) the next call must expect 5: 3
    // became 4 on the start and 5 here.
    sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'paused', revision = revision + 1 WHERE id = 'task-1'");
    sqltest::ExecSQL(ts_, "UPDATE run_sessions SET status = ?, ended_at = ? WHERE id = ?", {run_status, kNow, run_id});
  }

  // GoogleTest builds a new fixture object for each test, so each test starts with its own store
  // and no rows left by another.
  TestStore ts_ = OpenTestStore();
};

TEST_F(ContinuationTest, StartsOnceAndReturnsTheRunningContinuation) {
  auto first = Start(3);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->started);
  const RunSession& run = first->run;
  EXPECT_EQ(run.id, "run-c1");
  EXPECT_EQ(run.status, "queued");
  // The insert sets revision 1 and the "queued" status itself and leaves robot_id out, so these
  // values do not depend on what the prepared run held.
  EXPECT_EQ(run.revision, 1);
  EXPECT_EQ(run.robot_id, "");
  EXPECT_FALSE(run.ended_at);
  EXPECT_EQ(run.source_interaction_id, "ia-1");
  EXPECT_EQ(run.kind, "task_execution");
  EXPECT_EQ(run.context_id, "task:task-1");
  EXPECT_EQ(run.agent_id, "agent-x");
  EXPECT_EQ(run.provider, "prov");
  EXPECT_EQ(run.trace_id, "trace-1");
  // The start time was already set in the prepared run and is kept, while updated_at is
  // overwritten with the call time.
  EXPECT_EQ(run.started_at, kT0);
  EXPECT_EQ(run.updated_at, kNow);
  EXPECT_EQ(first->task.status, "running");
  EXPECT_EQ(first->task.waiting_reason, "");
  EXPECT_EQ(first->task.revision, 4);
  EXPECT_EQ(first->task.updated_at, kNow);

  // With the task running, each of these statuses makes the call return the existing run before
  // the task's revision is compared. That is why Start(3) still succeeds although the task is now
  // at revision 4, and why "run-c2" is never inserted.
  for (const char* status : {"queued", "running", "waiting_input"}) {
    SCOPED_TRACE(status);
    sqltest::ExecSQL(ts_, "UPDATE run_sessions SET status = ? WHERE id = 'run-c1'", {status});
    auto second = Start(3, Prepared("run-c2"));
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_FALSE(second->started);
    EXPECT_EQ(second->run.id, "run-c1");
    EXPECT_EQ(second->task.revision, 4);
  }
  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM run_sessions"), 1);
}

TEST_F(ContinuationTest, InterruptedContinuationNeedsAnExplicitRetry) {
  ASSERT_TRUE(Start(3));
  StallAfter("run-c1", "failed");  // task paused at revision 5

  // Expecting 5 matches the paused task, so the refusal comes from the ended run alone and not
  // from a stale revision.
  auto refused = Start(5, Prepared("run-c2"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameIdentity(ErrContinuationInterrupted));
  EXPECT_EQ(refused.error().Message(), "Interaction continuation 已中断，需要用户显式恢复");

  // An active run while the task is paused is a stall too.
  sqltest::ExecSQL(ts_, "UPDATE run_sessions SET status = 'running', ended_at = NULL WHERE id = 'run-c1'");
  EXPECT_TRUE(Start(5, Prepared("run-c2")).error().SameIdentity(ErrContinuationInterrupted));
  // The run has to be ended again before the retry, since a retry over a run that has not reached
  // a terminal status fails with ErrRevisionConflict.
  sqltest::ExecSQL(ts_, "UPDATE run_sessions SET status = 'failed', ended_at = ? WHERE id = 'run-c1'", {kNow});

  auto retried = Start(5, Prepared("run-c2"), true);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_TRUE(retried->started);
  EXPECT_EQ(retried->run.id, "run-c2");
  EXPECT_EQ(retried->task.status, "running");
  EXPECT_EQ(retried->task.revision, 6);
}

// "cancelling" counts neither as a continuation under way nor as ended. The retry flag gets past
// the interrupted check, but the run must still finish first.
TEST_F(ContinuationTest, RetryWaitsForTheLatestRunToEnd) {
  ASSERT_TRUE(Start(3));
  StallAfter("run-c1", "cancelling");
  sqltest::ExecSQL(ts_, "UPDATE run_sessions SET ended_at = NULL WHERE id = 'run-c1'");
  auto r = Start(5, Prepared("run-c2"), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));

  // Each pass ends all runs of the interaction, including the one the pass before inserted, and
  // pauses the task again. The first pass starts from revision 5 and the second from 6, so the
  // revision is read from the table each time.
  for (const char* ended : {"completed", "cancelled"}) {
    SCOPED_TRACE(ended);
    sqltest::ExecSQL(ts_, "UPDATE run_sessions SET status = ? WHERE source_interaction_id = 'ia-1'", {ended});
    sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'paused' WHERE id = 'task-1'");
    int64_t revision = sqltest::QueryInt(ts_, "SELECT revision FROM tasks WHERE id = 'task-1'");
    auto again = Start(revision, Prepared(std::string("run-") + ended), true);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->started);
  }
}

TEST_F(ContinuationTest, SourceAndExpectedRevisions) {
  // Source revision 0 is refused even though the expected revision 3 matches the task, because the
  // check demands a value above 0.
  AddInteraction("ia-0", "answered", 0);
  auto zero = Start(3, Prepared("run-z", "ia-0"));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().SameIdentity(ErrRevisionConflict));

  // An expected revision below the question's.
  EXPECT_TRUE(Start(2).error().SameIdentity(ErrRevisionConflict));
  // The task moved on since the caller read it.
  sqltest::ExecSQL(ts_, "UPDATE tasks SET revision = 4 WHERE id = 'task-1'");
  // The question's revision passes here, as 3 is not above 3. The refusal comes later, from
  // comparing the task's revision 4 with the expected 3.
  EXPECT_TRUE(Start(3).error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM run_sessions"), 0);

  // With retry the question's revision is not compared.
  auto retried = Start(4, Prepared("run-z", "ia-0"), true);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_TRUE(retried->started);
}

TEST_F(ContinuationTest, FillsIdentifierAndStartTime) {
  RunSession run = Prepared("");
  run.started_at = core::Time();
  auto r = Start(3, run);
  ASSERT_TRUE(r) << r.error().Message();
  // The pattern is a version 4 UUID after the "run-" prefix, with the fixed 4 opening the third
  // group.
  EXPECT_THAT(r->run.id, MatchesRegex("run-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(r->run.started_at, kNow);
  EXPECT_EQ(r->run.updated_at, kNow);
}

TEST_F(ContinuationTest, CancelledInteractionContinuesPendingAndExpiredDoNot) {
  AddInteraction("ia-c", "cancelled", 3, std::nullopt);
  AddInteraction("ia-p", "pending", 3, std::nullopt);
  AddInteraction("ia-e", "expired", 3, std::nullopt);
  // Both refusals happen before any write, so the task is still paused at revision 3 for the
  // cancelled interaction that follows.
  EXPECT_TRUE(Start(3, Prepared("run-p", "ia-p")).error().SameIdentity(ErrInvalidState));
  EXPECT_TRUE(Start(3, Prepared("run-e", "ia-e")).error().SameIdentity(ErrInvalidState));
  auto r = Start(3, Prepared("run-c", "ia-c"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->started);
}

TEST_F(ContinuationTest, RefusesWhatDoesNotBelongTogether) {
  // Written directly because AddInteraction ties its rows to "task-1", and this case needs an
  // interaction owned by another task.
  sqltest::ExecSQL(
      ts_,
      "INSERT INTO interactions (id, project_id, session_id, workflow_id, task_id, type, status, "
      "source_revision, created_at) VALUES ('ia-other', 'proj-a', 'cs-1', 'wf-1', 'task-9', 'input', 'answered', "
      "3, ?)",
      {kT0});
  auto with = [](auto change) {
    RunSession r = Prepared();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    RunSession run;
  };
  // The first four cases fail on the prepared run alone, before the database is read. The next
  // five disagree with the stored task or workflow, and the last one fails on the interaction's
  // own task.
  const std::vector<Case> invalid = {
      {"no source interaction", with([](RunSession& r) { r.source_interaction_id = ""; })},
      {"another task", with([](RunSession& r) { r.task_id = "task-9"; })},
      {"not queued", with([](RunSession& r) { r.status = "running"; })},
      {"not a task execution", with([](RunSession& r) { r.kind = "task_planning"; })},
      {"another workflow", with([](RunSession& r) { r.workflow_id = "wf-9"; })},
      {"another context", with([](RunSession& r) { r.context_id = "task:task-9"; })},
      {"another agent", with([](RunSession& r) { r.agent_id = "agent-y"; })},
      {"another project", with([](RunSession& r) { r.project_id = "proj-b"; })},
      {"another conversation", with([](RunSession& r) { r.conversation_id = "cs-9"; })},
      {"interaction of another task", with([](RunSession& r) { r.source_interaction_id = "ia-other"; })},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    auto r = Start(3, c.run);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
  }

  EXPECT_TRUE(Start(3, Prepared("run-x", "ia-none")).error().SameIdentity(ErrNotFound));
  // The argument and the run both name "task-none", so the check that they agree passes and the
  // failure comes from looking up the task.
  EXPECT_TRUE(
      TaskContinuations(*ts_)
          .StartTaskContinuation("task-none", 3, with([](RunSession& r) { r.task_id = "task-none"; }), false, kNow)
          .error()
          .SameIdentity(ErrNotFound));

  sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'paused' WHERE id = 'wf-1'");
  EXPECT_TRUE(Start(3).error().SameIdentity(ErrInvalidState));
  // A task whose workflow row is gone passes the no-row failure on.
  sqltest::ExecSQL(ts_, "DELETE FROM workflows WHERE id = 'wf-1'");
  EXPECT_TRUE(Start(3).error().SameIdentity(ErrNoRows));

  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM run_sessions"), 0);
  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT revision FROM tasks WHERE id = 'task-1'"), 3);
}

TEST_F(ContinuationTest, RunInsertFailureWritesNothing) {
  // Another active run in the task's context: the unique index refuses the
  // continuation run.
  sqltest::ExecSQL(
      ts_,
      "INSERT INTO run_sessions (id, project_id, chat_session_id, workflow_id, task_id, kind, context_id, status, "
      "started_at, updated_at) VALUES ('run-busy', 'proj-a', 'cs-1', 'wf-1', 'task-1', 'task_execution', "
      "'task:task-1', 'running', ?, ?)",
      {kT0, kT0});
  auto r = Start(3);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("预留 Interaction continuation Run 失败: UNIQUE constraint failed"));
  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM run_sessions"), 1);
  // The task is updated after the run insert, so a failed insert leaves it paused at revision 3.
  EXPECT_EQ(sqltest::QueryInt(ts_, "SELECT revision FROM tasks WHERE id = 'task-1'"), 3);
}

TEST_F(ContinuationTest, UnhandledAnsweredInteractionOfATask) {
  EXPECT_EQ(TaskContinuations(*ts_).GetUnhandledAnsweredInteractionForTask("task-1")->id, "ia-1");
  // Both are answered later than "ia-1" and at the same moment, which leaves the descending id to
  // decide: "ia-3" before "ia-2".
  AddInteraction("ia-2", "answered", 3, At(1797422500));
  AddInteraction("ia-3", "answered", 3, At(1797422500));  // same time: larger id
  AddInteraction("ia-4", "cancelled", 3, std::nullopt);
  auto latest = TaskContinuations(*ts_).GetUnhandledAnsweredInteractionForTask("task-1");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->id, "ia-3");
  EXPECT_EQ(latest->status, "answered");
  EXPECT_EQ(latest->source_revision, 3);

  // Once handled, "ia-3" drops out of the query and the next in order, "ia-2", takes its place.
  ASSERT_TRUE(Interactions(*ts_).MarkInteractionHandled("ia-3", kNow, ""));
  EXPECT_EQ(TaskContinuations(*ts_).GetUnhandledAnsweredInteractionForTask("task-1")->id, "ia-2");
  EXPECT_TRUE(
      TaskContinuations(*ts_).GetUnhandledAnsweredInteractionForTask("task-9").error().SameIdentity(ErrNotFound));
}

}  // namespace
}  // namespace talveron::store
