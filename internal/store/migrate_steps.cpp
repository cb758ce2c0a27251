// The 34 schema migrations.
//
// A table created "with its first n columns" gets the leading columns of its
// final layout; later migrations add the rest with ADD COLUMN in the order of
// the final layout. Layouts that a later migration rebuilds (first
// chat_messages, run_sessions, context_summaries, tasks, subtasks,
// plan_proposals, project_scene_references) are written out here in full,
// since nothing else describes them. Data rewrites of existing rows run in
// the same transaction as their migration.
#include "internal/store/db.h"
#include "internal/store/migrate.h"

namespace talveron::store::migration {
namespace {

// Partial-index conditions used more than once.
#define ACTIVE_RUN_STATUSES "('queued', 'running', 'waiting_input', 'cancelling')"
// Both lists are pasted between raw string pieces as adjacent literals, so they become part of the
// SQL at compile time. Editing one changes the indexes of new databases only: a database that has
// already recorded the step keeps its old index. A new status therefore needs a further migration
// that drops and recreates the indexes concerned.
#define OPEN_WORK_STATUSES "('pending', 'running', 'paused', 'stopping')"
// The characters TRIM removes when a text is checked for being blank.
#define BLANKS "' ' || char(9, 10, 11, 12, 13)"

// Usernames are unique in the database itself, so two accounts cannot share one even if both are
// created at the same moment. A token's user_id has no foreign key, so deleting a user leaves the
// token rows to the code that deletes it.
core::Status Step01(Conn& tx) {
  // The plain CREATE TABLE, without IF NOT EXISTS, makes the step fail when a table of that name
  // is already there, instead of adopting one with a different layout. The runner's savepoint then
  // removes whatever the script had created.
  return tx.ExecScript(R"sql(
CREATE TABLE users (
  id TEXT NOT NULL PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL
);
CREATE TABLE tokens (
  token TEXT NOT NULL PRIMARY KEY,
  user_id TEXT NOT NULL,
  expires_at TIMESTAMP NOT NULL,
  created_at TIMESTAMP NOT NULL
);
)sql");
}

// AUTOINCREMENT keeps metering ids growing even after the newest rows are deleted, which is why
// the lowest id can stand for the oldest row when the log is paged.
core::Status Step02(Conn& tx) {
  // The two metering indexes put the model or the agent before created_at, so a filter on one of
  // them together with a time range can be answered from a single index. Agent, role and purpose
  // default to empty text; the model and the token counts must be given.
  return tx.ExecScript(R"sql(
CREATE TABLE trace_spans (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  trace_id TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  duration_ms INTEGER NOT NULL,
  attrs TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_trace_spans_trace_id ON trace_spans (trace_id);
CREATE TABLE metering (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  trace_id TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  purpose TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL,
  completion_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  cost_estimate REAL NOT NULL,
  created_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_metering_model_created ON metering (model, created_at);
CREATE INDEX idx_metering_agent_created ON metering (agent, created_at);
)sql");
}

// The first layouts of messages and runs. Messages are kept as role and content until version 11
// turns them into message records, and runs get their second layout in version 14. A run that is
// still open has a NULL ended_at, which version 14 relies on when it derives updated_at.
core::Status Step03(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE chat_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_chat_sessions_user ON chat_sessions (user_id, updated_at);
CREATE TABLE chat_messages (
  id TEXT NOT NULL PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_chat_messages_session ON chat_messages (session_id, id);
CREATE TABLE run_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  agent_name TEXT NOT NULL,
  chat_session_id TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
CREATE INDEX idx_run_sessions_chat ON run_sessions (chat_session_id);
)sql");
}

// The new checkpoint column is nullable, so existing runs simply have none. SQLite accepts a NOT
// NULL column in ADD COLUMN only with a non-null default, which is why the other columns added in
// this list are either nullable or carry one.
core::Status Step04(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE artifacts (
  id TEXT NOT NULL PRIMARY KEY,
  media_type TEXT NOT NULL DEFAULT '',
  uri TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  metadata TEXT NOT NULL DEFAULT '{}',
  size INTEGER NOT NULL,
  created_at TIMESTAMP NOT NULL
);
CREATE TABLE interactions (
  id TEXT NOT NULL PRIMARY KEY,
  session_id TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  reply TEXT NOT NULL DEFAULT '',
  run_id TEXT NOT NULL DEFAULT '',
  checkpoint_id TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  answered_at TIMESTAMP,
  expired_at TIMESTAMP
);
CREATE INDEX idx_interactions_session_status ON interactions (session_id, status);
ALTER TABLE run_sessions ADD COLUMN checkpoint BLOB;
)sql");
}

// An event has no project and no position yet. Version 14 adds both and numbers the existing
// events by id, so the id order fixed here becomes the order of the journal.
core::Status Step05(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE events (
  id TEXT NOT NULL PRIMARY KEY,
  session_id TEXT NOT NULL DEFAULT '',
  channel TEXT NOT NULL,
  type TEXT NOT NULL,
  importance TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT '',
  agent_role TEXT NOT NULL DEFAULT '',
  parent TEXT NOT NULL DEFAULT '{}',
  payload TEXT NOT NULL DEFAULT '{}',
  ts TIMESTAMP NOT NULL
);
CREATE INDEX idx_events_session_id ON events (session_id, id);
)sql");
}

// The name is the primary key of settings_keys, so storing a second value under a name has to
// replace the row. Audit rows have an id of their own and can repeat the same user and action
// freely.
core::Status Step06(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE settings_keys (
  name TEXT NOT NULL PRIMARY KEY,
  key_value TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
CREATE TABLE settings_audit (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL
);
)sql");
}

// Version 15 drops both tables again, but the step has to stay. Existing databases have version 7
// in their history, and the history check rejects a recorded version that List does not contain.
core::Status Step07(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE work_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  team TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
CREATE TABLE blackboard_entries (
  id TEXT NOT NULL PRIMARY KEY,
  work_session TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  importance TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  ts TIMESTAMP NOT NULL
);
CREATE INDEX idx_blackboard_entries_ws_ts ON blackboard_entries (work_session, ts);
)sql");
}

// Version 11 selects both of these columns from the old table, so they must exist before it runs.
// Older messages get an empty run id and an empty JSON object as metadata.
core::Status Step08(Conn& tx) {
  return tx.ExecScript(R"sql(
ALTER TABLE chat_messages ADD COLUMN run_id TEXT NOT NULL DEFAULT '';
ALTER TABLE chat_messages ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}';
)sql");
}

