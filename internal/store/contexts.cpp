// Context summaries, project memory and the messages of task contexts.
#include "internal/store/contexts.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// The summary of the context; ErrNotFound when none, other failures as
// they are.
core::Result<ContextSummary> QuerySummary(Conn& s, const std::string& context_id) {
  ContextSummary c;
  // The column list and the scan below use the same field table, so the selected order and the
  // read order cannot drift apart. Being static, the text is built once.
  static const std::string sql =
      "SELECT " + ColumnList(kContextSummaryFields) + " FROM context_summaries WHERE context_id = ?";
  auto found = s.QueryRow(sql, {context_id}, [&](const Row& r) {
    c = Scan(kContextSummaryFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  // No row is an error of its own rather than an empty summary, which lets callers tell "never
  // summarised" from a failed query.
  if (!*found) return core::Fail(ErrNotFound);
  return c;
}

// A message record in its parsed form (a raw value is parsed); it must be a
// JSON object.
core::Result<core::Json> MessageObject(const core::Json& record) {
  // Works on a copy, as a raw value is replaced by its parsed form while the caller's record stays
  // as it was.
  core::Json value = record;
  if (core::IsRawJSON(value)) {
    auto parsed = core::Parse(core::RawText(value));
    if (!parsed) return core::Fail(parsed.error());
    value = std::move(*parsed);
  }
  // Valid JSON is not enough: an array such as [1] or a bare string is refused here.
  if (!value.is_object()) return core::Fail(core::Error::New("消息记录不是 JSON 对象"));
  return value;
}

// The stored artifact reference list; a stored null (or nothing) is empty.
core::Result<std::vector<std::string>> ParseArtifactRefs(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty() || text == "null") return std::vector<std::string>{};
  auto refs = core::Parse(text);
  if (!refs) return core::Fail(refs.error());
  if (refs->is_null()) return std::vector<std::string>{};
  // An empty array passes and gives an empty list, while ["a", 1] is refused as a whole instead of
  // losing its second entry.
  if (!refs->is_array() ||
      !std::all_of(refs->begin(), refs->end(), [](const core::Json& v) { return v.is_string(); })) {
    return core::Fail(core::Error::New("ArtifactRef 不是字符串数组"));
  }
  return refs->get<std::vector<std::string>>();
}

}  // namespace

// ---- JSON forms ----

core::Json ToJson(const ContextSummary& summary) { return kContextSummaryFields.ToJson(summary); }

core::Json ToJson(const ProjectMemory& memory) { return kProjectMemoryFields.ToJson(memory); }

core::Json ToJson(const ContextMessage& message) { return kContextMessageFields.ToJson(message); }

// ---- context summaries ----

core::Result<ContextSummary> Contexts::GetContextSummary(const std::string& context_id) {
  auto s = store_.db().Acquire();
  auto c = QuerySummary(s, context_id);
  // ErrNotFound goes back as it is, so callers can test for it; other failures gain a text saying
  // which read failed.
  if (!c && !core::Is(c.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询 Context 摘要失败", c.error()));
  }
  return c;
}

core::Result<ContextSummary> Contexts::GetContextSummaryBySession(const std::string& conversation_id) {
  auto s = store_.db().Acquire();
  // SaveContextSummary builds the same id when it is given no context id, so a summary saved that
  // way for a conversation is found here.
  auto c = QuerySummary(s, std::string(kLeaderContextPrefix) + conversation_id);
  if (!c && !core::Is(c.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询 Conversation 摘要失败", c.error()));
  }
  return c;
}

// Fills in and checks the links of the summary, writes it, and returns the stored row. An
// expected_revision of 0 means a first save and inserts; any other value updates the row that
// still has that revision. The checks run before the write and apart from it, so a concurrent save
// shows up as ErrRevisionConflict from the write itself.
core::Result<ContextSummary> Contexts::SaveContextSummary(const ContextSummary& in, int64_t expected_revision) {
  ContextSummary summary = in;

  // 1-3. The conversation, the project and the context.
  auto conversation = Conversations(store_).GetChatSession(summary.conversation_id);
  if (!conversation) return core::Fail(conversation.error());
  if (summary.project_id.empty()) {
    // The conversation decides the project: an empty id is taken from it, and a different one is
    // refused rather than corrected.
    summary.project_id = conversation->project_id;
  } else if (summary.project_id != conversation->project_id) {
    return core::Fail(ErrInvalidState);
  }
  // Must come before the task check and the boundary check, since both compare against the context
  // id.
  if (summary.context_id.empty()) summary.context_id = std::string(kLeaderContextPrefix) + conversation->id;

  // 4. A task summary belongs to the task's own context.
  if (!summary.task_id.empty()) {
    auto task = Workflows(store_).GetTask(summary.task_id);
    // A failed read is a database failure, not a mismatch: keep its cause.
    if (!task && !core::Is(task.error(), ErrNotFound)) {
      return core::Fail(core::Error::Wrap("检查摘要 Task 失败", task.error()));
    }
    // A missing task and a task with another context get the same answer. The test for a missing
    // task comes first, as there is no context to compare without one.
    if (!task || task->context_id != summary.context_id) return core::Fail(ErrInvalidState);
  }

  // 5. The boundary message belongs to the summarised history.
  if (!summary.covered_through_message_id.empty()) {
    // The boundary lives in one of two tables: the messages of a task context in context_messages,
    // those of the conversation in chat_messages. Looking in the wrong one would refuse a valid
    // boundary.
    core::Result<bool> exists = false;
    if (!summary.task_id.empty()) {
      exists = ContextMessageExists(summary.context_id, summary.covered_through_message_id);
    } else {
      auto s = store_.db().Acquire();
      exists = s.QueryRow("SELECT 1 FROM chat_messages WHERE id = ? AND session_id = ?",
                          {summary.covered_through_message_id, summary.conversation_id},
                          [](const Row&) { return core::Ok(); });
    }
    if (!exists) return core::Fail(core::Error::Wrap("检查摘要边界失败", exists.error()));
    // Wraps ErrInvalidState, so callers can match the kind and still see that the boundary was the
    // cause.
    if (!*exists) return core::Fail(core::Error::Wrap("摘要边界消息不存在", ErrInvalidState));
  }

  // 6-8. Write.
  const core::Time now = store_.clock().Now();
  {
    // The connection is held only inside this block; the read-back after it acquires its own.
    auto s = store_.db().Acquire();
    if (expected_revision == 0) {
      // The stored revision starts at 1 whatever the caller's copy says, so the next save has to
      // pass 1.
      const auto insert = Insert(kContextSummaryFields, "context_summaries").Set("revision", 1).Set("updated_at", now);
      auto r = s.Exec(insert.Sql(), insert.Args(summary));
      // A summary that exists already is a conflict; any other failure
      // (a locked or failing database) is reported with its cause.
      if (!r) {
        return core::Fail(core::Error::Wrap("首次保存 Context 摘要失败",
                                            IsConstraintError(r.error()) ? ErrRevisionConflict : r.error()));
      }
    } else {
      // Project and conversation are part of the match, so a summary cannot be moved to another
      // conversation by an update. The task id is not rewritten. With a stored revision of 3, a
      // caller passing 3 leaves 4 behind, and a second caller still passing 3 matches nothing.
      auto r = s.Exec(
          "UPDATE context_summaries SET summary = ?, covered_through_message_id = ?, revision = revision + 1, "
          "updated_at = ? WHERE context_id = ? AND project_id = ? AND session_id = ? AND revision = ?",
          {summary.summary, summary.covered_through_message_id, now, summary.context_id, summary.project_id,
           summary.conversation_id, expected_revision});
      if (!r) return core::Fail(core::Error::Wrap("更新 Context 摘要失败", r.error()));
      // No changed row can mean a stale revision, a missing summary or another project or
      // conversation; the caller gets one conflict for all of them.
      if (*r == 0) return core::Fail(ErrRevisionConflict);
    }
  }

  // 9. Read back.
  return GetContextSummary(summary.context_id);
}

// ---- chat history after a summary ----

core::Result<std::vector<ChatMessage>> Contexts::ListChatMessagesAfter(const std::string& conversation_id,
                                                                       const std::string& after_message_id,
                                                                       int64_t limit) {
  // The id is both the cursor and the order, so passing the last id received continues without
  // gaps or repeats in the listed rows. The message with the given id is itself left out.
  std::string tail = "WHERE m.session_id = ? AND m.id > ? ORDER BY m.id";
  std::vector<Arg> args = {conversation_id, after_message_id};
  // Zero or a negative limit means no limit. The placeholder and its argument are added together,
  // as their numbers must agree.
  if (limit > 0) {
    tail += " LIMIT ?";
    args.emplace_back(limit);
  }
  auto s = store_.db().Acquire();
  return ListChatMessagesQuery(s, tail, args);
}

core::Result<std::string> Contexts::LatestChatMessageID(const std::string& conversation_id) {
  // Stays empty when the conversation has no messages; that is a normal result, not ErrNotFound.
  std::string id;
  auto s = store_.db().Acquire();
  // Latest means the highest id, the same order that ListChatMessagesAfter follows, so the result
  // can serve as its cursor.
  auto found = s.QueryRow("SELECT id FROM chat_messages WHERE session_id = ? ORDER BY id DESC LIMIT 1",
                          {conversation_id}, [&](const Row& r) {
                            id = r.Text(0);
                            return core::Ok();
                          });
  if (!found) return core::Fail(core::Error::Wrap("查询最后一条消息失败", found.error()));
  return id;
}

// ---- project memory ----

core::Result<ProjectMemory> Contexts::GetProjectMemory(const std::string& project_id) {
  // Separates two kinds of nothing: a missing project is an error, while a project without a
  // stored memory gets the default record below.
  auto project = Projects(store_).GetProject(project_id);
  if (!project) return core::Fail(project.error());

  // The callback replaces this record only if a row exists, so the project id is set beforehand
  // for the case without one.
  ProjectMemory memory;
  memory.project_id = project_id;
  auto s = store_.db().Acquire();
  static const std::string sql =
      "SELECT " + ColumnList(kProjectMemoryFields) + " FROM project_memories WHERE project_id = ?";
  auto found = s.QueryRow(sql, {project_id}, [&](const Row& r) {
    memory = Scan(kProjectMemoryFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("读取 Project Memory 失败", found.error()));
  return memory;
}

core::Result<ProjectMemory> Contexts::SaveProjectMemory(const std::string& owner_id, const std::string& project_id,
                                                        const std::string& content, int64_t expected_revision) {
  // 1-2. Only the owner's active, non-archived project; another owner's
  // project looks the same as a missing one.
  auto project = Projects(store_).GetProject(project_id);
  // A project that cannot be read for another reason than a missing row
  // is a database failure (with its cause), not a missing project.
  if (!project && !core::Is(project.error(), ErrNotFound)) return core::Fail(project.error());
  // Ownership is tested before the project's state, so a stranger never learns that a project is
  // archived or inactive. For the owner, archived is reported ahead of inactive.
  if (!project || project->owner_id != owner_id) return core::Fail(ErrNotFound);
  if (project->archived_at) return core::Fail(ErrProjectArchived);
  if (!project->is_active) return core::Fail(ErrProjectInactive);

  // 3-5. Write.
  const core::Time now = store_.clock().Now();
  {
    auto s = store_.db().Acquire();
    if (expected_revision == 0) {
      // Can be static because its only fixed value is the revision 1. The time changes from call
      // to call and therefore travels in the row, unlike in the summary insert, which is rebuilt
      // each time.
      static const auto insert = Insert(kProjectMemoryFields, "project_memories").Set("revision", 1);
      // The 0 in the record is not what gets stored; the insert puts revision 1 in its place.
      auto r = s.Exec(insert.Sql(), insert.Args(ProjectMemory{project_id, content, 0, now}));
      // A memory that exists already is a conflict; any other failure is
      // reported with its cause.
      if (!r) {
        if (IsConstraintError(r.error())) return core::Fail(ErrRevisionConflict);
        return core::Fail(core::Error::Wrap("保存 Project Memory 失败", r.error()));
      }
    } else {
      // The content is replaced as a whole, not appended to, and only while the row still has the
      // revision the caller read.
      auto r = s.Exec(
          "UPDATE project_memories SET content = ?, revision = revision + 1, updated_at = ? "
          "WHERE project_id = ? AND revision = ?",
          {content, now, project_id, expected_revision});
      if (!r) return core::Fail(core::Error::Wrap("保存 Project Memory 失败", r.error()));
      if (*r == 0) return core::Fail(ErrRevisionConflict);
    }
  }

  // 6. Read back.
  return GetProjectMemory(project_id);
}

// ---- context messages ----

core::Status Contexts::AppendContextMessage(const ContextMessage& in) {
  // 1. Required parts.
  if (!in.message || in.message->is_null() || in.context_id.empty() || in.task_id.empty()) {
    return core::Fail(ErrInvalidState);
  }

  // 2-3. The message belongs to the task's context, workflow, project and
  // conversation.
  auto task = Workflows(store_).GetTask(in.task_id);
  if (!task) return core::Fail(task.error());
  // The task leads to its workflow, and the workflow supplies the project and conversation that
  // the message must name.
  auto workflow = Workflows(store_).GetWorkflow(task->workflow_id);
  if (!workflow) return core::Fail(workflow.error());
  if (task->context_id != in.context_id || workflow->project_id != in.project_id ||
      workflow->conversation_id != in.conversation_id) {
    // One differing id is enough to refuse the message, so a row cannot be filed under a context
    // while pointing at another conversation.
    return core::Fail(ErrInvalidState);
  }

  // 4. Serialise.
  auto record = MessageObject(*in.message);
  if (!record) return core::Fail(record.error());
  // The defaults are filled into a copy; the caller does not get to see a generated id or time, as
  // only a status is returned.
  ContextMessage row = in;
  row.message = std::move(*record);

  // 5. Defaults.
  if (row.id.empty()) row.id = NewChatMessageID();
  if (row.metadata.empty()) row.metadata = "{}";
  if (row.created_at.IsZero()) row.created_at = store_.clock().Now();

  // 6. Insert.
  static const auto insert = Insert(kContextMessageFields, "context_messages");
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(row));
  if (!r) return core::Fail(core::Error::Wrap("写入 Task Context 消息失败", r.error()));
  return core::Ok();
}

core::Result<std::vector<ContextMessage>> Contexts::ListContextMessagesAfter(const std::string& context_id,
                                                                             const std::string& after_message_id,
                                                                             int64_t limit) {
  // Keeps the text of the two JSON columns beside the scanned message, so that parsing can wait
  // until the query is finished.
  struct RawRow {
    ContextMessage msg;
    std::string message_json;
    std::string artifact_refs;
  };
  // The positions are looked up by name in the field table, so they stay right if its columns are
  // reordered.
  static const int kMessageColumn = ColumnIndex(kContextMessageFields, "message_json");
  static const int kArtifactRefsColumn = ColumnIndex(kContextMessageFields, "artifact_refs");
  static const std::string select = "SELECT " + ColumnList(kContextMessageFields) +
                                    " FROM context_messages WHERE context_id = ? AND id > ? ORDER BY id";
  // A copy, because the static text is shared by all calls and must not gain one call's LIMIT.
  std::string sql = select;
  std::vector<Arg> args = {context_id, after_message_id};
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  std::vector<RawRow> rows;
  {
    // Rows are only collected while the connection is held; the parsing below happens after this
    // block has released it.
    auto s = store_.db().Acquire();
    auto st = s.Query(sql, args, [&](const Row& r) {
      RawRow raw;
      raw.msg = Scan(kContextMessageFields, r);
      // The stored message and references are checked below from their text.
      raw.message_json = r.Text(kMessageColumn);
      raw.artifact_refs = r.Text(kArtifactRefsColumn);
      rows.push_back(std::move(raw));
      return core::Ok();
    });
    if (!st) return core::Fail(st.error());
  }

  std::vector<ContextMessage> out;
  out.reserve(rows.size());
  // One unreadable message or reference list fails the whole call. Callers never get a list with a
  // message silently left out.
  for (auto& raw : rows) {
    auto parsed = core::Parse(raw.message_json);
    if (!parsed) return core::Fail(parsed.error());
    auto record = MessageObject(*parsed);
    if (!record) return core::Fail(record.error());
    raw.msg.message = std::move(*record);
    auto refs = ParseArtifactRefs(raw.artifact_refs);
    if (!refs) return core::Fail(refs.error());
    raw.msg.artifact_refs = std::move(*refs);
    out.push_back(std::move(raw.msg));
  }
  return out;
}

// A missing message is false, not an error. The context is part of the match, so a message that
// exists in another context also counts as missing, which SaveContextSummary relies on for its
// boundary check.
core::Result<bool> Contexts::ContextMessageExists(const std::string& context_id, const std::string& message_id) {
  auto s = store_.db().Acquire();
  // The row's content does not matter; whether a row was found is the whole answer, so the
  // callback reads nothing.
  auto found = s.QueryRow("SELECT 1 FROM context_messages WHERE context_id = ? AND id = ?", {context_id, message_id},
                          [](const Row&) { return core::Ok(); });
  if (!found) return core::Fail(found.error());
  return *found;
}

}  // namespace talveron::store
