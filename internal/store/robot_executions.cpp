// Robot executions, their events and artifact mappings.
#include "internal/store/robot_executions.h"

#include <algorithm>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/robot_bodies.h"
#include "internal/store/robots.h"
#include "internal/store/store.h"

namespace talveron::store {

// ---- executions ----

namespace {

// The execution's row: the look-up columns copied from the record, and the
// record itself in body.
constexpr std::string_view kInsertExecutionSQL =
    "INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body, "
    "subtask_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Runs the insert, followed by tail (an ON CONFLICT clause or nothing).
core::Status WriteExecution(Conn& s, const RobotExecution& exec, std::string_view tail) {
  // Encoding comes first, so a record that JSON cannot hold fails before the statement runs.
  auto body = bodies::Encode(exec);
  if (!body) return core::Fail(body.error());
  // The arguments follow the column list of kInsertExecutionSQL, where subtask_id comes after
  // body. The tail is appended as it is, so a clause has to begin with a space.
  auto r = s.Exec(std::string(kInsertExecutionSQL) + std::string(tail),
                  {exec.id, exec.project_id, exec.robot_id, exec.request_key, exec.status, exec.revision,
                   exec.updated_at, *body, exec.subtask_id});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace

// Only a clash on id becomes an update. Project, robot and request key are absent from the SET
// list, and look-ups by them go by these columns, while the record returned is the one decoded
// from body.
core::Status RobotExecutions::SaveRobotExecution(const RobotExecution& exec) {
  auto s = store_.db().Acquire();
  return WriteExecution(s, exec,
                        " ON CONFLICT (id) DO UPDATE SET status = excluded.status, revision = excluded.revision, "
                        "updated_at = excluded.updated_at, body = excluded.body, subtask_id = excluded.subtask_id");
}

// The revision check sits in the UPDATE's WHERE clause, so no other write can come between check
// and change. The caller sets the new revision in exec; nothing is incremented here. With revision
// 4 stored, two writers both pass stored_revision 4 and a record at 5: the first changes one row,
// the second finds 5, changes none and gets ErrRevisionConflict.
core::Status RobotExecutions::SaveRobotExecutionAtRevision(const RobotExecution& exec, int64_t stored_revision) {
  auto body = bodies::Encode(exec);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  auto changed = s.Exec(
      "UPDATE robot_executions SET status = ?, revision = ?, updated_at = ?, body = ?, subtask_id = ? "
      "WHERE id = ? AND revision = ?",
      {exec.status, exec.revision, exec.updated_at, *body, exec.subtask_id, exec.id, stored_revision});
  if (!changed) return core::Fail(changed.error());
  if (*changed == 0) return core::Fail(ErrRevisionConflict);
  return core::Ok();
}

// The empty tail leaves a bare INSERT, so an id that is already stored fails instead of being
// replaced.
core::Status InsertRobotExecution(Conn& s, const RobotExecution& exec) { return WriteExecution(s, exec, ""); }

// The execution id is looked up inside the JSON body, as SaveRobotArtifactMapping writes no column
// for it. Saving a mapping again updates its row in place, so it keeps its position in the rowid
// order.
core::Result<std::vector<RobotArtifactMapping>> ReadRobotArtifactMappings(Conn& s, const std::string& execution_id) {
  return bodies::ReadAll<RobotArtifactMapping>(
      s, "SELECT body FROM robot_artifact_mappings WHERE json_extract(body, '$.execution_id') = ? ORDER BY rowid",
      {execution_id});
}

core::Status AttachRobotExecutionArtifacts(Conn& s, RobotExecution& exec) {
  auto mappings = ReadRobotArtifactMappings(s, exec.id);
  if (!mappings) return core::Fail(mappings.error());
  // The mappings table decides what artifact_sync holds, so whatever list came with the decoded
  // body is dropped. artifact_refs is not cleared, only added to.
  exec.artifact_sync.clear();
  for (auto& m : *mappings) {
    // A mapping counts only if it also comes from the pilot instance named in the execution; those
    // of another pilot are left out of both lists.
    if (m.execution_id != exec.id || m.pilot_instance_id != exec.pilot_instance_id) continue;
    if (m.status == kArtifactSynced && !m.server_artifact_id.empty()) {
      std::string ref = std::string(kArtifactRefPrefix) + m.server_artifact_id;
      // The optional is created only when there is a reference to add, so an execution without
      // synced artifacts keeps artifact_refs unset.
      if (!exec.artifact_refs) exec.artifact_refs.emplace();
      auto& refs = *exec.artifact_refs;
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
    }
    // Mappings not yet synced are listed too, so a reader sees their status. The move has to come
    // last because m is read above.
    exec.artifact_sync.push_back(std::move(m));
  }
  return core::Ok();
}

core::Result<RobotExecution> ReadRobotExecution(Conn& s, std::string_view sql, const std::vector<Arg>& args,
                                                bool attach) {
  auto exec = bodies::ReadOne<RobotExecution>(s, sql, args);
  if (!exec) return exec;
  // Without attach the record is returned just as its body holds it, and the second query is
  // saved.
  if (attach) {
    if (auto st = AttachRobotExecutionArtifacts(s, *exec); !st) return core::Fail(st.error());
  }
  return exec;
}

core::Result<std::vector<RobotExecution>> QueryRobotExecutions(Conn& s, std::string_view sql,
                                                               const std::vector<Arg>& args) {
  // All rows are read (and the statement reset) before the per-row queries.
  auto list = bodies::ReadAll<RobotExecution>(s, sql, args);
  if (!list) return list;
  // This costs one more query for each execution, so a list of 100 takes 101. The first failure
  // gives up the whole list.
  for (auto& exec : *list) {
    if (auto st = AttachRobotExecutionArtifacts(s, exec); !st) return core::Fail(st.error());
  }
  return list;
}

core::Result<RobotExecution> ReadRobotExecutionByRequest(Conn& s, const std::string& project_id,
                                                         const std::string& request_key, bool attach) {
  return ReadRobotExecution(s, "SELECT body FROM robot_executions WHERE project_id = ? AND request_key = ?",
                            {project_id, request_key}, attach);
}

core::Result<RobotExecution> RobotExecutions::GetRobotExecution(const std::string& id) {
  auto s = store_.db().Acquire();
  return ReadRobotExecution(s, "SELECT body FROM robot_executions WHERE id = ?", {id}, true);
}

core::Result<RobotExecution> RobotExecutions::GetRobotExecutionByRequest(const std::string& project_id,
                                                                         const std::string& request_key) {
  auto s = store_.db().Acquire();
  return ReadRobotExecutionByRequest(s, project_id, request_key, true);
}

core::Result<RobotExecution> RobotExecutions::GetRobotExecutionBySubTask(const std::string& subtask_id) {
  auto s = store_.db().Acquire();
  // Executions outside a task carry an empty subtask id; they belong to no subtask.
  return ReadRobotExecution(
      s, "SELECT body FROM robot_executions WHERE subtask_id = ? AND subtask_id <> '' ORDER BY updated_at DESC LIMIT 1",
      {subtask_id}, true);
}

core::Result<std::vector<RobotExecution>> RobotExecutions::ListRobotExecutions(const std::string& project_id,
                                                                               const std::string& robot_id, int limit) {
  // A limit out of range falls back to 100 and is not clamped: 0 and 201 both give 100, while 200
  // stays 200.
  if (limit < 1 || limit > 200) limit = 100;
  auto s = store_.db().Acquire();
  // Each id is bound twice, once for the empty test that turns its filter off and once for the
  // comparison.
  return QueryRobotExecutions(s,
                              "SELECT body FROM robot_executions WHERE (? = '' OR project_id = ?) "
                              "AND (? = '' OR robot_id = ?) ORDER BY updated_at DESC LIMIT ?",
                              {project_id, project_id, robot_id, robot_id, limit});
}

// ---- execution events ----

core::Status RobotExecutions::AppendRobotExecutionEvent(const RobotExecutionEvent& event) {
  // The flag telling a new event from a repeated one is dropped, so a repeat counts as success.
  auto stored = JournalRobotExecutionEvent(event);
  if (!stored) return core::Fail(stored.error());
  return core::Ok();
}

core::Result<bool> RobotExecutions::JournalRobotExecutionEvent(const RobotExecutionEvent& event) {
  auto body = bodies::Encode(event);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (?, ?, ?) "
      "ON CONFLICT (execution_id, sequence) DO NOTHING",
      {event.execution_id, event.sequence, *body});
  if (!r) return core::Fail(r.error());
  // The insert changes one row for a new event and none when DO NOTHING applied.
  return *r > 0;
}

core::Result<bool> RobotExecutions::JournalNumberedRobotExecutionEvent(const RobotExecutionEvent& event,
                                                                       const std::vector<std::string>& movable_types) {
  auto body = bodies::Encode(event);
  if (!body) return core::Fail(body.error());
  // The look-up, the move and the insert share this transaction, so no other state of the log
  // shows in between. For example, positions 1 to 3 are taken, 3 by a movable record, and an event
  // numbered 3 arrives: the record moves to 4 and the event is stored at 3.
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());
  auto held = bodies::ReadOne<RobotExecutionEvent>(
      *tx, "SELECT body FROM robot_execution_events WHERE execution_id = ? AND sequence = ?",
      {event.execution_id, event.sequence});
  if (held) {
    // Nothing has been written at this point, so returning without a commit loses nothing.
    if (std::ranges::find(movable_types, held->type) == movable_types.end()) return false;
    int64_t last = 0;
    auto read = tx->QueryRow("SELECT COALESCE(MAX(sequence), 0) FROM robot_execution_events WHERE execution_id = ?",
                             {event.execution_id}, [&](const Row& r) {
                               last = r.Int(0);
                               return core::Ok();
                             });
    if (!read) return core::Fail(read.error());
    RobotExecutionEvent moved = std::move(*held);
    // The sequence is kept both in its column and inside the body, so the record is encoded again
    // and the UPDATE writes both. Changing only the column would make lists return the old number.
    moved.sequence = last + 1;
    auto moved_body = bodies::Encode(moved);
    if (!moved_body) return core::Fail(moved_body.error());
    // This must run before the insert below, because execution and sequence together are unique
    // and the position has to be free first.
    auto updated =
        tx->Exec("UPDATE robot_execution_events SET sequence = ?, body = ? WHERE execution_id = ? AND sequence = ?",
                 {moved.sequence, *moved_body, event.execution_id, event.sequence});
    if (!updated) return core::Fail(updated.error());
  } else if (!held.error().SameIdentity(ErrNotFound)) {
    // Only not_found means the position is free. Any other error, such as a body that does not
    // decode, ends the call before a write.
    return core::Fail(held.error());
  }
  auto inserted = tx->Exec("INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (?, ?, ?)",
                           {event.execution_id, event.sequence, *body});
  if (!inserted) return core::Fail(inserted.error());
  if (auto committed = tx->Commit(); !committed) return core::Fail(committed.error());
  return true;
}

core::Result<std::vector<RobotExecutionEvent>> RobotExecutions::ListRobotExecutionEvents(
    const std::string& execution_id, int64_t after_sequence, int limit) {
  // Out of range means the default, not the nearest bound: 1001 gives 500, not 1000.
  if (limit < 1 || limit > 1000) limit = 500;
  auto s = store_.db().Acquire();
  // The comparison is strict, so a caller can page through the log by passing the last sequence it
  // received as after_sequence.
  return bodies::ReadAll<RobotExecutionEvent>(
      s,
      "SELECT body FROM robot_execution_events WHERE execution_id = ? AND sequence > ? ORDER BY sequence ASC LIMIT ?",
      {execution_id, after_sequence, limit});
}

// The descending order is what makes LIMIT keep the newest events; a caller that needs them in log
// order has to reverse the result.
core::Result<std::vector<RobotExecutionEvent>> RobotExecutions::ListNewestRobotExecutionEvents(
    const std::string& execution_id, int limit) {
  if (limit < 1 || limit > 1000) limit = 1000;
  auto s = store_.db().Acquire();
  return bodies::ReadAll<RobotExecutionEvent>(
      s, "SELECT body FROM robot_execution_events WHERE execution_id = ? ORDER BY sequence DESC LIMIT ?",
      {execution_id, limit});
}

core::Result<int64_t> RobotExecutions::NextRobotExecutionEventSequence(const std::string& execution_id) {
  auto s = store_.db().Acquire();
  int64_t next = 1;
  // MAX over no rows is NULL, which COALESCE turns into 0, so an empty log gives 1. Gaps are not
  // filled: 1, 2, 5 gives 6. Two callers can get the same number, and JournalRobotExecutionEvent
  // then returns false for the one that stores second.
  auto found = s.QueryRow("SELECT COALESCE(MAX(sequence), 0) + 1 FROM robot_execution_events WHERE execution_id = ?",
                          {execution_id}, [&](const Row& r) {
                            next = r.Int(0);
                            return core::Ok();
                          });
  if (!found) return core::Fail(core::Error::Wrap("next robot event sequence", found.error()));
  return next;
}

// ---- artifact mappings ----

core::Status RobotExecutions::SaveRobotArtifactMapping(const RobotArtifactMapping& m) {
  auto body = bodies::Encode(m);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  // The pair of pilot instance and local artifact identifies a row, so a repeated save updates it.
  // The execution id goes only into the body.
  auto r = s.Exec(
      "INSERT INTO robot_artifact_mappings (pilot_instance_id, local_artifact_id, server_artifact_id, status, body) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (pilot_instance_id, local_artifact_id) DO UPDATE SET "
      "server_artifact_id = excluded.server_artifact_id, status = excluded.status, body = excluded.body",
      {m.pilot_instance_id, m.local_artifact_id, m.server_artifact_id, m.status, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotArtifactMapping> RobotExecutions::GetRobotArtifactMapping(const std::string& pilot_instance_id,
                                                                            const std::string& local_artifact_id) {
  auto s = store_.db().Acquire();
  return bodies::ReadOne<RobotArtifactMapping>(
      s, "SELECT body FROM robot_artifact_mappings WHERE pilot_instance_id = ? AND local_artifact_id = ?",
      {pilot_instance_id, local_artifact_id});
}

// Unlike AttachRobotExecutionArtifacts, this returns the mappings of all pilot instances for the
// execution.
core::Result<std::vector<RobotArtifactMapping>> RobotExecutions::ListRobotArtifactMappings(
    const std::string& execution_id) {
  auto s = store_.db().Acquire();
  return ReadRobotArtifactMappings(s, execution_id);
}

// ---- by run ----

core::Result<std::vector<RobotExecution>> RobotExecutions::ListRobotExecutionsByRun(const std::string& run_id) {
  auto s = store_.db().Acquire();
  // The run id is matched inside the JSON body, and there is no limit on the number of rows, each
  // of which also gets its own artifact query.
  return QueryRobotExecutions(
      s, "SELECT body FROM robot_executions WHERE json_extract(body, '$.run_id') = ? ORDER BY updated_at DESC",
      {run_id});
}

}  // namespace talveron::store