// Artifacts stored before this version get the empty owner, so a lookup by a real owner does not
// return them.
core::Status Step09(Conn& tx) {
  return tx.ExecScript(R"sql(
ALTER TABLE artifacts ADD COLUMN owner_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_artifacts_owner_created ON artifacts (owner_id, created_at);
)sql");
}

// The partial unique index covers only rows with is_default = 1: an owner can have many ordinary
// projects but one default. Changing the default means clearing the old row before setting the new
// one, since SQLite checks uniqueness as each row is written.
core::Status Step10(Conn& tx) {
  // Existing conversations get an empty project_id, because no project rows are created here.
  // Version 14 copies that value to runs, interactions and events, and leaves events with an empty
  // project out of the journal.
  return tx.ExecScript(R"sql(
CREATE TABLE projects (
  id TEXT NOT NULL PRIMARY KEY,
  owner_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  workspace_root TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_projects_owner_updated ON projects (owner_id, updated_at);
CREATE UNIQUE INDEX idx_projects_owner_default ON projects (owner_id) WHERE is_default = 1;
CREATE TABLE project_agent_bindings (
  project_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  PRIMARY KEY (project_id, agent_id)
);
CREATE TABLE project_skill_bindings (
  project_id TEXT NOT NULL,
  skill_name TEXT NOT NULL,
  PRIMARY KEY (project_id, skill_name)
);
ALTER TABLE chat_sessions ADD COLUMN project_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_chat_sessions_project_updated ON chat_sessions (project_id, updated_at);
)sql");
}

// Done in C++ because the old role and content have to be encoded as JSON. The rewrite drops the
// old table and with it idx_chat_messages_session, so it creates that index again under the same
// name.
core::Status Step11(Conn& tx) { return RebuildChatMessages(tx); }

// The key allows one model choice per agent in a conversation. It starts with session_id and so
// cannot serve a search by agent alone, which is what the extra index is for.
core::Status Step12(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE session_agent_models (
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  reasoning_effort TEXT NOT NULL DEFAULT 'auto',
  source TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  PRIMARY KEY (session_id, agent_id)
);
CREATE INDEX idx_session_agent_models_agent ON session_agent_models (agent_id, updated_at);
)sql");
}

// A row inserted with just a session and a time gets mode ask with host execution off. Existing
// conversations receive no row here, so readers have to cope with a conversation that has none.
core::Status Step13(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE session_execution_policies (
  session_id TEXT NOT NULL PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT 'ask',
  host_execution_enabled INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMP NOT NULL
);
)sql");
}

// The single-active index is keyed on is_active itself, so one project can be active in the whole
// database, not one per owner. The order of the script matters: projects and conversations get
// their columns first, then runs, interactions and events take their project from the
// conversation. A row whose conversation is gone gets an empty project instead of being lost.
core::Status Step14(Conn& tx) {
  // Runs are copied with their statuses mapped: done becomes completed, awaiting_approval becomes
  // waiting_input, and a status not in the list becomes failed. Conversation s1 gives the context
  // leader:s1, and updated_at is the end time or else the start time. The indexes come after the
  // rename because the old table holds the name idx_run_sessions_chat until it is dropped. For
  // events, a project with three of them gets positions 1, 2 and 3 and a next_sequence of 4.
  return tx.ExecScript(R"sql(
ALTER TABLE projects ADD COLUMN mode TEXT NOT NULL DEFAULT 'development';
ALTER TABLE projects ADD COLUMN is_active INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN archived_at TIMESTAMP;
ALTER TABLE projects ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
CREATE UNIQUE INDEX idx_projects_single_active ON projects (is_active) WHERE is_active = 1;
CREATE INDEX idx_projects_owner_archived_updated ON projects (owner_id, archived_at, updated_at);

ALTER TABLE chat_sessions ADD COLUMN archived_at TIMESTAMP;
ALTER TABLE chat_sessions ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;

-- Runs move to their second layout: project, context, agent, model and
-- revision columns; legacy statuses mapped to the run statuses.
CREATE TABLE run_sessions_v020 (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL DEFAULT '',
  chat_session_id TEXT NOT NULL,
  context_id TEXT NOT NULL DEFAULT '',
  agent_id TEXT NOT NULL DEFAULT '',
  agent_name TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  trace_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  checkpoint BLOB,
  revision INTEGER NOT NULL DEFAULT 1,
  started_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
INSERT INTO run_sessions_v020 (id, project_id, chat_session_id, context_id, agent_id, agent_name, status,
                               checkpoint, started_at, updated_at, ended_at)
SELECT r.id, COALESCE(c.project_id, ''), r.chat_session_id, 'leader:' || r.chat_session_id, r.agent_name,
       r.agent_name,
       CASE r.status
         WHEN 'done' THEN 'completed'
         WHEN 'awaiting_approval' THEN 'waiting_input'
         WHEN 'running' THEN 'running'
         WHEN 'cancelled' THEN 'cancelled'
         WHEN 'failed' THEN 'failed'
         ELSE 'failed'
       END,
       r.checkpoint, r.started_at, COALESCE(r.ended_at, r.started_at), r.ended_at
FROM run_sessions r LEFT JOIN chat_sessions c ON c.id = r.chat_session_id;
DROP TABLE run_sessions;
ALTER TABLE run_sessions_v020 RENAME TO run_sessions;
CREATE INDEX idx_run_sessions_chat ON run_sessions (chat_session_id, started_at DESC);
CREATE INDEX idx_run_sessions_project ON run_sessions (project_id, started_at DESC);
CREATE INDEX idx_run_sessions_status ON run_sessions (status, updated_at);
CREATE INDEX idx_run_sessions_trace ON run_sessions (trace_id);

ALTER TABLE interactions ADD COLUMN project_id TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
UPDATE interactions
SET project_id = COALESCE((SELECT c.project_id FROM chat_sessions c WHERE c.id = interactions.session_id), '');
CREATE INDEX idx_interactions_project_status ON interactions (project_id, status, created_at);

CREATE TABLE context_summaries (
  context_id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE,
  summary TEXT NOT NULL DEFAULT '',
  covered_through_message_id TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_context_summaries_project ON context_summaries (project_id, updated_at);
CREATE TABLE project_memories (
  project_id TEXT NOT NULL PRIMARY KEY,
  content TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL
);

-- Events get their project and journal position: 1, 2, 3, ... per
-- project in identifier order; events without a project keep 0.
ALTER TABLE events ADD COLUMN project_id TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN resource_type TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN resource_id TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;
UPDATE events
SET project_id = COALESCE((SELECT c.project_id FROM chat_sessions c WHERE c.id = events.session_id), '');
UPDATE events SET sequence = numbered.position
FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY id) AS position
      FROM events WHERE project_id <> '') AS numbered
WHERE events.id = numbered.id;
CREATE TABLE project_event_sequences (
  project_id TEXT NOT NULL PRIMARY KEY,
  next_sequence INTEGER NOT NULL
);
INSERT INTO project_event_sequences (project_id, next_sequence)
SELECT project_id, MAX(sequence) + 1 FROM events WHERE project_id <> '' GROUP BY project_id;
CREATE UNIQUE INDEX idx_events_project_sequence ON events (project_id, sequence) WHERE project_id <> '' AND sequence > 0;
CREATE INDEX idx_events_project_sequence_scan ON events (project_id, sequence);
)sql");
}

