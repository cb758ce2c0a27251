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

TEST(MigrateTest, EveryStartRunsTheDefaultProjectStep) {
  auto ts = OpenTestStore();
  using R = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Rows(ts, "SELECT id FROM projects WHERE id = 'proj-default-system'"), (R{{"proj-default-system"}}));
  Exec(ts, "DELETE FROM projects");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id FROM projects WHERE id = 'proj-default-system'"), (R{{"proj-default-system"}}));
}

using Table = std::vector<std::vector<std::string>>;

// Rows in the layouts of version 10 reach the final layout: messages become
// framework records, runs get contexts and mapped statuses, interactions and
// events their project, the journal is numbered without trace events, and
// every project gets its two maps.
TEST(MigrateRewriteTest, DataOfVersion10ReachesTheFinalLayout) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 10);
  Exec(ts, R"(
INSERT INTO projects (id, owner_id, name, workspace_root, is_default, created_at, updated_at)
  VALUES ('p1', 'u1', 'P', '/w', 0, '2026-01-01 00:00:00 +0000 UTC', '2026-01-02 00:00:00 +0000 UTC');
INSERT INTO chat_sessions (id, user_id, title, created_at, updated_at, project_id)
  VALUES ('c1', 'u1', 't', 'x', 'x', 'p1');
INSERT INTO chat_messages (id, session_id, role, content, created_at, run_id, metadata) VALUES
  ('m1', 'c1', 'user', 'hi <there>', '2026-01-01 00:00:01 +0000 UTC', 'r1', '{"k":1}'),
  ('m2', 'c1', 'assistant', 'hello', '2026-01-01 00:00:02 +0000 UTC', '', '{}');
INSERT INTO run_sessions (id, agent_name, chat_session_id, status, started_at, ended_at) VALUES
  ('r1', 'leader', 'c1', 'done', 's1', 'e1'),
  ('r2', 'leader', 'c1', 'awaiting_approval', 's2', NULL),
  ('r3', 'helper', 'gone', 'paused', 's3', 'e3'),
  ('r4', 'leader', 'c1', 'running', 's4', NULL);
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

  EXPECT_EQ(Rows(ts, "SELECT id, session_id, run_id, message_json, metadata, created_at, agent_id, artifact_refs "
                     "FROM chat_messages ORDER BY id"),
            (Table{{"m1", "c1", "r1", R"({"role":"user","content":"hi \u003cthere\u003e"})", R"({"k":1})",
                    "2026-01-01 00:00:01 +0000 UTC", "", "[]"},
                   {"m2", "c1", "", R"({"role":"assistant","content":"hello"})", "{}",
                    "2026-01-01 00:00:02 +0000 UTC", "", "[]"}}));
  EXPECT_EQ(Rows(ts, "SELECT id, project_id, context_id, agent_id, agent_name, status, updated_at, "
                     "COALESCE(ended_at, 'NULL'), kind, revision FROM run_sessions ORDER BY id"),
            (Table{{"r1", "p1", "leader:c1", "leader", "leader", "completed", "e1", "e1", "conversation", "1"},
                   {"r2", "p1", "leader:c1", "leader", "leader", "waiting_input", "s2", "NULL", "conversation", "1"},
                   {"r3", "", "leader:gone", "helper", "helper", "failed", "e3", "e3", "conversation", "1"},
                   {"r4", "p1", "leader:c1", "leader", "leader", "running", "s4", "NULL", "conversation", "1"}}));
  EXPECT_EQ(Rows(ts, "SELECT id, project_id FROM interactions ORDER BY id"), (Table{{"i1", "p1"}, {"i2", ""}}));
  EXPECT_EQ(Rows(ts, "SELECT id, project_id, sequence FROM events ORDER BY id"),
            (Table{{"e1", "p1", "1"}, {"e2", "p1", "0"}, {"e3", "p1", "2"}, {"e4", "", "0"}}));
  EXPECT_EQ(Rows(ts, "SELECT project_id, next_sequence FROM project_event_sequences"), (Table{{"p1", "3"}}));
  EXPECT_EQ(Rows(ts, "SELECT id, slot, generation, revision, frame_id, created_at, updated_at FROM semantic_maps "
                     "WHERE project_id = 'p1' ORDER BY id"),
            (Table{{"map-p1-real", "real_map", "1", "0", "world", "2026-01-01 00:00:00 +0000 UTC",
                    "2026-01-02 00:00:00 +0000 UTC"},
                   {"map-p1-simulation", "simulation_map", "1", "0", "world", "2026-01-01 00:00:00 +0000 UTC",
                    "2026-01-02 00:00:00 +0000 UTC"}}));
  EXPECT_EQ(Rows(ts, "SELECT map_id, generation, reason, revision FROM map_generations WHERE map_id LIKE "
                     "'map-p1-%' ORDER BY map_id"),
            (Table{{"map-p1-real", "1", "initial", "0"}, {"map-p1-simulation", "1", "initial", "0"}}));
}

