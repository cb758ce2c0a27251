// The Studio snapshot.
#include "internal/store/studio.h"

#include <string>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/robot_bodies.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// The columns and the rest go into the SQL text as they are, so both must come from code such as
// kProjectColumns or ColumnList; values from a caller belong in the ? placeholders. For example,
// "id, name" and "FROM t" give "SELECT id, name FROM t".
std::string SelectColumns(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " ";
  sql += rest;
  return sql;
}

}  // namespace

// Each view is called once per element of its list. An empty std::function would throw on the
// first element, so both views must be set unless their lists are empty.
core::Json ToJson(const StudioSnapshot& snapshot, const ChatSessionView& conversation_view,
                  const InteractionView& interaction_view) {
  core::Json j = core::Json::object();
  j["project"] = ToJson(snapshot.project);
  // Each list is assigned an array before its loop, since with no elements the loop alone would
  // never create the key.
  j["conversations"] = core::Json::array();
  for (const auto& c : snapshot.conversations) j["conversations"].push_back(conversation_view(c));
  j["runs"] = core::Json::array();
  for (const auto& r : snapshot.runs) j["runs"].push_back(ToJson(r));
  j["pending_interactions"] = core::Json::array();
  for (const auto& i : snapshot.pending_interactions) j["pending_interactions"].push_back(interaction_view(i));
  j["robot_executions"] = core::Json::array();
  for (const auto& e : snapshot.robot_executions) j["robot_executions"].push_back(ToJson(e));
  j["memory_revision"] = snapshot.memory_revision;
  j["event_sequence"] = snapshot.event_sequence;
  j["captured_at"] = snapshot.captured_at.FormatRFC3339Nano();
  return j;
}

// ---- snapshot ----

core::Result<StudioSnapshot> Studio::BuildStudioSnapshot(const std::string& owner_id, const std::string& project_id,
                                                         int64_t run_limit) {
  // Declared outside the block so that the filled snapshot outlives the transaction. An early
  // return inside the block leaves without a commit and discards what was gathered so far.
  StudioSnapshot snap;
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(Error::Wrap("开启 Studio Snapshot 事务失败", tx.error()));

    // The owner is part of the condition, so another owner's project and an unknown id both give
    // no row and the same ErrNotFound. A failed query is told apart from a missing row by the two
    // checks that follow.
    auto found = tx->QueryRow(SelectColumns(kProjectColumns, "FROM projects WHERE id = ? AND owner_id = ?"),
                              {project_id, owner_id}, [&](const Row& row) {
                                snap.project = scanProject(row);
                                return core::Ok();
                              });
    if (!found) return Fail(Error::Wrap("读取 Snapshot Project 失败", found.error()));
    if (!*found) return Fail(ErrNotFound);
    // An inactive project can be looked at; an archived one is gone.
    if (snap.project.archived_at) return Fail(ErrProjectArchived);

    // The run limit does not apply here: every open conversation of the project is returned.
    auto st = tx->Query(
        SelectColumns(ColumnList(kChatSessionFields),
                      "FROM chat_sessions WHERE project_id = ? AND archived_at IS NULL ORDER BY updated_at DESC"),
        {project_id}, [&](const Row& row) {
          snap.conversations.push_back(Scan(kChatSessionFields, row));
          return core::Ok();
        });
    if (!st) return Fail(Error::Wrap("读取 Snapshot Conversation 失败", st.error()));

    // Values of 0 and -1 become 100, while 2 and 500 stay as given; there is no upper cap. The
    // limit has to be positive here because SQLite reads a negative LIMIT as no limit.
    int64_t limit = run_limit > 0 ? run_limit : kStudioSnapshotDefaultLimit;

    // The id breaks ties between runs with the same start time, which also settles which of them
    // is cut off at the limit.
    st = tx->Query(SelectColumns(ColumnList(kRunSessionFields),
                                 "FROM run_sessions WHERE project_id = ? ORDER BY started_at DESC, id DESC LIMIT ?"),
                   {project_id, limit}, [&](const Row& row) {
                     snap.runs.push_back(Scan(kRunSessionFields, row));
                     return core::Ok();
                   });
    if (!st) return Fail(Error::Wrap("读取 Snapshot Run 失败", st.error()));

    // A body that does not decode fails the snapshot with its own message;
    // the query's own failures keep theirs.
    bool decode_failed = false;
    // Only the body is read into the result; the project_id and updated_at columns just select and
    // order the rows.
    st = tx->Query("SELECT body FROM robot_executions WHERE project_id = ? ORDER BY updated_at DESC LIMIT ?",
                   {project_id, limit}, [&](const Row& row) -> core::Status {
                     auto exec = bodies::Decode<RobotExecution>(row.Text(0));
                     if (!exec) {
                       // The flag is set before returning because the query hands back a single
                       // error, which does not tell a decode failure from one of its own.
                       decode_failed = true;
                       return Fail(exec.error());
                     }
                     snap.robot_executions.push_back(std::move(*exec));
                     return core::Ok();
                   });
    if (!st) {
      return Fail(Error::Wrap(
          decode_failed ? "解析 Snapshot Robot Execution 失败" : "读取 Snapshot Robot Execution 失败", st.error()));
    }

    st = tx->Query(
        SelectColumns(ColumnList(kInteractionFields),
                      "FROM interactions WHERE project_id = ? AND status = 'pending' ORDER BY created_at ASC"),
        {project_id}, [&](const Row& row) {
          snap.pending_interactions.push_back(Scan(kInteractionFields, row));
          return core::Ok();
        });
    if (!st) return Fail(Error::Wrap("读取 Snapshot Interaction 失败", st.error()));

    // MAX without GROUP BY yields one row even when nothing matches, and COALESCE turns its NULL
    // into 0, so only a query failure needs checking here and in the next query.
    found = tx->QueryRow("SELECT COALESCE(MAX(revision), 0) FROM project_memories WHERE project_id = ?", {project_id},
                         [&](const Row& row) {
                           snap.memory_revision = row.Int(0);
                           return core::Ok();
                         });
    if (!found) return Fail(Error::Wrap("读取 Snapshot Memory 版本失败", found.error()));

    // This read must stay in the same transaction as the lists. A position read later could count
    // an event whose change the lists lack, and a client resuming after it would skip that change.
    found = tx->QueryRow("SELECT COALESCE(MAX(sequence), 0) FROM events WHERE project_id = ?", {project_id},
                         [&](const Row& row) {
                           snap.event_sequence = row.Int(0);
                           return core::Ok();
                         });
    if (!found) return Fail(Error::Wrap("读取 Snapshot 事件位置失败", found.error()));

    if (auto c = tx->Commit(); !c) return Fail(Error::Wrap("提交 Studio Snapshot 事务失败", c.error()));
  }
  // Taken from the store's own clock, so a store opened with a test clock stamps the time of that
  // clock.
  snap.captured_at = store_.clock().Now();
  return snap;
}

}  // namespace talveron::store
