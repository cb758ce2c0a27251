// Interactions: creation with its ownership checks, reads, the guarded
// status changes and the handled queue.
#include "internal/store/interactions.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// Every interaction selected by "SELECT <columns> FROM interactions <tail>".
core::Result<std::vector<Interaction>> QueryInteractions(Conn& s, std::string_view tail, const std::vector<Arg>& args,
                                                         const std::string* query_msg, const char* iter_msg) {
  std::vector<Interaction> out;
  // tail is pasted into the SQL text as it stands, so callers put values into args behind ? marks.
  // A null query_msg or iter_msg reaches QueryRows as an empty text.
  auto st = QueryRows(
      s, "SELECT " + ColumnList(kInteractionFields) + " FROM interactions " + std::string(tail), args,
      [&](const Row& r) {
        // Scan uses the same field list that built the SELECT columns, so column positions and
        // struct members stay in step when a field is added.
        out.push_back(Scan(kInteractionFields, r));
        return core::Ok();
      },
      query_msg ? std::string_view(*query_msg) : std::string_view(), "", iter_msg ? iter_msg : "");
  if (!st) return core::Fail(st.error());
  return out;
}

// The one interaction selected by tail; ErrNotFound when none, other
// failures as they are.
core::Result<Interaction> QueryOneInteraction(Conn& s, std::string_view tail, const std::vector<Arg>& args) {
  Interaction it;
  // The result has two layers: an error means the query itself failed, while a false value means
  // it ran and matched no row. The lambda fills the record only when there is a row.
  auto found = s.QueryRow("SELECT " + ColumnList(kInteractionFields) + " FROM interactions " + std::string(tail), args,
                          [&](const Row& r) {
                            it = Scan(kInteractionFields, r);
                            return core::Ok();
                          });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return it;
}

// Wraps ErrInvalidState, so callers can test for the refusal with core::Is whichever record did
// not fit; what only names that record in the message.
core::Error Mismatch(const char* what) {
  return core::Error::Wrap(fmt::format("交互 {} 归属不一致", what), ErrInvalidState);
}

// A read that failed for another reason than a missing row is a database
// failure, not a refusal: it keeps its cause.
bool ReadFailed(const core::Error& err) { return !core::Is(err, ErrNotFound); }

// Counterpart of Mismatch for lookups that broke down: it wraps the original cause instead of
// ErrInvalidState, so a database failure is not taken for a wrong reference.
core::Error CheckFailed(const char* what, const core::Error& cause) {
  return core::Error::Wrap(fmt::format("检查交互 {} 失败", what), cause);
}

}  // namespace

// ---- creating ----