// Journal positions of version 14 are renumbered without trace events, in
// the order of the old positions, ties by identifier.
TEST(MigrateRewriteTest, ReplayablePositionsSkipTraceEvents) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 15);
  Exec(ts, R"(
INSERT INTO events (id, channel, type, importance, ts, project_id, sequence) VALUES
  ('a', 'dialogue', 't', 'n', 'x', 'p1', 1),
  ('b', 'trace', 't', 'n', 'x', 'p1', 2),
  ('c', 'dialogue', 't', 'n', 'x', 'p1', 3),
  ('z', 'dialogue', 't', 'n', 'x', 'p2', 2),
  ('y', 'dialogue', 't', 'n', 'x', 'p2', 3),
  ('x', 'dialogue', 't', 'n', 'x', 'p2', 4),
  ('w', 'trace', 't', 'n', 'x', 'p3', 1),
  ('v', 'dialogue', 't', 'n', 'x', '', 0);
INSERT INTO project_event_sequences VALUES ('p1', 4), ('p2', 5), ('p3', 2);
)");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id, sequence FROM events ORDER BY project_id, id"),
            (Table{{"v", "0"}, {"a", "1"}, {"b", "0"}, {"c", "2"}, {"x", "3"}, {"y", "2"}, {"z", "1"}, {"w", "0"}}));
  EXPECT_EQ(Rows(ts, "SELECT project_id, next_sequence FROM project_event_sequences ORDER BY project_id"),
            (Table{{"p1", "3"}, {"p2", "4"}}));
}

// Workflows still pending before plan proposals existed are stopped, and
// tasks keep their agent as the assigned agent.
TEST(MigrateRewriteTest, PendingWorkflowsOfThePlanEraAreStopped) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 23);
  Exec(ts, R"(
INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, created_at, updated_at, ended_at)
  VALUES ('w1', 'p1', 'c1', 'g', 'pending', 3, 'x', 'x', NULL),
         ('w2', 'p2', 'c2', 'g', 'pending', 1, 'x', 'x', '2026-01-01 00:00:00 +0000 UTC'),
         ('w3', 'p3', 'c3', 'g', 'running', 1, 'x', 'x', NULL);
INSERT INTO tasks (id, workflow_id, position, agent_id, goal, status, context_id, created_at, updated_at)
  VALUES ('t1', 'w1', 1, 'developer-agent', 'g', 'pending', 'task:t1', 'x', 'x');
)");
  ASSERT_TRUE(ts->Migrate());
  auto rows = Rows(ts, "SELECT id, status, reason, revision, COALESCE(ended_at, 'NULL'), updated_at FROM workflows "
                       "ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1], rows[0][2], rows[0][3]}),
            (std::vector<std::string>{"w1", "stopped", "legacy_plan_replaced", "4"}));
  EXPECT_EQ(rows[0][4].size(), 19u);  // CURRENT_TIMESTAMP
  EXPECT_EQ(rows[0][5].size(), 19u);
  EXPECT_EQ(rows[1][1], "stopped");
  EXPECT_EQ(rows[1][4], "2026-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ((std::vector<std::string>{rows[2][1], rows[2][2], rows[2][3], rows[2][5]}),
            (std::vector<std::string>{"running", "planning", "1", "x"}));
  EXPECT_EQ(Rows(ts, "SELECT required_role, assigned_agent_id FROM tasks"),
            (Table{{"developer-agent", "developer-agent"}}));
}

