/*
 * Moves pilot records between their structs and SQLite rows. A save encodes the record to JSON
 * first and only then runs one upsert, so a record that cannot be encoded touches no row. A read
 * selects two columns, the row's name and its body, and hands them to DecodeOne or DecodeRows,
 * which both end in Decode. The status lists from records/status.h are built into the SQL, where
 * they guard finished executions and actions against being reopened and filter the lists of open
 * work.
 */
#include "internal/pilot/store/sqlite_store.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "internal/pilot/records/status.h"
#include "internal/pilot/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::pilot::store {

namespace {

// The table definitions, created in this order.
constexpr std::array<std::string_view, 4> kSchema = {
    "CREATE TABLE IF NOT EXISTS pilot_action_journal ("
    "id TEXT PRIMARY KEY, "
    "skill_execution_id TEXT NOT NULL, "
    "action_key TEXT NOT NULL, "
    "body BLOB NOT NULL, "
    "UNIQUE(skill_execution_id, action_key))",
    "CREATE TABLE IF NOT EXISTS pilot_skill_executions ("
    "id TEXT PRIMARY KEY, "
    "status TEXT NOT NULL, "
    "body BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS pilot_agent_requests ("
    "execution_id TEXT NOT NULL, "
    "decision_key TEXT NOT NULL, "
    "body BLOB NOT NULL, "
    "PRIMARY KEY(execution_id, decision_key))",
    "CREATE TABLE IF NOT EXISTS pilot_ability_debug ("
    "id TEXT PRIMARY KEY, "
    "status TEXT NOT NULL, "
    "body BLOB NOT NULL)",
};

// These names only label decode errors. The SQL texts spell the tables out themselves, so a
// renamed table must be changed in both places.
constexpr std::string_view kActionTable = "pilot_action_journal";
constexpr std::string_view kSkillTable = "pilot_skill_executions";
constexpr std::string_view kRequestTable = "pilot_agent_requests";
constexpr std::string_view kDebugTable = "pilot_ability_debug";

// "'a', 'b'": a set of this build's own status constants as an SQL list.
template <size_t N>
std::string SqlList(const std::array<std::string_view, N>& statuses) {
  // Statuses go between the quotes unescaped, which works only while no constant contains a single
  // quote.
  std::string out;
  for (auto status : statuses) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", status);
  return out;
}

// Upsert for one action with the terminal guard in its WHERE. With "succeeded" stored and
// "running" saved, the status is in the list and differs from the new one, so the row stays as it
// is and the statement still succeeds. Saving "succeeded" again passes through the equality and
// replaces the body.
const std::string& SaveActionSql() {
  // The stored status, read from the body (the table has no status column);
  // a body that is not JSON has none and may be replaced.
  static const std::string stored =
      "(CASE WHEN json_valid(pilot_action_journal.body) "
      "THEN json_extract(pilot_action_journal.body, '$.Status') END)";
  // Without coalesce, a body that has no status would give NULL NOT IN (...), which is NULL and
  // not true, and the row could never be replaced. {0} is the status list and {1} the
  // stored-status expression, used twice.
  static const std::string sql = fmt::format(
      "INSERT INTO pilot_action_journal (id, skill_execution_id, action_key, body) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET body = excluded.body "
      "WHERE coalesce({1}, '') NOT IN ({0}) OR {1} = json_extract(excluded.body, '$.Status')",
      SqlList(records::kTerminalActionStatuses), stored);
  return sql;
}

// The same guard as for actions, read from the status column. That column is declared NOT NULL, so
// no coalesce is needed. Status and body are set together, which keeps the column in step with the
// JSON.
const std::string& SaveSkillSql() {
  static const std::string sql = fmt::format(
      "INSERT INTO pilot_skill_executions (id, status, body) VALUES (?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, body = excluded.body "
      "WHERE pilot_skill_executions.status NOT IN ({0}) OR pilot_skill_executions.status = excluded.status",
      SqlList(records::kTerminalSkillStatuses));
  return sql;
}

// Filtering by what is finished means that a status this build does not know is listed as
// recoverable.
const std::string& ListRecoverableSql() {
  static const std::string sql = fmt::format("SELECT id, body FROM pilot_skill_executions WHERE status NOT IN ({})",
                                             SqlList(records::kTerminalSkillStatuses));
  return sql;
}

// Debug runs have their own finished set, separate from the one for skill executions.
const std::string& ListActiveDebugSql() {
  static const std::string sql = fmt::format("SELECT id, body FROM pilot_ability_debug WHERE status NOT IN ({})",
                                             SqlList(records::kFinishedDebugStatuses));
  return sql;
}

// The compact JSON body of a record; a record JSON cannot hold fails.
template <typename T>
core::Result<std::string> Encode(const T& rec) {
  return core::MarshalChecked(ToJson(rec));
}

// The record in a row's body, failing with the table and the row's name.
template <typename T>
core::Result<T> Decode(std::string_view table, std::string_view name, const std::optional<std::string>& body) {
  // Gives texts such as "pilot_skill_executions skill-1: <cause>", so a broken row can be found
  // from the error alone.
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("{} {}", table, name), cause));
  };
  // The schema declares body NOT NULL, but CREATE TABLE IF NOT EXISTS accepts an older table of
  // the same name with other constraints.
  if (!body) return fail(core::Error::New("body is NULL"));
  auto parsed = core::Parse(*body);
  if (!parsed) return fail(parsed.error());
  T rec{};
  // Valid JSON can still have the wrong shape, for example an array where the record needs an
  // object.
  if (auto read = FromJson(*parsed, rec); !read) return fail(read.error());
  return rec;
}