core::Status Interactions::CreateInteraction(const Interaction& in) {
  // Works on a copy because project_id may be filled in below; the later checks and the insert
  // must all see the resolved value.
  Interaction it = in;

  // 1. The conversation. A question outside any conversation and project
  // is a system record of the system Default Project.
  std::optional<ChatSession> conversation;
  auto found = Conversations(store_).GetChatSession(it.session_id);
  if (!found) {
    // Only a conversation that is truly absent, with no project named, may go on. A missing
    // conversation with a named project is refused, and so is any other read failure, in both
    // cases with the cause kept.
    if (!core::Is(found.error(), ErrNotFound) || !it.project_id.empty()) {
      return core::Fail(core::Error::Wrap("交互 Conversation 不存在", found.error()));
    }
    it.project_id = std::string(kSystemDefaultProjectID);
  } else {
    // From here on a set conversation means the row exists; steps 2, 3 and 6 depend on that.
    conversation = std::move(*found);
    // An empty project is inherited from the conversation, but a named one must agree with it. A
    // record naming project "p2" for a conversation in "p1" is refused with ErrInvalidState.
    if (it.project_id.empty()) {
      it.project_id = conversation->project_id;
    } else if (it.project_id != conversation->project_id) {
      return core::Fail(ErrInvalidState);
    }
  }

  if (conversation) {
    // 2. A user's conversation takes questions only in the active project.
    if (!conversation->user_id.empty()) {
      auto project = Projects(store_).GetProject(it.project_id);
      // Has to come before the next test, which treats every absent project as inactive and would
      // otherwise hide a database failure behind ErrProjectInactive.
      if (!project && ReadFailed(project.error())) return core::Fail(CheckFailed("Project", project.error()));
      if (!project || project->archived_at || !project->is_active) return core::Fail(ErrProjectInactive);
    }
    // 3. The asking run.
    if (!it.run_id.empty()) {
      auto run = Runs(store_).GetRunSession(it.run_id);
      if (!run && ReadFailed(run.error())) return core::Fail(CheckFailed("Run", run.error()));
      // Project and conversation must always agree with the run. Workflow and task are compared
      // only when the record names them, so a question from a run in workflow "w1" may leave
      // workflow_id empty, but may not name "w2".
      if (!run || run->project_id != it.project_id || run->conversation_id != it.session_id ||
          (!it.workflow_id.empty() && run->workflow_id != it.workflow_id) ||
          (!it.task_id.empty() && run->task_id != it.task_id)) {
        return core::Fail(Mismatch("Run"));
      }
    }
  }

  // 4. The workflow, and its revision when the question is about it.
  if (!it.workflow_id.empty()) {
    auto workflow = Workflows(store_).GetWorkflow(it.workflow_id);
    if (!workflow && ReadFailed(workflow.error())) return core::Fail(CheckFailed("Workflow", workflow.error()));
    if (!workflow || workflow->project_id != it.project_id || workflow->conversation_id != it.session_id) {
      return core::Fail(Mismatch("Workflow"));
    }
    // With a task named, source_revision refers to the task and is checked in step 5 instead.
    // Otherwise a question asked at revision 3 of a workflow now at 4 is refused, while 0 means no
    // revision was given and passes.
    if (it.task_id.empty() && it.source_revision > 0 && it.source_revision != workflow->revision) {
      return core::Fail(ErrRevisionConflict);
    }
  }

  // 5. The task, which must belong to the named workflow.
  if (!it.task_id.empty()) {
    auto task = Workflows(store_).GetTask(it.task_id);
    if (!task && ReadFailed(task.error())) return core::Fail(CheckFailed("Task", task.error()));
    // A task without a named workflow is a mismatch even if the task exists, because its place in
    // the workflow could not be compared.
    if (!task || it.workflow_id.empty() || task->workflow_id != it.workflow_id) {
      return core::Fail(Mismatch("Task"));
    }
    if (it.source_revision > 0 && it.source_revision != task->revision) return core::Fail(ErrRevisionConflict);
  }

  // 6. A question about the conversation itself.
  if (it.workflow_id.empty() && it.task_id.empty() && it.source_revision > 0 &&
      (!conversation || it.source_revision != conversation->revision)) {
    // Reached only when neither workflow nor task is named, so the revision can only mean the
    // conversation's. Without a conversation there is nothing to compare with, and any positive
    // revision is refused.
    return core::Fail(ErrRevisionConflict);
  }

  // 7. The map generation the question was asked against.
  if (!it.map_id.empty()) {
    // Looks the map up under the resolved project, which is why this step must follow step 1.
    auto map = SemanticMaps(store_).GetSemanticMap(it.project_id, it.map_id);
    if (!map) {
      // An unknown slot or a project without that map is a mismatch.
      if (ReadFailed(map.error()) && !core::Is(map.error(), ErrInvalidState)) {
        return core::Fail(CheckFailed("Map", map.error()));
      }
      return core::Fail(Mismatch("Map"));
    }
    // Unlike source_revision, 0 is no exemption here: a record with a map_id and map_generation 0
    // is refused as stale when the map stands at generation 2.
    if (map->generation != it.map_generation) return core::Fail(ErrStaleMapGeneration);
  }

  // 8. Insert.
  auto s = store_.db().Acquire();
  // Built on the first call and reused; only the arguments differ per record. Revision is 1
  // whatever the caller's record holds, and the closing and handling fields are left to the later
  // updates. Status is inserted as given, so it must be "pending" or none of the guarded status
  // changes will match the row.
  static const auto insert = Insert(kInteractionFields, "interactions")
                                 .Set("revision", 1)
                                 .Skip("answered_at")
                                 .Skip("expired_at")
                                 .Skip("cancelled_at")
                                 .Skip("handled_at")
                                 .Skip("handling_error");
  auto r = s.Exec(insert.Sql(), insert.Args(it));
  if (!r) return core::Fail(core::Error::Wrap("创建交互 " + core::Quote(it.id) + " 失败", r.error()));
  return core::Ok();
}

// ---- reading ----