// Proposal states converge on ready/approved/discarded; tasks get their
// required role; subtasks get a typed kind, and those without a task go.
TEST(MigrateRewriteTest, ProposalsTasksAndSubtasksConverge) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 24);
  Exec(ts, R"(
INSERT INTO plan_proposals (id, project_id, conversation_id, status, goal, last_error, created_at, updated_at)
  VALUES ('pp1', 'p1', 'c1', 'drafting', 'g', 'e', 'x', 'x'),
         ('pp2', 'p2', 'c2', 'failed', 'g', 'boom', 'x', 'x'),
         ('pp3', 'p3', 'c3', 'approved', 'g', '', 'x', 'x'),
         ('pp4', 'p4', 'c4', 'ready', 'g', '', 'x', 'x');
INSERT INTO tasks (id, workflow_id, position, agent_id, kind, required_role, assigned_agent_id, goal, status,
                   context_id, created_at, updated_at) VALUES
  ('t1', 'w', 1, '', 'map', '', '', 'g', 'pending', 'task:t1', 'x', 'x'),
  ('t2', 'w', 2, '', 'generic', '', '', 'g', 'pending', 'task:t2', 'x', 'x'),
  ('t3', 'w', 3, 'dev-agent', 'generic', '  ', '', 'g', 'pending', 'task:t3', 'x', 'x'),
  ('t4', 'w', 4, 'a', 'generic', 'robot', ' ', 'g', 'pending', 'task:t4', 'x', 'x'),
  ('t5', 'w', 5, 'a', 'robot', '', 'b', 'g', 'pending', 'task:t5', 'x', 'x');
INSERT INTO subtasks (id, task_id, position, goal, status, kind, created_at, updated_at) VALUES
  ('s1', 't4', 1, 'g', 'pending', 'generic', 'x', 'x'),
  ('s2', 't1', 1, 'g', 'pending', 'robot', 'x', 'x'),
  ('s3', 't2', 1, 'g', 'pending', 'generic', 'x', 'x'),
  ('s4', 'missing', 1, 'g', 'pending', 'robot_skill', 'x', 'x'),
  ('s5', 't5', 1, 'g', 'pending', 'generic', 'x', 'x');
)");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id, status, summary FROM plan_proposals ORDER BY id"),
            (Table{{"pp1", "discarded", ""}, {"pp2", "discarded", ""}, {"pp3", "approved", ""}, {"pp4", "ready", ""}}));
  EXPECT_EQ(Rows(ts, "SELECT id, required_role, assigned_agent_id FROM tasks ORDER BY id"),
            (Table{{"t1", "map", ""}, {"t2", "generic", ""}, {"t3", "dev-agent", "dev-agent"}, {"t4", "robot", "a"},
                   {"t5", "robot", "b"}}));
  EXPECT_EQ(Rows(ts, "SELECT id, kind FROM subtasks ORDER BY id"),
            (Table{{"s1", "robot_skill"}, {"s2", "robot_skill"}, {"s3", "agent_step"}, {"s5", "robot_skill"}}));
}

TEST(MigrateRewriteTest, WorkflowStartedSystemMessagesBecomeAssistantMessages) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 27);
  Exec(ts, R"(
INSERT INTO chat_messages (id, session_id, message_json, metadata, created_at) VALUES
  ('m1', 'c', '{"role":"system","content":"Workflow started","extra":{"n":1.5}}',
   '{"message_kind":"workflow_started"}', 'x'),
  ('m2', 'c', '{"role":"system","content":"other"}', '{"message_kind":"note"}', 'x'),
  ('m3', 'c', '{"role":"user","content":"u"}', '{"message_kind":"workflow_started"}', 'x'),
  ('m4', 'c', '{"role":"system","content":"s"}', 'not json', 'x'),
  ('m5', 'c', '{"role":"system","content":"s"}', '[1]', 'x');
)");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id, message_json FROM chat_messages ORDER BY id"),
            (Table{{"m1", R"({"role":"assistant","content":"Workflow started","extra":{"n":1.5}})"},
                   {"m2", R"({"role":"system","content":"other"})"},
                   {"m3", R"({"role":"user","content":"u"})"},
                   {"m4", R"({"role":"system","content":"s"})"},
                   {"m5", R"({"role":"system","content":"s"})"}}));
}

TEST(MigrateRewriteTest, UnreadableWorkflowActivityMessageFailsTheMigration) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 27);
  Exec(ts, R"(INSERT INTO chat_messages (id, session_id, message_json, metadata, created_at)
              VALUES ('m1', 'c', '{"role":', '{"message_kind":"workflow_started"}', 'x');)");
  auto st = ts->Migrate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("执行迁移 v28(normalize_workflow_conversation_activities) 失败: 解析 Workflow "
                                    "活动消息 \"m1\" 失败: "));
  EXPECT_EQ(History(ts).size(), 27u);
}

TEST(MigrateRewriteTest, RuntimeInstallationMovesToTheProjectPreference) {
  auto ts = OpenUnmigratedTestStore();
  ApplyUpTo(ts, 30);
  Exec(ts, R"(
INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at, runtime_installation_id)
  VALUES ('p1', 'u', 'P', '/w', 'x', 'x', 'inst-1'), ('p2', 'u2', 'Q', '/w', 'x', 'x', '');
INSERT INTO project_scene_references (project_scene_id, project_id, catalog_scene_id, scene_version,
                                      runtime_installation_id, default_variant_id, added_at)
  VALUES ('ps1', 'p1', 'kitchen', '1.0', 'inst-1', 'v1', 'x');
)");
  ASSERT_TRUE(ts->Migrate());
  EXPECT_EQ(Rows(ts, "SELECT id, runtime_installation_id, preferred_runtime_installation_id, runtime_profile_id "
                     "FROM projects WHERE id IN ('p1', 'p2') ORDER BY id"),
            (Table{{"p1", "inst-1", "inst-1", ""}, {"p2", "", "", ""}}));
  EXPECT_EQ(Rows(ts, "SELECT * FROM project_scene_references"), (Table{{"ps1", "p1", "kitchen", "1.0", "v1", "x"}}));
}

}  // namespace
}  // namespace talveron::store