// Whatever the two tables hold is discarded with them. IF EXISTS lets the step pass on a database
// where one of them is already gone.
core::Status Step15(Conn& tx) {
  return tx.ExecScript(R"sql(
DROP TABLE IF EXISTS blackboard_entries;
DROP TABLE IF EXISTS work_sessions;
)sql");
}

// Trace events leave the journal (position 0); the other events of each
// project are numbered 1, 2, 3, ... in the order of their old position, ties
// by identifier. The positions are computed first and every position is
// cleared before the new ones are written, so the unique journal index never
// sees two rows at one position on the way.
core::Status Step16(Conn& tx) {
  // Old positions 1, 2, 3, 4, 5 with trace events at 2 and 4 become 1, 0, 2, 0, 3, and the
  // project's next_sequence becomes 4. The counters are deleted and rebuilt, so a project whose
  // events are all trace events ends up without a counter row. Dropping the temporary table
  // matters because it would otherwise live on with the connection after the migration.
  return tx.ExecScript(R"sql(
CREATE TEMP TABLE event_positions_v16 AS
SELECT id, ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY sequence, id) AS position
FROM events WHERE project_id <> '' AND channel <> 'trace';
UPDATE events SET sequence = 0 WHERE project_id <> '' AND sequence <> 0;
UPDATE events SET sequence = p.position FROM event_positions_v16 AS p WHERE events.id = p.id;
DROP TABLE temp.event_positions_v16;
DELETE FROM project_event_sequences;
INSERT INTO project_event_sequences (project_id, next_sequence)
SELECT project_id, MAX(sequence) + 1 FROM events
WHERE project_id <> '' AND channel <> 'trace' GROUP BY project_id;
)sql");
}

