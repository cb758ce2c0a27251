#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/migrate.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadExpectedSchema() {
  std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "testdata" / "schema.txt";
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Dump(const TestStore& ts) {
  auto s = ts.Raw();
  auto dump = DumpSchema(s);
  EXPECT_TRUE(dump) << dump.error().Message();
  return dump ? *dump : "";
}

struct HistoryRow {
  int64_t version;
  std::string name;
};

std::vector<HistoryRow> History(const TestStore& ts) {
  std::vector<HistoryRow> rows;
  auto s = ts.Raw();
  EXPECT_TRUE(s.Query("SELECT version, name FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    rows.push_back({r.Int(0), r.Text(1)});
    return core::Ok();
  }));
  return rows;
}

TEST(MigrateTest, NewDatabaseEndsWithTheDocumentedSchema) {
  auto ts = OpenTestStore();
  std::string expected = ReadExpectedSchema();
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
    "rebuild_chat_messages_with_eino_schema",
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
};

// Brings an unmigrated store to version n the way earlier builds did: each
// migration in its own transaction with its history row.
void ApplyUpTo(const TestStore& ts, int n) {
  auto& db = StoreTestPeer::DB(*ts);
  {
    auto s = db.Acquire();
    ASSERT_TRUE(s.ExecScript("CREATE TABLE schema_migrations (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT "
                             "NULL, applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
  }
  for (const auto& m : migration::List()) {
    if (m.version > n) break;
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    auto st = m.step(*tx);
    ASSERT_TRUE(st) << m.version << ": " << st.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {m.version, m.name}));
    ASSERT_TRUE(tx->Commit());
  }
}

void Exec(const TestStore& ts, std::string_view sql) {
  auto s = ts.Raw();
  auto st = s.ExecScript(sql);
  ASSERT_TRUE(st) << st.error().Message();
}

std::vector<std::vector<std::string>> Rows(const TestStore& ts, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto s = ts.Raw();
  auto st = s.Query(sql, {}, [&](const Row& r) {
    std::vector<std::string> row;
    for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "NULL" : r.Text(i));
    rows.push_back(std::move(row));
    return core::Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return rows;
}

std::vector<int64_t> LoggedVersions(const TestStore& ts, std::string_view msg, std::string_view level) {
  std::vector<int64_t> out;
  for (const auto& rec : ts.log->Records(msg)) {
    EXPECT_EQ(rec["level"], level);
    int64_t v = rec["version"].get<int64_t>();
    EXPECT_EQ(rec["name"], kNames.at(static_cast<size_t>(v - 1)));
    out.push_back(v);
  }
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t v = from; v <= to; ++v) out.push_back(v);
  return out;
}

TEST(MigrateTest, NewDatabaseRecordsAll33MigrationsInOrder) {
  auto ts = OpenTestStore();
  auto history = History(ts);
  ASSERT_EQ(history.size(), 33u);
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(history[i].name, kNames[i]);
  }
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(1, 33));
  EXPECT_TRUE(ts.log->Records("迁移已应用，跳过").empty());
  // The built-in list and the released names agree.
  ASSERT_EQ(migration::List().size(), kNames.size());
  for (size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(migration::List()[i].name, kNames[i]);
}

