/*
 * Runs the store's schema migrations on SQLite test databases and checks four results: the schema
 * dump against schema.txt, the rows of schema_migrations, the log records, and the data that the
 * migrations rewrite. A typical test opens an unmigrated store, brings it to an earlier version
 * with ApplyUpTo, writes rows or damages the database with RunScript, then runs Migrate or
 * MigrateTo and reads the result back as text through Rows, History or Dump. The order matters:
 * rows must be written while the database still has the layout they name, and the log is cleared
 * before the run whose records are counted. Two tables of cases drive the rewrite tests, one for
 * successful rewrites and one for rewrites that fail half way. Adding a migration means updating
 * kNames, schema.txt and the places that state 34.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be opened is not reported here: nothing is streamed into ss and the result is
// an empty string. Callers see that as a schema mismatch, or catch it with an explicit check for
// emptiness.
std::string ReadExpectedSchema() {
  // TALVERON_STORE_TESTDATA is a macro that has to expand to the path of the testdata directory,
  // so the tests do not depend on the working directory they are started from.
  std::filesystem::path p = std::filesystem::path(TALVERON_STORE_TESTDATA) / "schema.txt";
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed dump is recorded with EXPECT, not ASSERT, because gtest's fatal assertions only compile
// in functions returning void. The empty string returned in that case lets the caller go on, but
// the test is already marked as failed.
std::string Dump(const TestStore& ts) {
  auto s = ts.Raw();
  auto dump = DumpSchema(s);
  EXPECT_TRUE(dump) << dump.error().Message();
  return dump ? *dump : "";
}

// One row of schema_migrations without applied_at, whose value depends on when the test ran and so
// cannot be compared with a constant.
struct HistoryRow {
  int64_t version;
  std::string name;
};

// Reads the history sorted by version, so the row at index i is version i + 1 as long as the
// history has no gaps. Tests rely on this when they index the result, for example history[31] for
// version 32.
std::vector<HistoryRow> History(const TestStore& ts) {
  std::vector<HistoryRow> rows;
  auto s = ts.Raw();
  // Column indexes count from 0 in the order of the SELECT list, so changing that list means
  // changing the callback with it. A failed query leaves rows short and marks the test as failed
  // without stopping it.
  EXPECT_TRUE(s.Query("SELECT version, name FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    rows.push_back({r.Int(0), r.Text(1)});
    return core::Ok();
  }));
  return rows;
}

// Compares the dump as one string, so a difference in wording or order counts as much as a missing
// table. A migration that changes the schema therefore needs schema.txt updated in the same
// change.
TEST(MigrateTest, NewDatabaseEndsWithTheDocumentedSchema) {
  auto ts = OpenTestStore();
  std::string expected = ReadExpectedSchema();
  // Without this check an unreadable schema.txt would only show up as a confusing difference. The
  // check sits in this one test; the others compare with ReadExpectedSchema directly.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Dump(ts), expected);
}

// The names as released; the history check compares them byte for byte.
const std::vector<std::string> kNames = {
    "create_users_tokens",
    "create_trace_metering",
    "create_chat_run_sessions",
    "create_artifacts_interactions_checkpoint",
    "create_events",
    "create_settings_keys_audit",
    "create_work_sessions_blackboard",
    "add_chat_message_runtime_metadata",
    "add_artifact_owner",
    "create_v014_projects",
    "rebuild_chat_messages_with_kernel_schema",
    "create_session_agent_models",
    "create_session_execution_policy",
    "create_v020_project_studio_state",
    "drop_obsolete_blackboard",
    "normalize_replayable_event_sequences",
    "create_v030_workflow_semantic_map",
    "complete_v030_context_interaction_map",
    "add_interaction_routing_idempotency",
    "allow_interaction_continuation_attempts",
    "create_v040_project_simulation_resources",
    "create_v050_robot_execution",
    "create_v050_robot_runtime",
    "separate_plan_proposal_and_typed_subtasks",
    "converge_plan_proposal_states",
    "converge_workflow_task_subtask_schema",
    "create_pilot_enrollment_and_desired_skills",
    "normalize_workflow_conversation_activities",
    "reserve_active_robot_per_task",
    "converge_workflow_terminal_summary",
    "select_runtime_installation_at_scene_start",
    "create_trace_span_io",
    "converge_trace_io_and_conversation_robot_reservation",
    "index_chat_messages_by_run",
};

// Brings an unmigrated store to version n with the runner itself (without
// the default projects), as an earlier build left it, and forgets the log.
void ApplyUpTo(const TestStore& ts, int n) {
  // Stops at version n even though later migrations exist, which is what lets a test write rows in
  // an old layout. It expects a store whose history is still below n, and the tests pass one from
  // OpenUnmigratedTestStore.
  auto st = MigrateTo(*ts, n);
  // A fatal assertion in a helper returns from the helper only. The calling test is marked as
  // failed but continues with its next line, so later failures in the same test may just be
  // consequences of this one.
  ASSERT_TRUE(st) << st.error().Message();
  // After this, the applied records in the log belong to the run under test. With n = 10, a
  // following Migrate logs 11 to 34 as applied, and 1 to 10 appear only as skips.
  ts.log->Clear();
}

// Takes several statements separated by semicolons, which the cases use to insert into more than
// one table in one call. As in ApplyUpTo, a failing script ends the helper but not the test.
void RunScript(const TestStore& ts, std::string_view sql) {
  auto s = ts.Raw();
  auto st = s.ExecScript(sql);
  ASSERT_TRUE(st) << st.error().Message();
}

// Turns a result into plain strings so that expectations can be written as literals: the integer 5
// becomes "5" and SQL NULL becomes "NULL". A text column holding the word NULL would look the
// same. Row order is significant in the comparison, so a query that can return several rows needs
// an ORDER BY.
std::vector<std::vector<std::string>> Rows(const TestStore& ts, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto s = ts.Raw();
  auto st = s.Query(sql, {}, [&](const Row& r) {
    std::vector<std::string> row;
    // IsNull has to be asked before Text, since the text alone could not tell a NULL from an empty
    // string. Both occur in the expectations, for example ended_at "NULL" next to an empty
    // project_id.
    for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "NULL" : r.Text(i));
    rows.push_back(std::move(row));
    return core::Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return rows;
}

// Collects the versions from the records with the given message, in the order they were logged, so
// comparing with Range checks order as well as completeness. Level and name are checked on the
// way, which is why the callers compare only the numbers.
std::vector<int64_t> LoggedVersions(const TestStore& ts, std::string_view msg, std::string_view level) {
  std::vector<int64_t> out;
  for (const auto& rec : ts.log->Records(msg)) {
    EXPECT_EQ(rec["level"], level);
    int64_t v = rec["version"].get<int64_t>();
    // Versions start at 1 and kNames at 0, so version 32 is looked up at index 31. Using at()
    // makes a version outside 1 to 34 throw instead of reading past the list; a version 0 wraps to
    // a huge index and throws too.
    EXPECT_EQ(rec["name"], kNames.at(static_cast<size_t>(v - 1)));
    out.push_back(v);
  }
  return out;
}

// Both ends are included: Range(33, 34) is {33, 34}. If from is greater than to, the result is
// empty.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t v = from; v <= to; ++v) out.push_back(v);
  return out;
}

// Checks the same fact in three places, the history table, the log and the built-in list, so that
// a migration that is added, renamed or moved in only one of them is noticed.
TEST(MigrateTest, NewDatabaseRecordsAll34MigrationsInOrder) {
  auto ts = OpenTestStore();
  auto history = History(ts);
  // Has to be fatal: the loop below uses the history index on kNames, and a longer history would
  // read past its end.
  ASSERT_EQ(history.size(), 34u);
  for (size_t i = 0; i < history.size(); ++i) {
    // Versions must run from 1 without gaps: index 0 holds version 1 and index 33 holds version
    // 34.
    EXPECT_EQ(history[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(history[i].name, kNames[i]);
  }
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(1, 34));
  EXPECT_TRUE(ts.log->Records("迁移已应用，跳过").empty());
  // The built-in list and the released names agree.
  ASSERT_EQ(migration::List().size(), kNames.size());
  // Ties the compiled-in names to the literal ones above. Renaming a migration in the list would
  // make existing databases fail the history check, so a failure here points to the list and not
  // to kNames.
  for (size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(migration::List()[i].name, kNames[i]);
}

// A new database commits its 34 migrations at once (besides the creation of
// schema_migrations), not one commit each.
TEST(MigrateTest, NewDatabaseCommitsItsMigrationsTogether) {
  // The store must be unmigrated here, because the hook has to be in place before the first
  // migration commits. OpenTestStore would hand over a database on which that has already
  // happened.
  auto ts = OpenUnmigratedTestStore();
  int commits = 0;
  {
    // The inner block gives up the raw access before MigrateTo needs the database. The hook
    // outlives the block because SQLite keeps it on the connection, not on the object s.
    auto s = ts.Raw();
    sqlite3_commit_hook(
        s.handle(),
        [](void* n) {
          // SQLite hands back the pointer given at registration, here the address of the local
          // counter, so the callback needs no capture and can be a plain function pointer.
          ++*static_cast<int*>(n);
          // A commit hook that returns anything but zero turns the commit into a rollback, so this
          // value is needed for the migrations to take effect at all.
          return 0;
        },
        &commits);
  }
  ASSERT_TRUE(MigrateTo(*ts, 34));
  {
    auto s = ts.Raw();
    // The counter is a local variable that is destroyed before ts, so the hook must be gone by
    // then; a later commit would otherwise write through a dangling pointer. It also keeps the
    // count limited to the MigrateTo call.
    sqlite3_commit_hook(s.handle(), nullptr, nullptr);
  }
  // One commit is the creation of schema_migrations and the other holds the 34 migrations. One
  // commit per migration would give 35 instead.
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(History(ts).size(), 34u);
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
}

// Reads applied_at along with version and name, so a history row that is deleted and written again
// with a new time is noticed too, not just an added or missing one.
TEST(MigrateTest, SecondRunAppliesNothingAndLogsEverySkip) {
  auto ts = OpenTestStore();
  auto before = Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  std::string schema = Dump(ts);
  // Opening the store has already logged 34 applied migrations. Without clearing them, the check
  // below that nothing was applied could not hold.
  ts.log->Clear();
  ASSERT_TRUE(ts->Migrate());
  // Skips are logged at DEBUG and applied migrations at INFO, so an ordinary start with nothing to
  // do adds no INFO line per migration.
  EXPECT_EQ(LoggedVersions(ts, "迁移已应用，跳过", "DEBUG"), Range(1, 34));
  EXPECT_TRUE(ts.log->Records("数据库迁移已执行").empty());
  EXPECT_EQ(Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version"), before);
  EXPECT_EQ(Dump(ts), schema);
}

// The refusal must come before anything is changed or even logged. The cases cover a version above
// the list, a version below it, a different name, and a name that differs only in case, which
// shows that names are compared with case. The full message is compared because it tells the user
// which row is wrong and which command to run.
TEST(MigrateTest, UnknownHistoryIsRefusedAndTheDatabaseIsLeftAsItWas) {
  struct Case {
    const char* change;
    const char* want;
  };
  const Case cases[] = {
      {"INSERT INTO schema_migrations (version, name) VALUES (35, 'future')",
       "STORE_SCHEMA_INCOMPATIBLE: 数据库迁移 v35(future) 不属于当前 schema，请运行 talveron init --reset-data"},
      {"UPDATE schema_migrations SET name = 'create_events_v2' WHERE version = 5",
       "STORE_SCHEMA_INCOMPATIBLE: 数据库迁移 v5(create_events_v2) 不属于当前 schema，请运行 talveron init "
       "--reset-data"},
      {"UPDATE schema_migrations SET name = 'Create_Trace_Span_IO' WHERE version = 32",
       "STORE_SCHEMA_INCOMPATIBLE: 数据库迁移 v32(Create_Trace_Span_IO) 不属于当前 schema，请运行 talveron init "
       "--reset-data"},
      {"INSERT INTO schema_migrations (version, name) VALUES (0, 'create_users_tokens')",
       "STORE_SCHEMA_INCOMPATIBLE: 数据库迁移 v0(create_users_tokens) 不属于当前 schema，请运行 talveron init "
       "--reset-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case needs its own store, since the change made to the history stays in the database
    // and would make the next case fail for the wrong reason.
    auto ts = OpenTestStore();
    RunScript(ts, c.change);
    // Read after the change, so the bad row is part of the expected state. Migrate must neither
    // repair nor remove it.
    auto history = Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
    std::string schema = Dump(ts);
    ts.log->Clear();
    auto st = ts->Migrate();
    // Fatal, because the lines below call error(), which is only meaningful when the call failed.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Callers can tell this failure by its error kind and need not look at the message, which is
    // why both are checked.
    EXPECT_TRUE(core::Is(st.error(), ErrSchemaIncompatible));
    EXPECT_EQ(Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version"), history);
    EXPECT_EQ(Dump(ts), schema);
    // In the first case versions 1 to 34 are fine and only 35 is unknown. No skip being logged
    // even then shows that the whole history is checked before the first migration is looked at.
    EXPECT_TRUE(ts.log->Records("迁移已应用，跳过").empty());
  }
}

// Covers the case where the history is refused although the database has no other tables. If the
// check ran after the first migration, users or tokens tables would already exist when the error
// is returned.
TEST(MigrateTest, FutureVersionOnAnEmptyDatabaseCreatesNothing) {
  auto ts = OpenUnmigratedTestStore();
  // The table is created by hand because an unmigrated store does not have it yet. The column
  // applied_at gets its default, so the insert can leave it out.
  RunScript(ts, R"(CREATE TABLE schema_migrations (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL,
              applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
              INSERT INTO schema_migrations (version, name) VALUES (35, 'future');)");
  auto st = ts->Migrate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrSchemaIncompatible));
  // One row is enough as the complete list of objects: an INTEGER PRIMARY KEY is the rowid itself,
  // so SQLite adds no automatic index that would appear in sqlite_master.
  EXPECT_EQ(Rows(ts, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"schema_migrations"}}));
}

// An earlier build recorded version 32 as "reserve_robot_for_conversation_run"
// (the robot column and index of runs, without trace_span_io). Migration 32
// is not run again; 33 converges both shapes to the current schema.
TEST(MigrateTest, EarlierNameOfVersion32IsAcceptedAndConverged) {
  // Version 32 may have been recorded with or without the robot column in place, so both starting
  // shapes must end in the same schema.
  for (bool had_robot_column : {true, false}) {
    SCOPED_TRACE(had_robot_column ? "robot column present" : "robot column missing");
    auto ts = OpenUnmigratedTestStore();
    // Stops at 31 so that version 32 can be recorded by hand below without its current statements
    // having run.
    ApplyUpTo(ts, 31);
    if (had_robot_column) {
      // Builds the shape that the earlier migration left behind. The unique index covers only rows
      // with a robot and an active status, so runs with an empty robot_id do not collide with one
      // another.
      RunScript(ts, R"(ALTER TABLE run_sessions ADD COLUMN robot_id TEXT NOT NULL DEFAULT '';
                  CREATE UNIQUE INDEX idx_run_sessions_active_robot ON run_sessions (robot_id)
                    WHERE robot_id <> '' AND status IN ('queued', 'running', 'waiting_input', 'cancelling');)");
    }
    // This row alone decides that migration 32 is skipped. The runner goes by the recorded version
    // and accepts this second name for it, unlike the changed names in the refusal test above.
    RunScript(ts, "INSERT INTO schema_migrations (version, name) VALUES (32, 'reserve_robot_for_conversation_run')");
    ASSERT_TRUE(ts->Migrate());
    // 32 must be missing here. If it ran after all, the list would start at 32.
    EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(33, 34));
    auto history = History(ts);
    ASSERT_EQ(history.size(), 34u);
    // Index 31 is version 32. The old name stays in the history and is not rewritten to the
    // current one, so the check has to go on accepting it for as long as such databases exist.
    EXPECT_EQ(history[31].name, "reserve_robot_for_conversation_run");
    EXPECT_EQ(Dump(ts), ReadExpectedSchema());
    // And the history stays acceptable on the next start.
    EXPECT_TRUE(ts->Migrate());
  }
}

// The gap between the history and the list is filled from the first missing version on: with 10
// recorded, 10 are skipped and 24 are applied, which makes 34 rows.
TEST(MigrateTest, PartialHistoryGetsTheMissingMigrationsInOrder) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 10);
  ts.log->Clear();
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(LoggedVersions(ts, "迁移已应用，跳过", "DEBUG"), Range(1, 10));
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(11, 34));
  EXPECT_EQ(History(ts).size(), 34u);
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
}

// The missing migrations share one transaction: v28 before the failing v29
// stays applied and logged, nothing of v29 remains.
TEST(MigrateTest, FailingMigrationLeavesNothingOfItAndResumesLater) {
  // Starts at 27 so that the run has one migration that succeeds, 28, before the one that fails,
  // 29. That shows how much of a shared transaction survives a failure.
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 27);
  ts.log->Clear();
  // Both tasks hold robot r1, one running and one paused. Both states count as active for the
  // unique index that migration 29 creates, so creating it fails on the second row.
  RunScript(ts,
            R"(INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, assigned_robot_id,
                                 created_at, updated_at)
              VALUES ('t1', 'wf', 1, 'robot', 'g', 'running', 'task:t1', 'r1', 'x', 'x'),
                     ('t2', 'wf', 2, 'robot', 'g', 'paused', 'task:t2', 'r1', 'x', 'x');)");
  auto st = ts->Migrate();
  ASSERT_FALSE(st);
  // The message names the version and the migration and ends with SQLite's own text, so the column
  // in conflict can be read from the log or console.
  EXPECT_EQ(st.error().Message(),
            "执行迁移 v29(reserve_active_robot_per_task) 失败: UNIQUE constraint failed: tasks.assigned_robot_id");
  // 27 rows from ApplyUpTo plus version 28. A count of 27 would mean that the failure also undid
  // the finished migration, and 29 that the failed one was recorded.
  EXPECT_EQ(History(ts).size(), 28u);
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), std::vector<int64_t>{28});
  EXPECT_TRUE(Rows(ts, "SELECT name FROM sqlite_master WHERE name = 'idx_tasks_active_robot_reservation'").empty());

  // A completed task no longer falls under the index, so r1 is reserved once, by t1. The next run
  // then starts at 29 and not at 28.
  RunScript(ts, "UPDATE tasks SET status = 'completed' WHERE id = 't2'");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(History(ts).size(), 34u);
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
}

// The default project is not tied to a version in the history. After it is deleted, Migrate has no
// migration left to run and still puts the project back, so that step has to tolerate a project
// that already exists as well as a missing one.
TEST(MigrateTest, EveryStartRunsTheDefaultProjectStep) {
  auto ts = OpenTestStore();
  using R = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Rows(ts, "SELECT id FROM projects WHERE id = 'proj-default-system'"), (R{{"proj-default-system"}}));
  RunScript(ts, "DELETE FROM projects");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id FROM projects WHERE id = 'proj-default-system'"), (R{{"proj-default-system"}}));
}

using Table = std::vector<std::vector<std::string>>;

// The column names of a table in their order, blank-separated.
std::string ColumnsOf(std::string_view table) {
  // The inner query sorts by cid, the position in the table, before the names are joined, so a
  // column added at the wrong place changes the result. The query returns one row with one value,
  // hence the doubled braces around the expected text. The table name is pasted into the SQL, so
  // it must be a plain name without quotes.
  return fmt::format("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_table_info('{}') ORDER BY cid)",
                     table);
}

// A time written by SQLite's CURRENT_TIMESTAMP shows as "now".
std::string NowOr(std::string_view column) {
  // GLOB has to match the whole value, so only the bare form with 19 characters counts as "now". A
  // stored value such as "2026-01-01 00:00:00 +0000 UTC" has a tail, does not match and is shown
  // unchanged. For NULL the comparison gives NULL, the ELSE branch is taken and COALESCE yields
  // the word NULL.
  return fmt::format(
      "CASE WHEN {0} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' THEN 'now' "
      "ELSE COALESCE({0}, 'NULL') END",
      column);
}

// Everything a migration could change: every schema object with its SQL
// and every row of every table.
std::string TableSnapshot(const TestStore& ts) {
  // Produces one long string, so two states are equal exactly when the strings are. The history
  // table is included like the others, which means that a recorded version or a changed applied_at
  // shows up as well.
  std::string out;
  std::vector<std::string> tables;
  auto s = ts.Raw();
  // Sorting by type and name makes the text independent of the order in which objects were
  // created. Automatic indexes have no SQL, hence the COALESCE.
  auto st = s.Query("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name", {},
                    [&](const Row& r) {
                      out += r.Text(0) + " " + r.Text(1) + " on " + r.Text(2) + ": " + r.Text(3) + "\n";
                      // Table names are only collected here and read after this query has
                      // finished, so no second query runs inside the callback.
                      if (r.Text(0) == "table") tables.push_back(r.Text(1));
                      return core::Ok();
                    });
  EXPECT_TRUE(st) << st.error().Message();
  for (const auto& t : tables) {
    out += "rows of " + t + "\n";
    // The name is quoted because it comes from the database. Ordering by rowid keeps the rows in a
    // fixed order, and it requires tables that have a rowid: one declared WITHOUT ROWID would make
    // this query fail.
    st = s.Query("SELECT * FROM \"" + t + "\" ORDER BY rowid", {}, [&](const Row& r) {
      // NULL is written bare while values go through core::Quote, which keeps a value containing
      // blanks or line breaks from being confused with several values.
      for (int i = 0; i < r.ColumnCount(); ++i) out += (r.IsNull(i) ? "NULL" : core::Quote(r.Text(i))) + " ";
      out += "\n";
      return core::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
  }
  return out;
}

// One data rewrite: rows written in the layouts before migration `version`,
// and what the rows look like once that migration ran.
struct RewriteCase {
  // Shown by SCOPED_TRACE when a check fails. The number repeats the version, and a letter tells
  // apart several cases for one version.
  const char* name;
  // The rows go in at version - 1 and the checks run at exactly this version, so later migrations
  // cannot hide or alter the result.
  int version;
  // Some cases refer to sessions or tasks that do not exist, such as 'gone' or 'missing', to pin
  // down what a migration does with orphans.
  std::string rows;
  // Values are compared as text in the form Rows returns them, in the order given by the query.
  std::vector<std::pair<std::string, Table>> checks;  // query, expected rows
};

// Event numbering is the least obvious part of the expectations. In 14b the ids sort as text, so
// e1, e10, e2 and e3 get 1 to 4 and p1's next_sequence is 5; events without a known project keep
// 0. In 16 the order is the old sequence and then the id: p4 has q1 and q2 at 0 and q3 at 5, which
// become 1, 2 and 3, with next_sequence 4. Trace events drop to 0. p3 has only a trace event and
// p5 has no events, so their counter rows disappear.
std::vector<RewriteCase> RewriteCases() {
  // In case 14a, 'done' becomes completed and 'awaiting_approval' becomes waiting_input, while
  // running, cancelled and failed stay. 'paused' and 'Done' become failed, so unknown statuses are
  // not kept and the comparison respects case. updated_at takes ended_at, or started_at when the
  // run has not ended: r1 gets e1, r2 gets s2. The context starts with "leader:" even for runs of
  // the helper agent. The checkpoint is read through hex() because it holds a zero byte, and hex()
  // of NULL is an empty string.
  return {
      {"11 chat messages become framework records",
       11,
       R"sql(
INSERT INTO chat_messages (id, session_id, role, content, created_at, run_id, metadata) VALUES
  ('m2', 'c1', 'assistant', 'line1
"quoted" <b>&', '2026-01-01 00:00:02.5 +0000 UTC', '', '{}'),
  ('m1', 'c1', 'user', 'hi', '2026-01-01 00:00:01 +0000 UTC', 'r1', '{"k":1}'),
  ('m3', 'c2', 'tool', '', '2026-01-01 00:00:03 +0000 UTC', 'r2', '{"source":"x"}');
)sql",
       {{ColumnsOf("chat_messages"),
         {{"id session_id agent_id run_id trace_id provider endpoint model message_json artifact_refs metadata "
           "created_at"}}},
        {"SELECT * FROM chat_messages ORDER BY id",
         {{"m1", "c1", "", "r1", "", "", "", "", R"({"role":"user","content":"hi"})", "[]", R"({"k":1})",
           "2026-01-01 00:00:01 +0000 UTC"},
          {"m2", "c1", "", "", "", "", "", "",
           R"({"role":"assistant","content":"line1\n\"quoted\" \u003cb\u003e\u0026"})", "[]", "{}",
           "2026-01-01 00:00:02.5 +0000 UTC"},
          {"m3", "c2", "", "r2", "", "", "", "", R"({"role":"tool","content":""})", "[]", R"({"source":"x"})",
           "2026-01-01 00:00:03 +0000 UTC"}}},
        {"SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'chat_messages' AND sql IS NOT NULL",
         {{"idx_chat_messages_session"}}}}},

      {"14a runs get projects, contexts and run statuses; interactions get projects",
       14,
       R"sql(
INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at)
  VALUES ('p1', 'u1', 'P', '/w', 'x', 'x');
INSERT INTO chat_sessions (id, user_id, created_at, updated_at, project_id) VALUES
  ('c1', 'u1', 'x', 'x', 'p1'), ('c0', 'u1', 'x', 'x', '');
INSERT INTO run_sessions (id, agent_name, chat_session_id, status, started_at, ended_at, checkpoint) VALUES
  ('r1', 'leader', 'c1', 'done', 's1', 'e1', X'00ff'),
  ('r2', 'leader', 'c1', 'awaiting_approval', 's2', NULL, NULL),
  ('r3', 'leader', 'c1', 'running', 's3', NULL, NULL),
  ('r4', 'leader', 'c1', 'cancelled', 's4', 'e4', NULL),
  ('r5', 'leader', 'c1', 'failed', 's5', 'e5', NULL),
  ('r6', 'helper', 'gone', 'paused', 's6', NULL, NULL),
  ('r7', 'helper', 'c0', 'Done', 's7', 'e7', NULL);
INSERT INTO interactions (id, session_id, type, status, created_at) VALUES
  ('i1', 'c1', 'question', 'pending', 'x'), ('i2', 'gone', 'question', 'answered', 'x'),
  ('i3', 'c0', 'question', 'pending', 'x');
)sql",
       {{ColumnsOf("run_sessions"),
         {{"id project_id chat_session_id context_id agent_id agent_name provider endpoint model trace_id status "
           "error checkpoint revision started_at updated_at ended_at"}}},
        {"SELECT id, project_id, chat_session_id, context_id, agent_id, agent_name, status, hex(checkpoint), "
         "started_at, updated_at, ended_at FROM run_sessions ORDER BY id",
         {{"r1", "p1", "c1", "leader:c1", "leader", "leader", "completed", "00FF", "s1", "e1", "e1"},
          {"r2", "p1", "c1", "leader:c1", "leader", "leader", "waiting_input", "", "s2", "s2", "NULL"},
          {"r3", "p1", "c1", "leader:c1", "leader", "leader", "running", "", "s3", "s3", "NULL"},
          {"r4", "p1", "c1", "leader:c1", "leader", "leader", "cancelled", "", "s4", "e4", "e4"},
          {"r5", "p1", "c1", "leader:c1", "leader", "leader", "failed", "", "s5", "e5", "e5"},
          {"r6", "", "gone", "leader:gone", "helper", "helper", "failed", "", "s6", "s6", "NULL"},
          {"r7", "", "c0", "leader:c0", "helper", "helper", "failed", "", "s7", "e7", "e7"}}},
        {"SELECT DISTINCT provider, endpoint, model, trace_id, error, revision FROM run_sessions",
         {{"", "", "", "", "", "1"}}},
        {"SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'run_sessions' AND sql IS NOT NULL "
         "ORDER BY name",
         {{"idx_run_sessions_chat"},
          {"idx_run_sessions_project"},
          {"idx_run_sessions_status"},
          {"idx_run_sessions_trace"}}},
        {"SELECT id, project_id, revision FROM interactions ORDER BY id",
         {{"i1", "p1", "1"}, {"i2", "", "1"}, {"i3", "", "1"}}}}},

      {"14b events are numbered per project in identifier order",
       14,
       R"sql(
INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) VALUES
  ('p1', 'u1', 'P', '/w', 'x', 'x'), ('p2', 'u2', 'Q', '/w', 'x', 'x');
INSERT INTO chat_sessions (id, user_id, created_at, updated_at, project_id) VALUES
  ('c1', 'u1', 'x', 'x', 'p1'), ('c2', 'u2', 'x', 'x', 'p2'), ('c0', 'u1', 'x', 'x', '');
INSERT INTO events (id, session_id, channel, type, importance, ts) VALUES
  ('e3', 'c1', 'dialogue', 't', 'n', 'x'),
  ('e1', 'c1', 'dialogue', 't', 'n', 'x'),
  ('e2', 'c1', 'trace', 't', 'n', 'x'),
  ('e10', 'c1', 'dialogue', 't', 'n', 'x'),
  ('f1', 'c2', 'dialogue', 't', 'n', 'x'),
  ('g1', 'c0', 'dialogue', 't', 'n', 'x'),
  ('h1', 'gone', 'dialogue', 't', 'n', 'x'),
  ('k1', '', 'system', 't', 'n', 'x');
)sql",
       {{"SELECT id, project_id, sequence, resource_type, resource_id, revision FROM events ORDER BY id",
         {{"e1", "p1", "1", "", "", "0"},
          {"e10", "p1", "2", "", "", "0"},
          {"e2", "p1", "3", "", "", "0"},
          {"e3", "p1", "4", "", "", "0"},
          {"f1", "p2", "1", "", "", "0"},
          {"g1", "", "0", "", "", "0"},
          {"h1", "", "0", "", "", "0"},
          {"k1", "", "0", "", "", "0"}}},
        {"SELECT project_id, next_sequence FROM project_event_sequences ORDER BY project_id",
         {{"p1", "5"}, {"p2", "2"}}}}},

      {"16 trace events leave the journal and the rest is renumbered",
       16,
       R"sql(
INSERT INTO events (id, channel, type, importance, ts, project_id, sequence) VALUES
  ('a', 'dialogue', 't', 'n', 'x', 'p1', 1),
  ('b', 'trace', 't', 'n', 'x', 'p1', 2),
  ('c', 'dialogue', 't', 'n', 'x', 'p1', 3),
  ('z', 'dialogue', 't', 'n', 'x', 'p2', 2),
  ('y', 'dialogue', 't', 'n', 'x', 'p2', 3),
  ('x', 'dialogue', 't', 'n', 'x', 'p2', 4),
  ('w', 'trace', 't', 'n', 'x', 'p3', 1),
  ('q3', 'dialogue', 't', 'n', 'x', 'p4', 5),
  ('q2', 'dialogue', 't', 'n', 'x', 'p4', 0),
  ('q1', 'dialogue', 't', 'n', 'x', 'p4', 0),
  ('v', 'dialogue', 't', 'n', 'x', '', 0);
INSERT INTO project_event_sequences VALUES ('p1', 4), ('p2', 5), ('p3', 2), ('p4', 6), ('p5', 9);
)sql",
       {{"SELECT id, sequence FROM events ORDER BY project_id, id",
         {{"v", "0"},
          {"a", "1"},
          {"b", "0"},
          {"c", "2"},
          {"x", "3"},
          {"y", "2"},
          {"z", "1"},
          {"w", "0"},
          {"q1", "1"},
          {"q2", "2"},
          {"q3", "3"}}},
        {"SELECT project_id, next_sequence FROM project_event_sequences ORDER BY project_id",
         {{"p1", "3"}, {"p2", "4"}, {"p4", "4"}}}}},

      {"18a context summaries lose the one-per-conversation rule and gain a task",
       18,
       R"sql(
INSERT INTO context_summaries (context_id, project_id, session_id, summary, covered_through_message_id, revision,
                               updated_at) VALUES
  ('leader:c1', 'p1', 'c1', 'so far', 'msg-1', 3, '2026-01-01 00:00:00 +0000 UTC'),
  ('leader:c2', 'p1', 'c2', '', '', 1, 'x');
)sql",
       {{ColumnsOf("context_summaries"),
         {{"context_id project_id session_id task_id summary covered_through_message_id revision updated_at"}}},
        {"SELECT * FROM context_summaries ORDER BY context_id",
         {{"leader:c1", "p1", "c1", "", "so far", "msg-1", "3", "2026-01-01 00:00:00 +0000 UTC"},
          {"leader:c2", "p1", "c2", "", "", "", "1", "x"}}},
        {"SELECT count(*) FROM pragma_index_list('context_summaries') WHERE \"unique\" = 1 AND origin = 'u'",
         {{"0"}}}}},

      {"18b every project gets its two maps and their first generations",
       18,
       R"sql(
INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) VALUES
  ('p1', 'u1', 'P', '/w', '2026-01-01 00:00:00 +0000 UTC', '2026-01-02 00:00:00 +0000 UTC'),
  ('p2', 'u2', 'Q', '/w', '2026-02-01 00:00:00 +0000 UTC', '2026-02-02 00:00:00 +0000 UTC');
INSERT INTO semantic_maps (id, project_id, slot, generation, revision, frame_id, created_at, updated_at)
  VALUES ('map-own', 'p1', 'simulation_map', 2, 5, 'odom', 'c', 'u');
INSERT INTO map_generations (map_id, generation, reason, created_at) VALUES ('map-own', 2, 'reset', 'g');
)sql",
       {{"SELECT * FROM semantic_maps ORDER BY id",
         {{"map-own", "p1", "simulation_map", "2", "5", "odom", "c", "u"},
          {"map-p1-real", "p1", "real_map", "1", "0", "world", "2026-01-01 00:00:00 +0000 UTC",
           "2026-01-02 00:00:00 +0000 UTC"},
          {"map-p2-real", "p2", "real_map", "1", "0", "world", "2026-02-01 00:00:00 +0000 UTC",
           "2026-02-02 00:00:00 +0000 UTC"},
          {"map-p2-simulation", "p2", "simulation_map", "1", "0", "world", "2026-02-01 00:00:00 +0000 UTC",
           "2026-02-02 00:00:00 +0000 UTC"}}},
        {"SELECT * FROM map_generations ORDER BY map_id",
         {{"map-own", "2", "reset", "g", "0", "NULL"},
          {"map-p1-real", "1", "initial", "2026-01-01 00:00:00 +0000 UTC", "0", "NULL"},
          {"map-p2-real", "1", "initial", "2026-02-01 00:00:00 +0000 UTC", "0", "NULL"},
          {"map-p2-simulation", "1", "initial", "2026-02-01 00:00:00 +0000 UTC", "0", "NULL"}}}}},

      {"24 pending workflows are stopped and tasks keep their agent",
       24,
       R"sql(
INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, created_at, updated_at, ended_at)
  VALUES ('w1', 'p1', 'c1', 'g', 'pending', 3, 'x', 'x', NULL),
         ('w2', 'p2', 'c2', 'g', 'pending', 1, 'x', 'x', '2026-01-01 00:00:00 +0000 UTC'),
         ('w3', 'p3', 'c3', 'g', 'running', 1, 'x', 'x', NULL),
         ('w4', 'p3', 'c3', 'g', 'completed', 2, 'x', 'x', 'e');
INSERT INTO tasks (id, workflow_id, position, agent_id, goal, status, context_id, created_at, updated_at) VALUES
  ('t1', 'w1', 1, 'developer-agent', 'g', 'pending', 'task:t1', 'x', 'x'),
  ('t2', 'w1', 2, '', 'g', 'pending', 'task:t2', 'x', 'x');
)sql",
       {{"SELECT id, status, reason, revision, " + NowOr("ended_at") + ", " + NowOr("updated_at") +
             " FROM workflows ORDER BY id",
         {{"w1", "stopped", "legacy_plan_replaced", "4", "now", "now"},
          {"w2", "stopped", "legacy_plan_replaced", "2", "2026-01-01 00:00:00 +0000 UTC", "now"},
          {"w3", "running", "planning", "1", "NULL", "x"},
          {"w4", "completed", "planning", "2", "e", "x"}}},
        {"SELECT id, kind, required_role, assigned_agent_id FROM tasks ORDER BY id",
         {{"t1", "generic", "", "developer-agent"}, {"t2", "generic", "", ""}}},
        {ColumnsOf("tasks"),
         {{"id workflow_id position agent_id goal input_json criteria_json status waiting_reason result_summary "
           "evidence_json context_id revision created_at updated_at ended_at kind required_role "
           "required_capabilities_json resource_requirements_json assigned_agent_id assigned_robot_id "
           "assignment_revision"}}},
        {ColumnsOf("subtasks"),
         {{"id task_id position goal status waiting_reason result_json revision created_at updated_at ended_at kind "
           "spec_json criteria_json evidence_json execution_ref"}}}}},

      {"25 proposal states converge",
       25,
       R"sql(
INSERT INTO plan_proposals (id, project_id, conversation_id, revision, status, goal, approved_scope_json,
                            structured_plan_json, document_markdown, last_error, created_at, updated_at) VALUES
  ('pp1', 'p1', 'c1', 2, 'drafting', 'g1', '{"a":1}', '{"steps":[]}', '# plan', 'e', 'c1', 'u1'),
  ('pp2', 'p2', 'c2', 1, 'failed', 'g2', '{}', '{}', '', 'boom', 'c', 'u'),
  ('pp3', 'p3', 'c3', 1, 'approved', 'g3', '{}', '{}', '', '', 'c', 'u'),
  ('pp4', 'p4', 'c4', 1, 'ready', 'g4', '{}', '{}', '', '', 'c', 'u'),
  ('pp5', 'p4', 'c4', 1, 'discarded', 'g5', '{}', '{}', '', '', 'c', 'u'),
  ('pp6', 'p5', 'c5', 1, 'superseded', 'g6', '{}', '{}', '', '', 'c', 'u');
)sql",
       {{ColumnsOf("plan_proposals"),
         {{"id project_id conversation_id revision status goal approved_scope_json structured_plan_json "
           "document_markdown created_at updated_at"}}},
        {"SELECT * FROM plan_proposals ORDER BY id",
         {{"pp1", "p1", "c1", "2", "discarded", "g1", R"({"a":1})", R"({"steps":[]})", "# plan", "c1", "u1"},
          {"pp2", "p2", "c2", "1", "discarded", "g2", "{}", "{}", "", "c", "u"},
          {"pp3", "p3", "c3", "1", "approved", "g3", "{}", "{}", "", "c", "u"},
          {"pp4", "p4", "c4", "1", "ready", "g4", "{}", "{}", "", "c", "u"},
          {"pp5", "p4", "c4", "1", "discarded", "g5", "{}", "{}", "", "c", "u"},
          {"pp6", "p5", "c5", "1", "discarded", "g6", "{}", "{}", "", "c", "u"}}}}},

      {"26a subtasks get typed kinds and those without a task go",
       26,
       R"sql(
INSERT INTO tasks (id, workflow_id, position, agent_id, kind, required_role, goal, status, context_id, created_at,
                   updated_at) VALUES
  ('t1', 'w', 1, 'a', 'generic', ' robot ', 'g', 'running', 'task:t1', 'x', 'x'),
  ('t2', 'w', 2, 'a', 'robot', '', 'g', 'running', 'task:t2', 'x', 'x'),
  ('t3', 'w', 3, 'a', 'robot', 'developer', 'g', 'running', 'task:t3', 'x', 'x'),
  ('t4', 'w', 4, 'a', 'generic', '', 'g', 'running', 'task:t4', 'x', 'x');
INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, criteria_json, evidence_json, execution_ref,
                      status, waiting_reason, result_json, revision, created_at, updated_at, ended_at) VALUES
  ('s1', 't1', 1, 'generic', 'g1', '{"skill":"x"}', '["c"]', '["e"]', 'exec-1', 'completed', 'w', '{"ok":true}', 3,
   'c', 'u', 'e');
INSERT INTO subtasks (id, task_id, position, kind, goal, status, created_at, updated_at) VALUES
  ('s2', 't2', 1, 'generic', 'g', 'pending', 'x', 'x'),
  ('s3', 't3', 1, 'generic', 'g', 'pending', 'x', 'x'),
  ('s4', 't3', 2, 'robot', 'g', 'pending', 'x', 'x'),
  ('s5', 't4', 1, 'robot_skill', 'g', 'pending', 'x', 'x'),
  ('s6', 't4', 2, 'generic', 'g', 'pending', 'x', 'x'),
  ('s7', 't4', 3, 'Robot', 'g', 'pending', 'x', 'x'),
  ('s8', 'missing', 1, 'robot_skill', 'g', 'pending', 'x', 'x');
)sql",
       {{ColumnsOf("subtasks"),
         {{"id task_id position kind goal spec_json criteria_json evidence_json execution_ref status waiting_reason "
           "result_json revision created_at updated_at ended_at"}}},
        {"SELECT id, task_id, kind FROM subtasks ORDER BY id",
         {{"s1", "t1", "robot_skill"},
          {"s2", "t2", "robot_skill"},
          {"s3", "t3", "agent_step"},
          {"s4", "t3", "robot_skill"},
          {"s5", "t4", "robot_skill"},
          {"s6", "t4", "agent_step"},
          {"s7", "t4", "agent_step"}}},
        {"SELECT * FROM subtasks WHERE id = 's1'",
         {{"s1", "t1", "1", "robot_skill", "g1", R"({"skill":"x"})", R"(["c"])", R"(["e"])", "exec-1", "completed", "w",
           R"({"ok":true})", "3", "c", "u", "e"}}}}},

      {"26b tasks get their required role",
       26,
       R"sql(
INSERT INTO tasks (id, workflow_id, position, agent_id, kind, required_role, required_capabilities_json,
                   resource_requirements_json, assigned_agent_id, assigned_robot_id, assignment_revision, goal,
                   input_json, criteria_json, status, waiting_reason, result_summary, evidence_json, context_id,
                   revision, created_at, updated_at, ended_at) VALUES
  ('t1', 'w', 1, 'dev-agent', 'generic', ' planner ', '["nav"]', '{"robots":1}', '', 'robot-1', 2, 'g1', '{"i":1}',
   '["c"]', 'completed', 'w', 'done', '["e"]', 'task:t1', 4, 'c', 'u', 'e');
INSERT INTO tasks (id, workflow_id, position, agent_id, kind, required_role, assigned_agent_id, goal, status,
                   context_id, created_at, updated_at) VALUES
  ('t2', 'w', 2, '', 'map', '', '', 'g', 'pending', 'task:t2', 'x', 'x'),
  ('t3', 'w', 3, 'x', 'developer', '', ' ', 'g', 'pending', 'task:t3', 'x', 'x'),
  ('t4', 'w', 4, '', 'monitor', char(9), '', 'g', 'pending', 'task:t4', 'x', 'x'),
  ('t5', 'w', 5, 'a', 'robot', '', 'b', 'g', 'pending', 'task:t5', 'x', 'x'),
  ('t6', 'w', 6, 'helper', 'generic', '', '', 'g', 'pending', 'task:t6', 'x', 'x'),
  ('t7', 'w', 7, '', 'generic', '', '', 'g', 'pending', 'task:t7', 'x', 'x'),
  ('t8', 'w', 8, '', 'Map', '', '', 'g', 'pending', 'task:t8', 'x', 'x');
)sql",
       {{ColumnsOf("tasks"),
         {{"id workflow_id position required_role required_capabilities_json resource_requirements_json "
           "assigned_agent_id assigned_robot_id assignment_revision goal input_json criteria_json status "
           "waiting_reason result_summary evidence_json context_id revision created_at updated_at ended_at"}}},
        {"SELECT id, required_role, assigned_agent_id FROM tasks ORDER BY id",
         {{"t1", " planner ", "dev-agent"},
          {"t2", "map", ""},
          {"t3", "developer", "x"},
          {"t4", "monitor", ""},
          {"t5", "robot", "b"},
          {"t6", "helper", "helper"},
          {"t7", "generic", ""},
          {"t8", "generic", ""}}},
        {"SELECT * FROM tasks WHERE id = 't1'",
         {{"t1",        "w",       "1",    " planner ", R"(["nav"])", R"({"robots":1})",
           "dev-agent", "robot-1", "2",    "g1",        R"({"i":1})", R"(["c"])",
           "completed", "w",       "done", R"(["e"])",  "task:t1",    "4",
           "c",         "u",       "e"}}}}},

      {"28 workflow-started system messages become assistant messages",
       28,
       R"sql(
INSERT INTO chat_messages (id, session_id, message_json, metadata, created_at) VALUES
  ('m1', 'c', '{"role":"system","content":"Workflow started","extra":{"n":1.5}}',
   '{"message_kind":"workflow_started","workflow_id":"wf-1"}', 'x'),
  ('m2', 'c', '{"role":"system","content":"other"}', '{"message_kind":"note"}', 'x'),
  ('m3', 'c', '{"role":"user","content":"u"}', '{"message_kind":"workflow_started"}', 'x'),
  ('m4', 'c', '{"role":"system","content":"s"}', 'not json', 'x'),
  ('m5', 'c', '{"role":"system","content":"s"}', '[1]', 'x'),
  ('m6', 'c', '{"role":"system","content":"s"}', '{"message_kind":1}', 'x'),
  ('m7', 'c', 'not json either', '{}', 'x');
)sql",
       {{"SELECT id, message_json, metadata FROM chat_messages ORDER BY id",
         {{"m1", R"({"role":"assistant","content":"Workflow started","extra":{"n":1.5}})",
           R"({"message_kind":"workflow_started","workflow_id":"wf-1"})"},
          {"m2", R"({"role":"system","content":"other"})", R"({"message_kind":"note"})"},
          {"m3", R"({"role":"user","content":"u"})", R"({"message_kind":"workflow_started"})"},
          {"m4", R"({"role":"system","content":"s"})", "not json"},
          {"m5", R"({"role":"system","content":"s"})", "[1]"},
          {"m6", R"({"role":"system","content":"s"})", R"({"message_kind":1})"},
          {"m7", "not json either", "{}"}}}}},

      {"31 the runtime installation moves to the project preference",
       31,
       R"sql(
INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at, runtime_installation_id)
  VALUES ('p1', 'u', 'P', '/w', 'x', 'x', 'inst-1'), ('p2', 'u2', 'Q', '/w', 'x', 'x', '');
INSERT INTO project_scene_references (project_scene_id, project_id, catalog_scene_id, scene_version,
                                      runtime_installation_id, default_variant_id, added_at)
  VALUES ('ps1', 'p1', 'kitchen', '1.0', 'inst-1', 'v1', 'x'), ('ps2', 'p2', 'hall', '2', '', '', 'y');
)sql",
       {{"SELECT id, runtime_installation_id, preferred_runtime_installation_id, runtime_profile_id FROM projects "
         "ORDER BY id",
         {{"p1", "inst-1", "inst-1", ""}, {"p2", "", "", ""}}},
        {ColumnsOf("project_scene_references"),
         {{"project_scene_id project_id catalog_scene_id scene_version default_variant_id added_at"}}},
        {"SELECT * FROM project_scene_references ORDER BY project_scene_id",
         {{"ps1", "p1", "kitchen", "1.0", "v1", "x"}, {"ps2", "p2", "hall", "2", "", "y"}}}}},
  };
}

// Each rewrite on rows of the layout before it: the migration turns them
// into the stated rows, and the populated database then reaches the
// current schema.
TEST(MigrateRewriteTest, EachRewriteTurnsRowsOfTheEarlierLayout) {
  // Read once, since the final schema is the same for all cases whatever rows were in the
  // database.
  const std::string expected = ReadExpectedSchema();
  for (const auto& c : RewriteCases()) {
    SCOPED_TRACE(c.name);
    // A fresh store per case keeps the rows apart; cases for the same version reuse ids such as p1
    // and t1.
    auto ts = OpenUnmigratedTestStore();
    ApplyUpTo(ts, c.version - 1);
    RunScript(ts, c.rows);
    // Runs just the one migration, because ApplyUpTo stopped directly before it. The complete run
    // follows only after the checks.
    auto st = MigrateTo(*ts, c.version);
    ASSERT_TRUE(st) << st.error().Message();
    // The history grows by the one migration: after the case for version 14 it holds 14 rows.
    EXPECT_EQ(History(ts).size(), static_cast<size_t>(c.version));
    // For version 26 the expected role follows a chain: a role that is not blank is kept as
    // written, then a known kind, then the agent, then "generic". So t1 keeps " planner " with its
    // blanks, t4 with only a tab becomes monitor, t6 becomes helper, and t8 with kind 'Map' ends
    // as generic. For subtasks the role of the task goes before its kind: s3 belongs to a robot
    // task with role developer and becomes an agent_step, while s2, whose task has no role,
    // becomes a robot_skill.
    for (const auto& [query, want] : c.checks) EXPECT_EQ(Rows(ts, query), want) << query;

    // Runs the remaining migrations over the rewritten rows, which shows that the new rows also
    // satisfy the constraints and indexes that come later.
    st = ts->Migrate();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Dump(ts), expected);
  }
}

// Rows in the layouts of version 10 reach the final layout through all
// later migrations: messages become framework records, runs get contexts
// and mapped statuses, interactions and events their project, the journal
// is numbered without trace events, and every project gets its two maps.
TEST(MigrateRewriteTest, DataOfVersion10ReachesTheFinalLayout) {
  // Complements the single-step cases: here the output of one migration is the input of the next,
  // without a stop in between.
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 10);
  // Events show how two steps combine. Migration 14 numbers e1, e2 and e3 as 1, 2 and 3; migration
  // 16 then takes the trace event e2 out and renumbers, which leaves 1, 0 and 2. e4 belongs to a
  // session that does not exist, so it gets no project and stays at 0. Project p2 has no
  // conversation at all and is there for the steps that work on projects alone.
  RunScript(ts, R"(
INSERT INTO projects (id, owner_id, name, workspace_root, is_default, created_at, updated_at) VALUES
  ('p1', 'u1', 'P', '/w', 0, '2026-01-01 00:00:00 +0000 UTC', '2026-01-02 00:00:00 +0000 UTC'),
  ('p2', 'u2', 'Q', '/w', 0, '2026-03-01 00:00:00 +0000 UTC', '2026-03-02 00:00:00 +0000 UTC');
INSERT INTO chat_sessions (id, user_id, title, created_at, updated_at, project_id)
  VALUES ('c1', 'u1', 't', 'x', 'x', 'p1');
INSERT INTO chat_messages (id, session_id, role, content, created_at, run_id, metadata) VALUES
  ('m1', 'c1', 'user', 'hi <there>', '2026-01-01 00:00:01 +0000 UTC', 'r1', '{"k":1}'),
  ('m2', 'c1', 'assistant', 'hello', '2026-01-01 00:00:02 +0000 UTC', '', '{}');
INSERT INTO run_sessions (id, agent_name, chat_session_id, status, started_at, ended_at) VALUES
  ('r1', 'leader', 'c1', 'done', 's1', 'e1'),
  ('r2', 'leader', 'c1', 'awaiting_approval', 's2', NULL),
  ('r3', 'helper', 'gone', 'paused', 's3', 'e3'),
  ('r4', 'leader', 'c1', 'running', 's4', NULL),
  ('r5', 'leader', 'c1', 'cancelled', 's5', 'e5'),
  ('r6', 'leader', 'c1', 'failed', 's6', 'e6');
INSERT INTO interactions (id, session_id, type, status, created_at) VALUES
  ('i1', 'c1', 'question', 'pending', 'x'), ('i2', 'gone', 'question', 'pending', 'x');
INSERT INTO events (id, session_id, channel, type, importance, ts) VALUES
  ('e1', 'c1', 'dialogue', 't', 'normal', 'x'),
  ('e2', 'c1', 'trace', 't', 'normal', 'x'),
  ('e3', 'c1', 'dialogue', 't', 'normal', 'x'),
  ('e4', 'gone', 'dialogue', 't', 'normal', 'x');
)");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
  // The log was cleared by ApplyUpTo, so the 24 records belong to this one run and must be in
  // ascending order.
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(11, 34));

  EXPECT_EQ(Rows(ts,
                 "SELECT id, session_id, run_id, message_json, metadata, created_at, agent_id, artifact_refs "
                 "FROM chat_messages ORDER BY id"),
            (Table{{"m1", "c1", "r1", R"({"role":"user","content":"hi \u003cthere\u003e"})", R"({"k":1})",
                    "2026-01-01 00:00:01 +0000 UTC", "", "[]"},
                   {"m2", "c1", "", R"({"role":"assistant","content":"hello"})", "{}", "2026-01-01 00:00:02 +0000 UTC",
                    "", "[]"}}));
  // r3 combines several rules: its session is missing, so project_id is empty, the context is
  // built from the session id all the same, and 'paused' turns into failed. Columns added by later
  // migrations show their defaults: kind conversation, revision 1 and an empty robot_id.
  EXPECT_EQ(
      Rows(ts,
           "SELECT id, project_id, context_id, agent_id, agent_name, status, updated_at, "
           "COALESCE(ended_at, 'NULL'), kind, revision, robot_id FROM run_sessions ORDER BY id"),
      (Table{{"r1", "p1", "leader:c1", "leader", "leader", "completed", "e1", "e1", "conversation", "1", ""},
             {"r2", "p1", "leader:c1", "leader", "leader", "waiting_input", "s2", "NULL", "conversation", "1", ""},
             {"r3", "", "leader:gone", "helper", "helper", "failed", "e3", "e3", "conversation", "1", ""},
             {"r4", "p1", "leader:c1", "leader", "leader", "running", "s4", "NULL", "conversation", "1", ""},
             {"r5", "p1", "leader:c1", "leader", "leader", "cancelled", "e5", "e5", "conversation", "1", ""},
             {"r6", "p1", "leader:c1", "leader", "leader", "failed", "e6", "e6", "conversation", "1", ""}}));
  EXPECT_EQ(Rows(ts, "SELECT id, project_id FROM interactions ORDER BY id"), (Table{{"i1", "p1"}, {"i2", ""}}));
  EXPECT_EQ(Rows(ts, "SELECT id, project_id, sequence FROM events ORDER BY id"),
            (Table{{"e1", "p1", "1"}, {"e2", "p1", "0"}, {"e3", "p1", "2"}, {"e4", "", "0"}}));
  // Has no WHERE on purpose of the comparison: p1 must be the only project with a counter. p1 has
  // two numbered events, so the next number is 3, and p2 without events gets no row.
  EXPECT_EQ(Rows(ts, "SELECT project_id, next_sequence FROM project_event_sequences"), (Table{{"p1", "3"}}));
  // The maps take both times from the project, created_at from its creation and updated_at from
  // its last update, not the time of the migration. That is why fixed values can be expected.
  EXPECT_EQ(Rows(ts,
                 "SELECT id, slot, generation, revision, frame_id, created_at, updated_at FROM semantic_maps "
                 "WHERE project_id = 'p1' ORDER BY id"),
            (Table{{"map-p1-real", "real_map", "1", "0", "world", "2026-01-01 00:00:00 +0000 UTC",
                    "2026-01-02 00:00:00 +0000 UTC"},
                   {"map-p1-simulation", "simulation_map", "1", "0", "world", "2026-01-01 00:00:00 +0000 UTC",
                    "2026-01-02 00:00:00 +0000 UTC"}}));
  // In LIKE the underscore stands for exactly one character, so the pattern matches map-p1-... and
  // map-p2-... but not the maps of a project with a longer id, such as proj-default-system.
  EXPECT_EQ(Rows(ts,
                 "SELECT map_id, generation, reason, revision FROM map_generations WHERE map_id LIKE "
                 "'map-p_-%' ORDER BY map_id"),
            (Table{{"map-p1-real", "1", "initial", "0"},
                   {"map-p1-simulation", "1", "initial", "0"},
                   {"map-p2-real", "1", "initial", "0"},
                   {"map-p2-simulation", "1", "initial", "0"}}));
}

// A migration whose rewrite fails after some of its statements ran leaves
// nothing of itself: the database stays at the previous version, row for
// row, and the next start applies the migration once the cause is gone.
TEST(MigrateRewriteTest, FailedRewriteLeavesThePreviousVersion) {
  // One failing rewrite. The fields are used in their order: rows, then sabotage, then a run that
  // must fail with cause, then repair and a run that must succeed.
  struct Case {
    int version;
    const char* rows;      // in the layouts before `version`
    const char* sabotage;  // makes the migration fail after its rewrite wrote
    // Looked for as a part of the message. For the JSON errors it ends after the colon, so the
    // wording of the parser is left open.
    const char* cause;
    // Has to restore the schema exactly, not merely remove the obstacle, because the final dump is
    // compared with schema.txt. The case for version 11 therefore creates the index again on its
    // proper table.
    const char* repair;
  };
  // The obstacles are of three kinds. A name the migration needs is already taken: index names are
  // shared by the whole database, so the index placed on chat_sessions is not removed by work on
  // chat_messages. A trigger raises ABORT, which in SQLite undoes only the current statement, so
  // undoing the earlier ones is left to the runner. Or the data itself is at fault, as in version
  // 28: m2 holds JSON that breaks off after a valid m1, and in the second case '[1]' parses but is
  // not an object.
  const Case cases[] = {
      {11,
       "INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('m1', 'c1', 'user', 'hi', 'x')",
       "DROP INDEX idx_chat_messages_session; CREATE INDEX idx_chat_messages_session ON chat_sessions (title)",
       "index idx_chat_messages_session already exists",
       "DROP INDEX idx_chat_messages_session; "
       "CREATE INDEX idx_chat_messages_session ON chat_messages (session_id, id)"},
      {14,
       "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) VALUES ('p1', 'u', 'P', "
       "'/w', 'x', 'x'); INSERT INTO chat_sessions (id, user_id, created_at, updated_at, project_id) VALUES ('c1', "
       "'u', 'x', 'x', 'p1'); INSERT INTO run_sessions (id, agent_name, chat_session_id, status, started_at) VALUES "
       "('r1', 'leader', 'c1', 'done', 's'); INSERT INTO events (id, session_id, channel, type, importance, ts) "
       "VALUES ('e1', 'c1', 'dialogue', 't', 'n', 'x')",
       "CREATE INDEX idx_events_project_sequence_scan ON events (id)",
       "index idx_events_project_sequence_scan already exists", "DROP INDEX idx_events_project_sequence_scan"},
      {16,
       "INSERT INTO events (id, channel, type, importance, ts, project_id, sequence) VALUES ('a', 'trace', 't', 'n', "
       "'x', 'p1', 1), ('b', 'dialogue', 't', 'n', 'x', 'p1', 2); INSERT INTO project_event_sequences VALUES ('p1', "
       "3)",
       "CREATE TRIGGER block BEFORE INSERT ON project_event_sequences BEGIN SELECT RAISE(ABORT, 'blocked'); END",
       "blocked", "DROP TRIGGER block"},
      {18,
       "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) VALUES ('p1', 'u', 'P', "
       "'/w', 'x', 'x'); INSERT INTO context_summaries (context_id, project_id, session_id, updated_at) VALUES "
       "('leader:c1', 'p1', 'c1', 'x')",
       "CREATE TRIGGER block BEFORE INSERT ON map_generations BEGIN SELECT RAISE(ABORT, 'blocked'); END", "blocked",
       "DROP TRIGGER block"},
      {24,
       "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) VALUES ('w1', "
       "'p1', 'c1', 'g', 'pending', 'x', 'x'); INSERT INTO tasks (id, workflow_id, position, agent_id, goal, status, "
       "context_id, created_at, updated_at) VALUES ('t1', 'w1', 1, 'dev', 'g', 'pending', 'task:t1', 'x', 'x')",
       "CREATE TRIGGER block BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'blocked'); END", "blocked",
       "DROP TRIGGER block"},
      {25,
       "INSERT INTO plan_proposals (id, project_id, conversation_id, status, goal, created_at, updated_at) VALUES "
       "('pp1', 'p1', 'c1', 'drafting', 'g', 'x', 'x')",
       "CREATE TABLE plan_proposals_v25 (x)", "table plan_proposals_v25 already exists",
       "DROP TABLE plan_proposals_v25"},
      {26,
       "INSERT INTO tasks (id, workflow_id, position, agent_id, kind, goal, status, context_id, created_at, "
       "updated_at) VALUES ('t1', 'w', 1, 'a', 'robot', 'g', 'running', 'task:t1', 'x', 'x'); INSERT INTO subtasks "
       "(id, task_id, position, goal, status, created_at, updated_at) VALUES ('s1', 't1', 1, 'g', 'pending', 'x', "
       "'x'), ('s2', 'gone', 1, 'g', 'pending', 'x', 'x')",
       "CREATE TABLE tasks_v26 (x)", "table tasks_v26 already exists", "DROP TABLE tasks_v26"},
      {28,
       "INSERT INTO chat_messages (id, session_id, message_json, metadata, created_at) VALUES ('m1', 'c', "
       "'{\"role\":\"system\",\"content\":\"s\"}', '{\"message_kind\":\"workflow_started\"}', 'x'), ('m2', 'c', "
       "'{\"role\":', '{\"message_kind\":\"workflow_started\"}', 'x')",
       "", "解析 Workflow 活动消息 \"m2\" 失败: ",
       "UPDATE chat_messages SET message_json = '{\"role\":\"system\",\"content\":\"t\"}' WHERE id = 'm2'"},
      {28,
       "INSERT INTO chat_messages (id, session_id, message_json, metadata, created_at) VALUES ('m1', 'c', '[1]', "
       "'{\"message_kind\":\"workflow_started\"}', 'x')",
       "", "解析 Workflow 活动消息 \"m1\" 失败: ", "UPDATE chat_messages SET metadata = '{}'"},
      {31,
       "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at, runtime_installation_id) "
       "VALUES ('p1', 'u', 'P', '/w', 'x', 'x', 'inst-1')",
       "CREATE TABLE project_scene_references_v31 (x)", "table project_scene_references_v31 already exists",
       "DROP TABLE project_scene_references_v31"},
  };
  const std::string expected = ReadExpectedSchema();
  for (const auto& c : cases) {
    // The name in the expected message comes from the list, so the cases need to state only the
    // version. Version 14 is found at index 13.
    const auto& m = migration::List().at(static_cast<size_t>(c.version - 1));
    // The cause is part of the trace because version 28 occurs twice and the number alone would
    // not identify the case.
    SCOPED_TRACE(fmt::format("v{}: {}", c.version, c.cause));
    auto ts = OpenUnmigratedTestStore();
    ApplyUpTo(ts, c.version - 1);
    RunScript(ts, c.rows);
    // Comes after the rows, since a blocking trigger or moved index is meant to stop the migration
    // and not the setup.
    RunScript(ts, c.sabotage);
    // Taken after the sabotage, so the obstacle belongs to the state that must come back. A
    // snapshot from before it could not match.
    const std::string before = TableSnapshot(ts);

    // Calls Migrate and not MigrateTo, so the failing migration is the first of several that are
    // due. Nothing before it can succeed in this run, and those after it must not be tried.
    auto st = ts->Migrate();
    ASSERT_FALSE(st);
    // The prefix identifies the migration that failed, and the next check the reason. Together
    // they make sure the run did not stop at some other migration or for some other cause.
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(fmt::format("执行迁移 v{}({}) 失败: ", m.version, m.name)));
    EXPECT_THAT(st.error().Message(), HasSubstr(c.cause));
    // Covers objects and rows together: leftover working tables, rows already rewritten and
    // indexes already dropped would all change the text.
    EXPECT_EQ(TableSnapshot(ts), before);
    EXPECT_EQ(History(ts).size(), static_cast<size_t>(c.version - 1));
    // A migration may be logged as applied only when its changes stay. This differs from the test
    // with version 29, where 28 had finished before the failure and is logged.
    EXPECT_TRUE(ts.log->Records("数据库迁移已执行").empty());

    // Changes only what caused the failure. The rows from the setup are still in their old layout,
    // so the second run has to rewrite them as if the first had not happened.
    RunScript(ts, c.repair);
    st = ts->Migrate();
    ASSERT_TRUE(st) << st.error().Message();
    // Reaching 34 shows that the failed attempt left no trace in the history that would make the
    // runner skip or refuse a version.
    EXPECT_EQ(History(ts).size(), 34u);
    EXPECT_EQ(Dump(ts), expected);
  }
}

}  // namespace
}  // namespace talveron::store