// A project can have one workflow in an open status: while one is paused, inserting a pending one
// fails, and once it reaches a status outside the list the next can start. The run index does the
// same per context but only for runs with a task. Without that condition, two running runs of one
// conversation, which share a leader context since version 14, would stop the index from being
// built.
core::Status Step17(Conn& tx) {
  // Task and subtask positions are unique within their parent, and SQLite checks this row by row,
  // so swapping two positions needs a free value in between. Map entities, relations and source
  // mappings carry the generation in their keys: the same entity id can exist in generations 1 and
  // 2, and starting a new generation need not touch the rows of the old one. A source id maps to
  // one entity within a generation.
  return tx.ExecScript(R"sql(
CREATE TABLE workflows (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  goal TEXT NOT NULL,
  constraints_json TEXT NOT NULL DEFAULT '[]',
  criteria_json TEXT NOT NULL DEFAULT '[]',
  map_scope_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  confirmed_revision INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
CREATE UNIQUE INDEX idx_workflows_one_open_per_project ON workflows (project_id)
  WHERE status IN )sql" OPEN_WORK_STATUSES R"sql(;
CREATE INDEX idx_workflows_project_updated ON workflows (project_id, updated_at DESC);
CREATE TABLE workflow_revisions (
  workflow_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  snapshot_json TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  PRIMARY KEY (workflow_id, revision)
);
CREATE TABLE tasks (
  id TEXT NOT NULL PRIMARY KEY,
  workflow_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  goal TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  criteria_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL,
  waiting_reason TEXT NOT NULL DEFAULT '',
  result_summary TEXT NOT NULL DEFAULT '',
  evidence_json TEXT NOT NULL DEFAULT '[]',
  context_id TEXT NOT NULL UNIQUE,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
CREATE UNIQUE INDEX idx_tasks_workflow_position ON tasks (workflow_id, position);
CREATE INDEX idx_tasks_workflow_status ON tasks (workflow_id, status, position);
CREATE TABLE task_dependencies (
  workflow_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  depends_on_task_id TEXT NOT NULL,
  PRIMARY KEY (task_id, depends_on_task_id)
);
CREATE TABLE subtasks (
  id TEXT NOT NULL PRIMARY KEY,
  task_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  goal TEXT NOT NULL,
  status TEXT NOT NULL,
  waiting_reason TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL DEFAULT '{}',
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
CREATE UNIQUE INDEX idx_subtasks_task_position ON subtasks (task_id, position);

ALTER TABLE run_sessions ADD COLUMN task_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX idx_run_context_single_active ON run_sessions (context_id)
  WHERE task_id <> '' AND status IN )sql" ACTIVE_RUN_STATUSES R"sql(;
CREATE INDEX idx_run_sessions_task ON run_sessions (task_id, started_at DESC);

ALTER TABLE interactions ADD COLUMN workflow_id TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN task_id TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN ui_kind TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN source_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE interactions ADD COLUMN map_id TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN map_generation INTEGER NOT NULL DEFAULT 0;

CREATE TABLE semantic_maps (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  slot TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 1,
  frame_id TEXT NOT NULL DEFAULT 'world',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE (project_id, slot)
);
CREATE TABLE map_generations (
  map_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  PRIMARY KEY (map_id, generation)
);
CREATE TABLE map_entities (
  map_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  frame_id TEXT NOT NULL,
  pose_json TEXT NOT NULL DEFAULT '{}',
  bounds_json TEXT NOT NULL DEFAULT '{}',
  properties_json TEXT NOT NULL DEFAULT '{}',
  source TEXT NOT NULL,
  source_ts TIMESTAMP,
  evidence_json TEXT NOT NULL DEFAULT '[]',
  manual_json TEXT NOT NULL DEFAULT '{}',
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL,
  PRIMARY KEY (map_id, generation, id)
);
CREATE INDEX idx_map_entities_query ON map_entities (map_id, generation, type, status);
CREATE TABLE map_relations (
  map_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  id TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  predicate TEXT NOT NULL,
  object_id TEXT NOT NULL,
  source TEXT NOT NULL,
  evidence_json TEXT NOT NULL DEFAULT '[]',
  manual INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL,
  PRIMARY KEY (map_id, generation, id)
);
CREATE INDEX idx_map_relations_query ON map_relations (map_id, generation, subject_id, predicate, object_id);
CREATE TABLE map_source_mappings (
  map_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  PRIMARY KEY (map_id, generation, source, source_id)
);
)sql");
}

// Context summaries are rebuilt because ALTER TABLE cannot remove the UNIQUE constraint on
// session_id, which would refuse a second context of the same conversation. Existing summaries are
// copied with an empty task_id. The session gets an ordinary index in place of the one the
// constraint provided.
core::Status Step18(Conn& tx) {
  // Project p1 gets the maps map-p1-simulation and map-p1-real at generation 1 and revision 0.
  // Maps already made under version 17 win, since a conflict on the id or on project and slot
  // skips the new row. Generations are then filled from the maps, so a map at generation 3 gets a
  // row for 3 if it has none. WHERE true is required by SQLite's grammar: after a bare SELECT ...
  // FROM, the ON of ON CONFLICT could be read as a join condition.
  return tx.ExecScript(R"sql(
ALTER TABLE workflows ADD COLUMN reason TEXT NOT NULL DEFAULT 'planning';
ALTER TABLE workflows ADD COLUMN started_at TIMESTAMP;

ALTER TABLE run_sessions ADD COLUMN workflow_id TEXT NOT NULL DEFAULT '';
ALTER TABLE run_sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'conversation';
CREATE INDEX idx_run_sessions_workflow ON run_sessions (workflow_id, started_at DESC);

-- Context summaries: one per context (no longer one per conversation),
-- with the task of a task context.
CREATE TABLE context_summaries_v030 (
  context_id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  task_id TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  covered_through_message_id TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL
);
INSERT INTO context_summaries_v030 (context_id, project_id, session_id, summary, covered_through_message_id,
                                    revision, updated_at)
SELECT context_id, project_id, session_id, summary, covered_through_message_id, revision, updated_at
FROM context_summaries;
DROP TABLE context_summaries;
ALTER TABLE context_summaries_v030 RENAME TO context_summaries;
CREATE INDEX idx_context_summaries_project ON context_summaries (project_id, updated_at);
CREATE INDEX idx_context_summaries_session ON context_summaries (session_id, updated_at);

CREATE TABLE context_messages (
  id TEXT NOT NULL PRIMARY KEY,
  context_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT '',
  run_id TEXT NOT NULL DEFAULT '',
  trace_id TEXT NOT NULL DEFAULT '',
  message_json TEXT NOT NULL,
  artifact_refs TEXT NOT NULL DEFAULT '[]',
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_context_messages_context ON context_messages (context_id, id);

ALTER TABLE interactions ADD COLUMN target_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE interactions ADD COLUMN response_schema TEXT NOT NULL DEFAULT '{}';
ALTER TABLE interactions ADD COLUMN expires_at TIMESTAMP;
ALTER TABLE interactions ADD COLUMN cancelled_at TIMESTAMP;
ALTER TABLE interactions ADD COLUMN handled_at TIMESTAMP;
ALTER TABLE interactions ADD COLUMN handling_error TEXT NOT NULL DEFAULT '';

ALTER TABLE map_generations ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE map_generations ADD COLUMN closed_at TIMESTAMP;

-- Every project gets its two maps and their first generation.
INSERT INTO semantic_maps (id, project_id, slot, generation, revision, frame_id, created_at, updated_at)
SELECT 'map-' || id || '-simulation', id, 'simulation_map', 1, 0, 'world', created_at, updated_at FROM projects
WHERE true
ON CONFLICT DO NOTHING;
INSERT INTO semantic_maps (id, project_id, slot, generation, revision, frame_id, created_at, updated_at)
SELECT 'map-' || id || '-real', id, 'real_map', 1, 0, 'world', created_at, updated_at FROM projects
WHERE true
ON CONFLICT DO NOTHING;
INSERT INTO map_generations (map_id, generation, reason, created_at, revision)
SELECT id, generation, 'initial', created_at, revision FROM semantic_maps
WHERE true
ON CONFLICT DO NOTHING;
)sql");
}

// Makes it impossible to start two workflows, or two runs, from the same interaction: the second
// insert fails even when two requests race.
core::Status Step19(Conn& tx) {
  // Rows that did not come from an interaction carry the empty default. The index conditions leave
  // them out, as they would otherwise collide with one another at once.
  return tx.ExecScript(R"sql(
ALTER TABLE workflows ADD COLUMN source_interaction_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX idx_workflows_source_interaction ON workflows (source_interaction_id)
  WHERE source_interaction_id <> '';
ALTER TABLE run_sessions ADD COLUMN source_interaction_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX idx_runs_source_interaction ON run_sessions (source_interaction_id)
  WHERE source_interaction_id <> '';
)sql");
}

// Relaxes the rule of version 19 for runs. After the run for interaction i1 has failed, another
// may be inserted for i1, but a further one is refused while that second run is queued or running.
// Workflows keep the stricter rule.
core::Status Step20(Conn& tx) {
  // The old index has to go, since it would still refuse the second run whatever the new one
  // allows.
  return tx.ExecScript(R"sql(
DROP INDEX idx_runs_source_interaction;
CREATE UNIQUE INDEX idx_runs_source_interaction_active ON run_sessions (source_interaction_id)
  WHERE source_interaction_id <> '' AND status IN )sql" ACTIVE_RUN_STATUSES R"sql(;
)sql");
}

// One scene can be referenced by a project in several versions, but each version once. The
// reference stores its runtime installation here; version 31 rebuilds the table without it and
// keeps the choice on the project.
core::Status Step21(Conn& tx) {
  return tx.ExecScript(R"sql(
ALTER TABLE projects ADD COLUMN runtime_installation_id TEXT NOT NULL DEFAULT '';
CREATE TABLE project_scene_references (
  project_scene_id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  catalog_scene_id TEXT NOT NULL,
  scene_version TEXT NOT NULL,
  runtime_installation_id TEXT NOT NULL,
  default_variant_id TEXT NOT NULL DEFAULT '',
  added_at TIMESTAMP NOT NULL,
  UNIQUE (project_id, catalog_scene_id, scene_version)
);
CREATE INDEX idx_project_scene_references_project ON project_scene_references (project_id, added_at DESC);
)sql");
}

// The unique pair of project and request key stops a repeated request from creating a second
// execution, while another project may use the same key. Events are keyed by execution and
// sequence, so writing an event twice under one number fails instead of duplicating it. Several
// pilots may name the same robot, as that index is not unique.
core::Status Step22(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE robot_skill_packages (
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (name, version)
);
CREATE TABLE robot_pilots (
  pilot_instance_id TEXT NOT NULL PRIMARY KEY,
  robot_id TEXT NOT NULL,
  status TEXT NOT NULL,
  last_seen_at TIMESTAMP NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX idx_robot_pilots_robot ON robot_pilots (robot_id, last_seen_at);
CREATE TABLE robot_pilot_skills (
  pilot_instance_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (pilot_instance_id, name, version)
);
CREATE TABLE robot_executions (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  robot_id TEXT NOT NULL,
  request_key TEXT NOT NULL,
  status TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  body BLOB NOT NULL,
  UNIQUE (project_id, request_key)
);
CREATE INDEX idx_robot_executions_robot ON robot_executions (robot_id, updated_at);
CREATE TABLE robot_execution_events (
  execution_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (execution_id, sequence)
);
CREATE TABLE robot_artifact_mappings (
  pilot_instance_id TEXT NOT NULL,
  local_artifact_id TEXT NOT NULL,
  server_artifact_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (pilot_instance_id, local_artifact_id)
);
)sql");
}

// The lease table is keyed by instance and unique by port, so an instance holds at most one port
// and a port has at most one holder. Nothing in the schema links a lease to its instance row, so a
// port becomes free when its lease row is deleted, not when the instance is.
core::Status Step23(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE robot_runtime_instances (
  instance_id TEXT NOT NULL PRIMARY KEY,
  robot_id TEXT NOT NULL,
  status TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX idx_robot_runtime_robot ON robot_runtime_instances (robot_id, updated_at);
CREATE TABLE robot_runtime_port_leases (
  instance_id TEXT NOT NULL PRIMARY KEY,
  port INTEGER NOT NULL UNIQUE
);
)sql");
}

// Drafting, ready and failed proposals all occupy the project's single place, so a new one can be
// inserted only after the current one has moved to another status. Version 25 narrows this to
// ready.
core::Status Step24(Conn& tx) {
  // The data updates stand at the end because they depend on the columns added above. Pending
  // workflows become stopped, which is not an open status, so their projects are free for a new
  // workflow. An end time that is already set is kept, and the revision goes up by one. Existing
  // tasks have just received an empty assigned_agent_id, so those that name an agent get it copied
  // there.
  return tx.ExecScript(R"sql(
CREATE TABLE plan_proposals (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL,
  goal TEXT NOT NULL,
  approved_scope_json TEXT NOT NULL DEFAULT '{}',
  structured_plan_json TEXT NOT NULL DEFAULT '{}',
  document_markdown TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
CREATE UNIQUE INDEX idx_plan_proposals_project_active ON plan_proposals (project_id)
  WHERE status IN ('drafting', 'ready', 'failed');
CREATE INDEX idx_plan_proposals_conversation ON plan_proposals (conversation_id, updated_at DESC);

ALTER TABLE tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'generic';
ALTER TABLE tasks ADD COLUMN required_role TEXT NOT NULL DEFAULT '';
ALTER TABLE tasks ADD COLUMN required_capabilities_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE tasks ADD COLUMN resource_requirements_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE tasks ADD COLUMN assigned_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE tasks ADD COLUMN assigned_robot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE tasks ADD COLUMN assignment_revision INTEGER NOT NULL DEFAULT 0;

ALTER TABLE subtasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'generic';
ALTER TABLE subtasks ADD COLUMN spec_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE subtasks ADD COLUMN criteria_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE subtasks ADD COLUMN evidence_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE subtasks ADD COLUMN execution_ref TEXT NOT NULL DEFAULT '';

ALTER TABLE robot_executions ADD COLUMN subtask_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_robot_executions_subtask ON robot_executions (subtask_id, updated_at DESC)
  WHERE subtask_id <> '';

CREATE TABLE subtask_dependencies (
  task_id TEXT NOT NULL,
  subtask_id TEXT NOT NULL,
  depends_on_subtask_id TEXT NOT NULL,
  PRIMARY KEY (subtask_id, depends_on_subtask_id)
);
CREATE INDEX idx_subtask_dependencies_task ON subtask_dependencies (task_id, subtask_id);

-- Workflows still pending from the era before plan proposals are stopped;
-- tasks keep their agent as the assigned agent.
UPDATE workflows
SET status = 'stopped',
    reason = 'legacy_plan_replaced',
    ended_at = COALESCE(ended_at, CURRENT_TIMESTAMP),
    updated_at = CURRENT_TIMESTAMP,
    revision = revision + 1
WHERE status = 'pending';
UPDATE tasks SET assigned_agent_id = agent_id WHERE assigned_agent_id = '' AND agent_id <> '';
)sql");
}

// SQLite cannot add a CHECK constraint to an existing table, hence the copy into a new one. The
// last_error column is not carried over.
core::Status Step25(Conn& tx) {
  // Statuses outside the three allowed ones become discarded during the copy: a drafting or failed
  // proposal ends that way, while a ready one stays. The CHECK would reject the row otherwise. The
  // old index allowed one drafting, ready or failed proposal per project, so there is at most one
  // ready row and the narrower unique index can be built.
  return tx.ExecScript(R"sql(
DROP INDEX IF EXISTS idx_plan_proposals_project_active;
DROP INDEX IF EXISTS idx_plan_proposals_conversation;
CREATE TABLE plan_proposals_v25 (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL,
  goal TEXT NOT NULL,
  approved_scope_json TEXT NOT NULL DEFAULT '{}',
  structured_plan_json TEXT NOT NULL DEFAULT '{}',
  document_markdown TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  CHECK (status IN ('ready', 'approved', 'discarded'))
);
INSERT INTO plan_proposals_v25 (id, project_id, conversation_id, revision, status, goal, approved_scope_json,
                                structured_plan_json, document_markdown, created_at, updated_at)
SELECT id, project_id, conversation_id, revision,
       CASE WHEN status IN ('ready', 'approved', 'discarded') THEN status ELSE 'discarded' END,
       goal, approved_scope_json, structured_plan_json, document_markdown, created_at, updated_at
FROM plan_proposals;
DROP TABLE plan_proposals;
ALTER TABLE plan_proposals_v25 RENAME TO plan_proposals;
CREATE UNIQUE INDEX idx_plan_proposals_project_active ON plan_proposals (project_id) WHERE status = 'ready';
CREATE INDEX idx_plan_proposals_conversation ON plan_proposals (conversation_id, updated_at DESC);
)sql");
}

// Subtasks must be rebuilt before tasks: their new kind is computed from the task's old kind
// column, which the second half of the script removes. The inner join is what drops subtasks
// without a task.
core::Status Step26(Conn& tx) {
  // A subtask of kind generic becomes robot_skill when its task has a blank required_role and kind
  // robot, but agent_step when the required_role is developer, because a role that is set outranks
  // the kind. For tasks, a role that is not blank is kept as written, then one of the four listed
  // kinds is used, then the agent id, then generic: kind generic with agent leader gives the role
  // leader. TRIM gets its character list spelled out because by default it removes spaces but not
  // tabs or line breaks.
  return tx.ExecScript(R"sql(
ALTER TABLE plan_proposals ADD COLUMN summary TEXT NOT NULL DEFAULT '';
ALTER TABLE workflows ADD COLUMN approved_scope_json TEXT NOT NULL DEFAULT '{}';

-- Subtasks: typed kinds; subtasks whose task is gone are dropped. A
-- subtask is a robot skill when it says so or when its task needs the
-- robot role (the required role, else the task's old kind).
DROP INDEX IF EXISTS idx_subtasks_task_position;
CREATE TABLE subtasks_v26 (
  id TEXT NOT NULL PRIMARY KEY,
  task_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL,
  goal TEXT NOT NULL,
  spec_json TEXT NOT NULL DEFAULT '{}',
  criteria_json TEXT NOT NULL DEFAULT '[]',
  evidence_json TEXT NOT NULL DEFAULT '[]',
  execution_ref TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  waiting_reason TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL DEFAULT '{}',
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP,
  CHECK (kind IN ('robot_skill', 'agent_step'))
);
INSERT INTO subtasks_v26 (id, task_id, position, kind, goal, spec_json, criteria_json, evidence_json,
                          execution_ref, status, waiting_reason, result_json, revision, created_at, updated_at,
                          ended_at)
SELECT s.id, s.task_id, s.position,
       CASE
         WHEN s.kind IN ('robot', 'robot_skill') THEN 'robot_skill'
         WHEN (CASE WHEN TRIM(t.required_role, )sql" BLANKS R"sql() <> '' THEN TRIM(t.required_role, )sql" BLANKS
                       R"sql()
                    ELSE t.kind END) = 'robot' THEN 'robot_skill'
         ELSE 'agent_step'
       END,
       s.goal, s.spec_json, s.criteria_json, s.evidence_json, s.execution_ref, s.status, s.waiting_reason,
       s.result_json, s.revision, s.created_at, s.updated_at, s.ended_at
FROM subtasks s JOIN tasks t ON t.id = s.task_id;
DROP TABLE subtasks;
ALTER TABLE subtasks_v26 RENAME TO subtasks;
CREATE UNIQUE INDEX idx_subtasks_task_position ON subtasks (task_id, position);

-- Tasks: the required role replaces the old kind and agent columns.
DROP INDEX IF EXISTS idx_tasks_workflow_position;
DROP INDEX IF EXISTS idx_tasks_workflow_status;
CREATE TABLE tasks_v26 (
  id TEXT NOT NULL PRIMARY KEY,
  workflow_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  required_role TEXT NOT NULL,
  required_capabilities_json TEXT NOT NULL DEFAULT '[]',
  resource_requirements_json TEXT NOT NULL DEFAULT '{}',
  assigned_agent_id TEXT NOT NULL DEFAULT '',
  assigned_robot_id TEXT NOT NULL DEFAULT '',
  assignment_revision INTEGER NOT NULL DEFAULT 0,
  goal TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  criteria_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL,
  waiting_reason TEXT NOT NULL DEFAULT '',
  result_summary TEXT NOT NULL DEFAULT '',
  evidence_json TEXT NOT NULL DEFAULT '[]',
  context_id TEXT NOT NULL UNIQUE,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  ended_at TIMESTAMP
);
INSERT INTO tasks_v26 (id, workflow_id, position, required_role, required_capabilities_json,
                       resource_requirements_json, assigned_agent_id, assigned_robot_id, assignment_revision, goal,
                       input_json, criteria_json, status, waiting_reason, result_summary, evidence_json, context_id,
                       revision, created_at, updated_at, ended_at)
SELECT id, workflow_id, position,
       CASE
         WHEN TRIM(required_role, )sql" BLANKS R"sql() <> '' THEN required_role
         WHEN kind IN ('robot', 'developer', 'map', 'monitor') THEN kind
         WHEN TRIM(agent_id, )sql" BLANKS R"sql() <> '' THEN agent_id
         ELSE 'generic'
       END,
       required_capabilities_json, resource_requirements_json,
       CASE WHEN TRIM(assigned_agent_id, )sql" BLANKS R"sql() <> '' THEN assigned_agent_id ELSE agent_id END,
       assigned_robot_id, assignment_revision, goal, input_json, criteria_json, status, waiting_reason,
       result_summary, evidence_json, context_id, revision, created_at, updated_at, ended_at
FROM tasks;
DROP TABLE tasks;
ALTER TABLE tasks_v26 RENAME TO tasks;
CREATE UNIQUE INDEX idx_tasks_workflow_position ON tasks (workflow_id, position);
CREATE INDEX idx_tasks_workflow_status ON tasks (workflow_id, status, position);
)sql");
}

// The key of robot_desired_skills leaves the version out, so a robot wants one version of a skill
// and changing it updates the row. That differs from robot_pilot_skills, where several versions
// can stand side by side. A pilot has at most one credential row, so a new credential replaces the
// old row, including a revoked one.
core::Status Step27(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE TABLE pilot_enrollments (
  id TEXT NOT NULL PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  expires_at TIMESTAMP NOT NULL,
  created_by TEXT NOT NULL,
  pilot_instance_id TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  claimed_at TIMESTAMP
);
CREATE INDEX idx_pilot_enrollments_status_expiry ON pilot_enrollments (status, expires_at);
CREATE TABLE pilot_credentials (
  pilot_instance_id TEXT NOT NULL PRIMARY KEY,
  credential TEXT NOT NULL UNIQUE,
  created_at TIMESTAMP NOT NULL,
  revoked_at TIMESTAMP
);
CREATE TABLE robot_desired_skills (
  robot_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  PRIMARY KEY (robot_id, name)
);
)sql");
}

// Works on message_json and therefore needs the layout of version 11. Rows whose metadata does not
// parse are passed over, but a workflow_started message whose own JSON cannot be parsed fails the
// migration. On a new database there are no messages and nothing changes.
core::Status Step28(Conn& tx) { return NormalizeWorkflowActivityMessages(tx); }

// A robot belongs to at most one task in an open status, across all projects. A paused or stopping
// task still holds its robot; the robot is free once the status leaves the list. If existing rows
// already break this rule, the index cannot be built and the migration fails.
core::Status Step29(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE UNIQUE INDEX idx_tasks_active_robot_reservation ON tasks (assigned_robot_id)
  WHERE assigned_robot_id <> '' AND status IN )sql" OPEN_WORK_STATUSES R"sql(;
)sql");
}

// A workflow gets at most one conversation run that has no task. Unlike the other run indexes this
// one has no status condition, so even a finished or failed run keeps its place and a second
// insert is refused.
core::Status Step30(Conn& tx) {
  return tx.ExecScript(R"sql(
CREATE UNIQUE INDEX idx_run_sessions_workflow_terminal_summary ON run_sessions (workflow_id)
  WHERE workflow_id <> '' AND task_id = '' AND kind = 'conversation';
)sql");
}

// The project's current installation becomes its preferred one before the scene references lose
// theirs. The old project column stays in place, and projects without an installation keep an
// empty preference.
core::Status Step31(Conn& tx) {
  // The new table has the same unique columns as the old, so copying its rows cannot produce a
  // conflict.
  return tx.ExecScript(R"sql(
ALTER TABLE projects ADD COLUMN runtime_profile_id TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN preferred_runtime_installation_id TEXT NOT NULL DEFAULT '';
UPDATE projects SET preferred_runtime_installation_id = runtime_installation_id
WHERE runtime_installation_id <> '';

-- Scene references lose their runtime installation: the project's
-- preference chooses it when a scene starts.
CREATE TABLE project_scene_references_v31 (
  project_scene_id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  catalog_scene_id TEXT NOT NULL,
  scene_version TEXT NOT NULL,
  default_variant_id TEXT NOT NULL DEFAULT '',
  added_at TIMESTAMP NOT NULL,
  UNIQUE (project_id, catalog_scene_id, scene_version)
);
INSERT INTO project_scene_references_v31 (project_scene_id, project_id, catalog_scene_id, scene_version,
                                          default_variant_id, added_at)
SELECT project_scene_id, project_id, catalog_scene_id, scene_version, default_variant_id, added_at
FROM project_scene_references;
DROP TABLE project_scene_references;
ALTER TABLE project_scene_references_v31 RENAME TO project_scene_references;
CREATE INDEX idx_project_scene_references_project ON project_scene_references (project_id, added_at DESC);
)sql");
}

// Shared by versions 32 and 33, hence IF NOT EXISTS: after a normal version 32 the second run
// finds the table and does nothing. The span id is both primary key and foreign key, so a span has
// at most one row here. Removing that row along with its span depends on SQLite's foreign_keys
// setting being on for the connection that deletes.
constexpr const char* kCreateTraceSpanIO = R"sql(
CREATE TABLE IF NOT EXISTS trace_span_io (
  span_id INTEGER NOT NULL PRIMARY KEY REFERENCES trace_spans (id) ON DELETE CASCADE,
  input_text TEXT NOT NULL DEFAULT '',
  output_text TEXT NOT NULL DEFAULT '',
  input_truncated INTEGER NOT NULL DEFAULT 0,
  output_truncated INTEGER NOT NULL DEFAULT 0,
  input_sha256 TEXT NOT NULL DEFAULT '',
  output_sha256 TEXT NOT NULL DEFAULT ''
);
)sql";

// Does not run on a database that recorded version 32 under kLegacyV32Name, because the runner
// compares versions and finds 32 applied. Version 33 creates the table there.
core::Status Step32(Conn& tx) { return tx.ExecScript(kCreateTraceSpanIO); }

// Converges both histories of version 32: the current one (trace_span_io)
// and the earlier build's "reserve_robot_for_conversation_run".
core::Status Step33(Conn& tx) {
  // Does its work on the history with the earlier name; on the current one the table is already
  // there.
  if (auto s = tx.ExecScript(kCreateTraceSpanIO); !s) return s;
  // SQLite has no ADD COLUMN IF NOT EXISTS, and adding a column twice is an error, so the table is
  // inspected first. A failed lookup must end the step, not count as a missing column.
  auto has = HasColumn(tx, "run_sessions", "robot_id");
  if (!has) return core::Fail(has.error());
  if (!*has) {
    if (auto s = tx.ExecScript("ALTER TABLE run_sessions ADD COLUMN robot_id TEXT NOT NULL DEFAULT '';"); !s) {
      return s;
    }
  }
  // One active run per robot: a second run for robot r1 is refused while the first is queued,
  // running, waiting for input or cancelling. Runs without a robot have an empty robot_id and are
  // not covered. IF NOT EXISTS compares the name alone, so an index already present under this
  // name is kept with whatever condition it has.
  return tx.ExecScript(R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_run_sessions_active_robot ON run_sessions (robot_id)
  WHERE robot_id <> '' AND status IN )sql" ACTIVE_RUN_STATUSES R"sql(;
)sql");
}

// The messages of one run, newest last: a task's planning message is looked
// up by its run on every workflow event of the task.
core::Status Step34(Conn& tx) {
  // With run_id fixed, the index can be read backwards to reach the newest message without
  // sorting, and id settles the order of messages with equal times. Version 11 must come first,
  // because its rebuild would drop an index made on the old table.
  return tx.ExecScript("CREATE INDEX idx_chat_messages_run ON chat_messages (run_id, created_at, id);");
}

}  // namespace

// The order of the entries is part of the contract: ApplyUpTo stops at the first version above its
// limit, and Store::Migrate takes the last entry as its target, so an entry out of place could be
// skipped. A new migration goes at the end with the next number.
const std::vector<Migration>& List() {
  // Built once on first use and const afterwards, which matters because ApplyUpTo keeps pointers
  // to the entries while it applies them. Names are compared with the recorded history, so
  // renaming an entry makes databases that applied it fail with ErrSchemaIncompatible.
  static const std::vector<Migration> list = {
      {1, "create_users_tokens", Step01},
      {2, "create_trace_metering", Step02},
      {3, "create_chat_run_sessions", Step03},
      {4, "create_artifacts_interactions_checkpoint", Step04},
      {5, "create_events", Step05},
      {6, "create_settings_keys_audit", Step06},
      {7, "create_work_sessions_blackboard", Step07},
      {8, "add_chat_message_runtime_metadata", Step08},
      {9, "add_artifact_owner", Step09},
      {10, "create_v014_projects", Step10},
      {11, "rebuild_chat_messages_with_kernel_schema", Step11},
      {12, "create_session_agent_models", Step12},
      {13, "create_session_execution_policy", Step13},
      {14, "create_v020_project_studio_state", Step14},
      {15, "drop_obsolete_blackboard", Step15},
      {16, "normalize_replayable_event_sequences", Step16},
      {17, "create_v030_workflow_semantic_map", Step17},
      {18, "complete_v030_context_interaction_map", Step18},
      {19, "add_interaction_routing_idempotency", Step19},
      {20, "allow_interaction_continuation_attempts", Step20},
      {21, "create_v040_project_simulation_resources", Step21},
      {22, "create_v050_robot_execution", Step22},
      {23, "create_v050_robot_runtime", Step23},
      {24, "separate_plan_proposal_and_typed_subtasks", Step24},
      {25, "converge_plan_proposal_states", Step25},
      {26, "converge_workflow_task_subtask_schema", Step26},
      {27, "create_pilot_enrollment_and_desired_skills", Step27},
      {28, "normalize_workflow_conversation_activities", Step28},
      {29, "reserve_active_robot_per_task", Step29},
      {30, "converge_workflow_terminal_summary", Step30},
      {31, "select_runtime_installation_at_scene_start", Step31},
      {32, "create_trace_span_io", Step32},
      {33, "converge_trace_io_and_conversation_robot_reservation", Step33},
      {34, "index_chat_messages_by_run", Step34},
  };
  return list;
}

// A table that does not exist has no columns to list, so the result is false and not an error. The
// comparison is case-sensitive, although SQLite itself ignores case in column names, so the name
// must be written as in the CREATE or ALTER statement.
core::Result<bool> HasColumn(Conn& s, std::string_view table, std::string_view column) {
  bool found = false;
  auto st = s.Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column}, [&](const Row&) {
    found = true;
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return found;
}

}  // namespace talveron::store::migration