// Rows of (id, body) decoded one by one; the first failure fails the list.
template <typename T>
core::Result<std::vector<T>> DecodeRows(std::string_view table, const std::vector<SqlRow>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // SQLite allows NULL in a TEXT PRIMARY KEY, hence the fallback to an empty name.
    auto rec = Decode<T>(table, row[0].value_or(""), row[1]);
    if (!rec) return core::Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

// The one record of a query for (id, body), or missing when it found none.
template <typename T>
core::Result<T> DecodeOne(std::string_view table, const core::Result<std::vector<SqlRow>>& rows, std::string_view name,
                          const core::Error& missing) {
  // The failed query has to be ruled out before rows is dereferenced, and it must not be reported
  // as a missing record.
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(missing);
  // Callers query by a primary or unique key, so the first row is the only one.
  return Decode<T>(table, name, rows->front()[1]);
}

}  // namespace

// Stops at the first statement that fails. Running it again on the same database is harmless
// because each statement skips a table that exists.
core::Result<std::unique_ptr<SQLiteStore>> SQLiteStore::New(Database& db) {
  for (auto statement : kSchema) {
    if (auto created = db.Exec(statement); !created) {
      return core::Fail(core::Error::Wrap("initialize pilot store", created.error()));
    }
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(db));
}

// ---- action journal ----

core::Result<records::ActionExecution> SQLiteStore::GetAction(std::string_view skill_execution_id,
                                                              std::string_view key) {
  auto rows = db_.Query("SELECT id, body FROM pilot_action_journal WHERE skill_execution_id = ? AND action_key = ?",
                        {std::string(skill_execution_id), std::string(key)});
  // The error should name the action's id and not the pair it was looked up by. When the query
  // failed or found nothing the name stays empty, and DecodeOne returns before using it.
  std::string name = rows && !rows->empty() ? rows->front()[0].value_or("") : "";
  return DecodeOne<records::ActionExecution>(kActionTable, rows, name, ErrJournalRecordNotFound);
}

core::Result<records::ActionExecution> SQLiteStore::GetActionByID(std::string_view id) {
  auto rows = db_.Query("SELECT id, body FROM pilot_action_journal WHERE id = ?", {std::string(id)});
  return DecodeOne<records::ActionExecution>(kActionTable, rows, id, ErrJournalRecordNotFound);
}

core::Result<std::vector<records::ActionExecution>> SQLiteStore::ListActiveActions() {
  // The table has no status column, so every row is decoded and filtered afterwards. One
  // undecodable body therefore fails this list even if its action finished long ago.
  auto rows = db_.Query("SELECT id, body FROM pilot_action_journal");
  if (!rows) return core::Fail(rows.error());
  auto all = DecodeRows<records::ActionExecution>(kActionTable, *rows);
  if (!all) return core::Fail(all.error());
  std::vector<records::ActionExecution> active;
  for (auto& action : *all) {
    if (!records::IsTerminalActionStatus(action.status)) active.push_back(std::move(action));
  }
  return active;
}

core::Status SQLiteStore::SaveAction(const records::ActionExecution& action) {
  auto body = Encode(action);
  if (!body) return core::Fail(body.error());
  // ON CONFLICT covers the id only, so a clash on the (skill_execution_id, action_key) pair comes
  // back as an error from Exec. The count of changed rows is not looked at: a save refused by the
  // terminal guard returns Ok.
  auto saved = db_.Exec(SaveActionSql(), {action.id, action.skill_execution_id, action.key, std::move(*body)});
  if (!saved) return core::Fail(saved.error());
  return core::Ok();
}