core::Result<Interaction> Interactions::GetInteraction(const std::string& id) {
  auto s = store_.db().Acquire();
  auto it = QueryOneInteraction(s, "WHERE id = ?", {id});
  // ErrNotFound is passed on without a message, as an ordinary outcome; only real query failures
  // get the wrapped text.
  if (!it && !core::Is(it.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询交互 " + core::Quote(id) + " 失败", it.error()));
  }
  return it;
}

core::Result<Interaction> Interactions::GetPendingInteractionByRunID(const std::string& run_id) {
  auto s = store_.db().Acquire();
  // A run may have several pending questions; the descending order with LIMIT 1 picks the latest
  // created.
  auto it =
      QueryOneInteraction(s, "WHERE run_id = ? AND status = 'pending' ORDER BY created_at DESC LIMIT 1", {run_id});
  if (!it && !core::Is(it.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询 Run " + core::Quote(run_id) + " 的待回答交互失败", it.error()));
  }
  return it;
}

core::Result<std::vector<Interaction>> Interactions::ListPendingInteractions(const std::string& conversation_id) {
  const std::string query_msg = "查询会话 " + core::Quote(conversation_id) + " 的待应答交互失败";
  auto s = store_.db().Acquire();
  return QueryInteractions(s, "WHERE session_id = ? AND status = 'pending' ORDER BY created_at ASC", {conversation_id},
                           &query_msg, "遍历交互列表失败");
}

core::Result<InteractionPage> Interactions::ListInteractions(const InteractionFilter& filter, int limit, int offset) {
  // conditions and args grow together, so the n-th ? always belongs to the n-th argument. A filter
  // with project "p1" and status "pending" gives " WHERE project_id = ? AND status = ?" with those
  // two values in that order.
  std::vector<std::string> conditions;
  std::vector<Arg> args;
  if (!filter.owner_id.empty()) {
    // Interactions carry no owner of their own, so ownership is resolved through the projects
    // table.
    conditions.emplace_back("project_id IN (SELECT id FROM projects WHERE owner_id = ?)");
    args.emplace_back(filter.owner_id);
  }
  if (!filter.project_id.empty()) {
    conditions.emplace_back("project_id = ?");
    args.emplace_back(filter.project_id);
  }
  if (!filter.session_id.empty()) {
    conditions.emplace_back("session_id = ?");
    args.emplace_back(filter.session_id);
  }
  if (!filter.status.empty()) {
    conditions.emplace_back("status = ?");
    args.emplace_back(filter.status);
  }
  // Stays empty when no filter field is set, and both queries then cover the whole table. The
  // leading space matters because the count query appends it directly to the table name.
  std::string where;
  for (size_t i = 0; i < conditions.size(); ++i) {
    where += i == 0 ? " WHERE " : " AND ";
    where += conditions[i];
  }

  InteractionPage page;
  auto s = store_.db().Acquire();
  auto counted = s.QueryRow("SELECT COUNT(*) FROM interactions" + where, args, [&](const Row& r) {
    page.total = r.Int(0);
    return core::Ok();
  });
  if (!counted) return core::Fail(core::Error::Wrap("统计交互记录失败", counted.error()));

  // The count takes args alone, so the two paging values go into a copy. They come last because
  // LIMIT and OFFSET follow the conditions: limit 20 with offset 40 returns matches 41 to 60.
  std::vector<Arg> page_args = args;
  page_args.emplace_back(limit);
  page_args.emplace_back(offset);
  const std::string query_msg = "查询交互记录失败";
  // The id breaks ties between equal creation times; without it such rows could change places
  // between two calls and show up on two pages or on none.
  auto list = QueryInteractions(s, where + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", page_args, &query_msg,
                                "遍历交互记录失败");
  if (!list) return core::Fail(list.error());
  page.interactions = std::move(*list);
  return page;
}

// ---- status changes ----

core::Status Interactions::AnswerInteractionAtRevision(const std::string& id, const std::string& reply,
                                                       int64_t source_revision, core::Time answered_at) {
  auto s = store_.db().Acquire();
  // Test and change are one statement, so of two competing answers only the first finds the row
  // pending. source_revision is compared with the value stored at creation, not with the current
  // revision of the task or workflow.
  auto r = s.Exec(
      "UPDATE interactions SET status = 'answered', reply = ?, answered_at = ?, revision = revision + 1 "
      "WHERE id = ? AND status = 'pending' AND source_revision = ?",
      {reply, answered_at, id, source_revision});
  if (!r) return core::Fail(core::Error::Wrap("应答交互失败", r.error()));
  // No row changed covers an unknown id, an interaction already closed and a different
  // source_revision alike; the caller cannot tell them apart from this error.
  if (*r == 0) return core::Fail(ErrNotPending);
  return core::Ok();
}

core::Status Interactions::AnswerInteraction(const std::string& id, const std::string& reply, core::Time answered_at) {
  // Here 0 is a value to match, not a wildcard: an interaction created with source_revision 3 is
  // not answered this way and yields ErrNotPending.
  return AnswerInteractionAtRevision(id, reply, 0, answered_at);
}

core::Status Interactions::finalizeInteraction(const std::string& id, const std::string& status,
                                               const std::string& reply, std::optional<core::Time> answered_at,
                                               std::optional<core::Time> expired_at) {
  auto s = store_.db().Acquire();
  // Reply and both times are overwritten in every case, including with an empty reply or an unset
  // time, so each caller must pass the complete closing state.
  auto r = s.Exec(
      "UPDATE interactions SET status = ?, reply = ?, answered_at = ?, expired_at = ?, revision = revision + 1 "
      "WHERE id = ? AND status = 'pending'",
      {status, reply, answered_at, expired_at, id});
  if (!r) {
    return core::Fail(core::Error::Wrap(fmt::format("终结交互 {}（→{}）失败", core::Quote(id), status), r.error()));
  }
  if (*r == 0) return core::Fail(ErrNotPending);
  return core::Ok();
}

core::Status Interactions::ExpireInteraction(const std::string& id, core::Time expired_at) {
  return finalizeInteraction(id, std::string(kInteractionExpired), "", std::nullopt, expired_at);
}

core::Status Interactions::CancelInteraction(const std::string& id, core::Time cancelled_at) {
  // The cancellation time is also passed as expired_at. When the interaction is no longer pending,
  // the error returns here and cancelled_at is not touched.
  if (auto st = finalizeInteraction(id, std::string(kInteractionCancelled), "", std::nullopt, cancelled_at); !st) {
    return st;
  }
  auto s = store_.db().Acquire();
  // Needs no status guard, since it is reached only after this call moved the row to "cancelled".
  // Revision is left alone, so one cancellation raises it by 1, not 2.
  auto r = s.Exec("UPDATE interactions SET cancelled_at = ? WHERE id = ?", {cancelled_at, id});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<int64_t> Interactions::CancelPendingInteractions(const std::string& conversation_id,
                                                              core::Time cancelled_at) {
  auto s = store_.db().Acquire();
  // The pending guard leaves answered and expired questions of the conversation as they are. Each
  // row changed has its own revision raised by 1.
  auto r = s.Exec(
      "UPDATE interactions SET status = 'cancelled', expired_at = ?, revision = revision + 1 "
      "WHERE session_id = ? AND status = 'pending'",
      {cancelled_at, conversation_id});
  if (!r) {
    return core::Fail(core::Error::Wrap("取消会话 " + core::Quote(conversation_id) + " 的待应答交互失败", r.error()));
  }
  // Zero is a success here, unlike in the changes to a single interaction: a conversation with
  // nothing pending simply returns 0.
  return *r;
}

// ---- the handled queue ----

core::Status Interactions::MarkInteractionHandled(const std::string& id, core::Time handled_at,
                                                  const std::string& handling_error) {
  auto s = store_.db().Acquire();
  // Requiring handled_at to be NULL lets only the first call succeed; a repeat changes no row and
  // gets ErrInvalidState. Pending and expired interactions are refused the same way.
  // handling_error replaces whatever an earlier failed attempt recorded, and revision does not
  // move because the status stays.
  auto r = s.Exec(
      "UPDATE interactions SET handled_at = ?, handling_error = ? "
      "WHERE id = ? AND status IN ('answered', 'cancelled') AND handled_at IS NULL",
      {handled_at, handling_error, id});
  if (!r) return core::Fail(r.error());
  if (*r == 0) return core::Fail(ErrInvalidState);
  return core::Ok();
}

core::Status Interactions::RecordInteractionHandlingError(const std::string& id, const std::string& handling_error) {
  auto s = store_.db().Acquire();
  // Leaves handled_at NULL, which is what keeps the interaction in the queue for another attempt.
  // A later error overwrites the earlier one, and once the interaction is handled nothing more can
  // be recorded.
  auto r = s.Exec(
      "UPDATE interactions SET handling_error = ? "
      "WHERE id = ? AND status IN ('answered', 'cancelled') AND handled_at IS NULL",
      {handling_error, id});
  if (!r) return core::Fail(r.error());
  if (*r == 0) return core::Fail(ErrInvalidState);
  return core::Ok();
}

core::Result<std::vector<Interaction>> Interactions::ListUnhandledAnsweredInteractions() {
  auto s = store_.db().Acquire();
  // The sort key is whichever closing time is set: one answered at 10:00 comes before one
  // cancelled at 10:05. Rows closed by CancelPendingInteractions have neither time, so their key
  // is NULL. The filter must stay the same as in the two updates above, or the queue would list
  // entries that cannot be marked handled.
  return QueryInteractions(s,
                           "WHERE status IN ('answered', 'cancelled') AND handled_at IS NULL "
                           "ORDER BY COALESCE(answered_at, cancelled_at) ASC, id ASC",
                           {}, nullptr, nullptr);
}

}  // namespace talveron::store