TEST(MigrateTest, SecondRunAppliesNothingAndLogsEverySkip) {
  auto ts = OpenTestStore();
  auto before = Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  std::string schema = Dump(ts);
  ts.log->Clear();
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(LoggedVersions(ts, "迁移已应用，跳过", "DEBUG"), Range(1, 33));
  EXPECT_TRUE(ts.log->Records("数据库迁移已执行").empty());
  EXPECT_EQ(Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version"), before);
  EXPECT_EQ(Dump(ts), schema);
}

TEST(MigrateTest, UnknownHistoryIsRefusedAndTheDatabaseIsLeftAsItWas) {
  struct Case {
    const char* change;
    const char* want;
  };
  const Case cases[] = {
      {"INSERT INTO schema_migrations (version, name) VALUES (34, 'future')",
       "STORE_SCHEMA_INCOMPATIBLE: 数据库迁移 v34(future) 不属于当前 schema，请运行 talveron init --reset-data"},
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
    auto ts = OpenTestStore();
    Exec(ts, c.change);
    auto history = Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
    std::string schema = Dump(ts);
    ts.log->Clear();
    auto st = ts->Migrate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(core::Is(st.error(), ErrSchemaIncompatible));
    EXPECT_EQ(Rows(ts, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version"), history);
    EXPECT_EQ(Dump(ts), schema);
    EXPECT_TRUE(ts.log->Records("迁移已应用，跳过").empty());
  }
}

TEST(MigrateTest, FutureVersionOnAnEmptyDatabaseCreatesNothing) {
  auto ts = OpenUnmigratedTestStore();
  Exec(ts, R"(CREATE TABLE schema_migrations (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL,
              applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
              INSERT INTO schema_migrations (version, name) VALUES (34, 'future');)");
  auto st = ts->Migrate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrSchemaIncompatible));
  EXPECT_EQ(Rows(ts, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"schema_migrations"}}));
}

// An earlier build recorded version 32 as "reserve_robot_for_conversation_run"
// (the robot column and index of runs, without trace_span_io). Migration 32
// is not run again; 33 converges both shapes to the current schema.
TEST(MigrateTest, EarlierNameOfVersion32IsAcceptedAndConverged) {
  for (bool had_robot_column : {true, false}) {
    SCOPED_TRACE(had_robot_column ? "robot column present" : "robot column missing");
    auto ts = OpenUnmigratedTestStore();
    ApplyUpTo(ts, 31);
    if (had_robot_column) {
      Exec(ts, R"(ALTER TABLE run_sessions ADD COLUMN robot_id TEXT NOT NULL DEFAULT '';
                  CREATE UNIQUE INDEX idx_run_sessions_active_robot ON run_sessions (robot_id)
                    WHERE robot_id <> '' AND status IN ('queued', 'running', 'waiting_input', 'cancelling');)");
    }
    Exec(ts, "INSERT INTO schema_migrations (version, name) VALUES (32, 'reserve_robot_for_conversation_run')");
    ASSERT_TRUE(ts->Migrate());
    EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), std::vector<int64_t>{33});
    auto history = History(ts);
    ASSERT_EQ(history.size(), 33u);
    EXPECT_EQ(history[31].name, "reserve_robot_for_conversation_run");
    EXPECT_EQ(Dump(ts), ReadExpectedSchema());
    // And the history stays acceptable on the next start.
    EXPECT_TRUE(ts->Migrate());
  }
}

TEST(MigrateTest, PartialHistoryGetsTheMissingMigrationsInOrder) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 10);
  ts.log->Clear();
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(LoggedVersions(ts, "迁移已应用，跳过", "DEBUG"), Range(1, 10));
  EXPECT_EQ(LoggedVersions(ts, "数据库迁移已执行", "INFO"), Range(11, 33));
  EXPECT_EQ(History(ts).size(), 33u);
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
}

TEST(MigrateTest, FailingMigrationLeavesNothingOfItAndResumesLater) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 28);
  Exec(ts, R"(INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, assigned_robot_id,
                                 created_at, updated_at)
              VALUES ('t1', 'wf', 1, 'robot', 'g', 'running', 'task:t1', 'r1', 'x', 'x'),
                     ('t2', 'wf', 2, 'robot', 'g', 'paused', 'task:t2', 'r1', 'x', 'x');)");
  auto st = ts->Migrate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "执行迁移 v29(reserve_active_robot_per_task) 失败: UNIQUE constraint failed: tasks.assigned_robot_id");
  EXPECT_EQ(History(ts).size(), 28u);
  EXPECT_TRUE(Rows(ts, "SELECT name FROM sqlite_master WHERE name = 'idx_tasks_active_robot_reservation'").empty());

  Exec(ts, "UPDATE tasks SET status = 'completed' WHERE id = 't2'");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(History(ts).size(), 33u);
  EXPECT_EQ(Dump(ts), ReadExpectedSchema());
}

}  // namespace
}  // namespace talveron::store