// ---- skill executions and agent requests ----

core::Result<records::AgentRequest> SQLiteStore::GetAgentRequest(std::string_view execution_id,
                                                                 std::string_view decision_key) {
  // execution_id is selected only to keep the body in the second column, where DecodeOne looks for
  // it.
  auto rows =
      db_.Query("SELECT execution_id, body FROM pilot_agent_requests WHERE execution_id = ? AND decision_key = ?",
                {std::string(execution_id), std::string(decision_key)});
  return DecodeOne<records::AgentRequest>(kRequestTable, rows, fmt::format("{} {}", execution_id, decision_key),
                                          ErrExecutionNotFound);
}

core::Result<records::SkillExecution> SQLiteStore::GetSkillExecution(std::string_view id) {
  auto rows = db_.Query("SELECT id, body FROM pilot_skill_executions WHERE id = ?", {std::string(id)});
  return DecodeOne<records::SkillExecution>(kSkillTable, rows, id, ErrExecutionNotFound);
}

core::Result<std::vector<records::SkillExecution>> SQLiteStore::ListRecoverableSkillExecutions() {
  // Finished executions are left out in SQL, so a broken body in one of them does not disturb this
  // list.
  auto rows = db_.Query(ListRecoverableSql());
  if (!rows) return core::Fail(rows.error());
  return DecodeRows<records::SkillExecution>(kSkillTable, *rows);
}

core::Status SQLiteStore::SaveAgentRequest(const records::AgentRequest& request) {
  auto body = Encode(request);
  if (!body) return core::Fail(body.error());
  // No guard here: the last save for a pair wins, which is how a request gains its response later.
  auto saved = db_.Exec(
      "INSERT INTO pilot_agent_requests (execution_id, decision_key, body) VALUES (?, ?, ?) "
      "ON CONFLICT(execution_id, decision_key) DO UPDATE SET body = excluded.body",
      {request.execution_id, request.decision_key, std::move(*body)});
  if (!saved) return core::Fail(saved.error());
  return core::Ok();
}

core::Status SQLiteStore::SaveSkillExecution(const records::SkillExecution& execution) {
  auto body = Encode(execution);
  if (!body) return core::Fail(body.error());
  auto saved = db_.Exec(SaveSkillSql(), {execution.id, execution.status, std::move(*body)});
  if (!saved) return core::Fail(saved.error());
  return core::Ok();
}

core::Status SQLiteStore::UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) {
  auto text = core::MarshalChecked(outcome);
  if (!text) return core::Fail(text.error());
  // json(?) makes SQLite embed the outcome as JSON; bound as plain text it would be stored as a
  // quoted string. There is no status condition, so a finished execution can still receive its
  // outcome.
  auto changed = db_.Exec("UPDATE pilot_skill_executions SET body = json_set(body, ?, json(?)) WHERE id = ?",
                          {std::string("$.StopOutcome"), std::move(*text), std::string(id)});
  if (!changed) return core::Fail(changed.error());
  // SQLite counts a matched row even when its new value equals the old one, so zero means that no
  // row has this id.
  if (*changed == 0) return core::Fail(ErrExecutionNotFound);
  return core::Ok();
}

// ---- ability debug runs ----

core::Result<records::AbilityDebugExecution> SQLiteStore::GetAbilityDebug(std::string_view id) {
  auto rows = db_.Query("SELECT id, body FROM pilot_ability_debug WHERE id = ?", {std::string(id)});
  return DecodeOne<records::AbilityDebugExecution>(kDebugTable, rows, id, ErrExecutionNotFound);
}

core::Result<std::vector<records::AbilityDebugExecution>> SQLiteStore::ListActiveAbilityDebug() {
  auto rows = db_.Query(ListActiveDebugSql());
  if (!rows) return core::Fail(rows.error());
  return DecodeRows<records::AbilityDebugExecution>(kDebugTable, *rows);
}

core::Status SQLiteStore::SaveAbilityDebug(const records::AbilityDebugExecution& run) {
  auto body = Encode(run);
  if (!body) return core::Fail(body.error());
  // Unlike executions and actions, a debug run has no terminal guard, so a later save replaces
  // even a finished one.
  auto saved = db_.Exec(
      "INSERT INTO pilot_ability_debug (id, status, body) VALUES (?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, body = excluded.body",
      {run.id, run.status, std::move(*body)});
  if (!saved) return core::Fail(saved.error());
  return core::Ok();
}

}  // namespace talveron::pilot::store
