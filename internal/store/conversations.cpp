// Conversations and chat messages.
#include "internal/store/conversations.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// Last value handed out by NewChatMessageID in this process.
std::atomic<int64_t> last_message_timestamp{0};

// Run statuses that count as unfinished work.
constexpr std::string_view kActiveRunStatusesSQL = "('queued', 'running', 'waiting_input', 'cancelling')";

// The columns of a message, then the start time of its run.
const std::string& ChatMessageSelect() {
  // The LEFT JOIN keeps messages that have no matching run, and their start time is then NULL. The
  // text ends in a space so that a caller can append its WHERE clause directly.
  static const std::string sql = "SELECT " + ColumnList(kChatMessageFields, "m.") +
                                 ", r.started_at FROM chat_messages m LEFT JOIN run_sessions r ON r.id = m.run_id ";
  return sql;
}

// The tail goes into the SQL as it is, so callers pass fixed clauses and bind values through "?"
// placeholders.
std::string SelectChatSessions(std::string_view tail) {
  return "SELECT " + ColumnList(kChatSessionFields) + " FROM chat_sessions " + std::string(tail);
}

// True for an absent value, null, "" and an empty list or object.
bool JsonEmpty(const core::Json& object, const char* key) {
  // Numbers and booleans count as present, even 0 and false, because only the listed kinds can be
  // empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return it->empty();
  return false;
}

}  // namespace

// ---- message identifiers ----

int64_t NextMessageTimestamp(std::atomic<int64_t>& last, int64_t now_ns) {
  // Returns a value greater than the last one, even when the clock stands still or steps back.
  // With last at 100, a clock reading of 90 gives 101 and a reading of 250 gives 250. Threads
  // sharing the counter never get the same value, since only one of them can swap a given previous
  // value.
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    int64_t next = std::max(now_ns, prev + 1);
    // A failed exchange reloads prev with the current value, so the next round computes from what
    // another thread stored. The weak form may also fail without cause, which the loop absorbs.
    if (last.compare_exchange_weak(prev, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return next;
  }
}

// The timestamp is padded to 19 digits, the width of the largest int64_t, so ordering identifiers
// as text also orders them by time. ListChatMessages relies on this when it sorts by m.id. The
// random suffix separates identifiers from different processes, which do not share the counter.
std::string NewChatMessageID() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t value = NextMessageTimestamp(last_message_timestamp, now);
  return fmt::format("msg-{:019d}-{}", value, core::HexEncode(core::RandomBytes(8)));
}

// ---- conversations ----

core::Status Conversations::CreateChatSession(const ChatSession& session) {
  // 1. Find the project. Activation takes the project write lock itself, so
  // this part runs before the lock; the re-check under the lock closes the gap.
  bool named = !session.project_id.empty();
  // Starts as a failure only because a Result needs a value; each branch below replaces it.
  core::Result<Project> found = core::Fail(ErrNotFound);
  if (named) {
    found = Projects(store_).GetProject(session.project_id);
  } else if (!session.user_id.empty()) {
    // Only a missing active project leads to the default one. Another failure stays in found and
    // is reported by the check below.
    found = Projects(store_).GetActiveProject(session.user_id);
    if (!found && core::Is(found.error(), ErrNotFound)) found = Projects(store_).EnsureDefaultProject(session.user_id);
  } else {
    found = Projects(store_).EnsureDefaultProject("");
  }
  // Applied twice, to the first lookup and to the re-read under the lock, so both apply the same
  // rules on ownership and archiving.
  auto check = [&](const core::Result<Project>& p) -> core::Status {
    if (!p) return core::Fail(core::Error::Wrap("会话 Project 不存在", p.error()));
    // A project of another owner is reported as ErrNotFound, the same cause as a project that does
    // not exist.
    if (p->owner_id != session.user_id) {
      return core::Fail(core::Error::Wrap("会话 Project " + core::Quote(p->id) + " 不属于用户", ErrNotFound));
    }
    if (p->archived_at) return core::Fail(ErrProjectArchived);
    return core::Ok();
  };
  if (auto st = check(found); !st) return st;
  Project project = *found;
  if (!session.user_id.empty() && !project.is_active) {
    // A project the caller named is never activated on its behalf. Only one chosen here, such as
    // the user's default, is activated below.
    if (named) return core::Fail(ErrProjectInactive);
    auto activated = Projects(store_).ActivateProject(session.user_id, project.id);
    if (!activated) return core::Fail(activated.error());
  }

  // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first and other writers need not wait for the disk.
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  // The project may have been archived or deactivated since the first lookup. This read decides,
  // because changes made under the project write lock are now held off.
  auto fresh = Projects(store_).GetProject(project.id);
  if (auto st = check(fresh); !st) return st;
  // An inactive project is refused here instead of activated again, since ActivateProject would
  // ask for the lock this thread already holds.
  if (!session.user_id.empty() && !fresh->is_active) return core::Fail(ErrProjectInactive);

  auto s = store_.db().Acquire();
  // A new conversation starts at revision 1 whatever the caller's struct holds, and archived_at is
  // left to the column's default. The statement is built once, and each call supplies only its
  // arguments.
  static const auto insert = Insert(kChatSessionFields, "chat_sessions").Skip("archived_at").Set("revision", 1);
  // Copied so that the resolved project id can be filled in; the caller's session may have come
  // without one.
  ChatSession row = session;
  row.project_id = fresh->id;
  auto r = s.Exec(insert.Sql(), insert.Args(row));
  if (!r) return core::Fail(core::Error::Wrap("创建会话 " + core::Quote(session.id) + " 失败", r.error()));
  return core::Ok();
}

// Takes the connection from the caller, so the same read works on a plain connection or inside a
// transaction. An absent row gives a bare ErrNotFound, while a failed query is wrapped with the
// conversation id.
core::Result<ChatSession> GetChatSessionTx(Conn& s, const std::string& conversation_id) {
  ChatSession c;
  static const std::string sql = SelectChatSessions("WHERE id = ?");
  auto found = s.QueryRow(sql, {conversation_id}, [&](const Row& r) {
    c = Scan(kChatSessionFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("查询会话 " + core::Quote(conversation_id) + " 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  return c;
}

core::Result<ChatSession> Conversations::GetChatSession(const std::string& conversation_id) {
  auto s = store_.db().Acquire();
  return GetChatSessionTx(s, conversation_id);
}

core::Result<WritableConversation> Conversations::requireWritableConversation(const std::string& owner_id,
                                                                              const std::string& conversation_id) {
  WritableConversation pair;
  // Declared outside the block so that the connection is given back before the result is examined.
  core::Result<bool> found = false;
  {
    auto s = store_.db().Acquire();
    // The owner must match on both the conversation and the project, so a mismatch on either side
    // looks like a missing row. The project columns are listed by hand and are read by position
    // below; a change to their order here needs the same change there.
    static const std::string sql =
        "SELECT " + ColumnList(kChatSessionFields, "c.") +
        ", p.id, p.owner_id, p.name, p.workspace_root, p.is_default, p.mode, p.is_active, p.archived_at, "
        "p.revision, p.created_at, p.updated_at "
        "FROM chat_sessions c JOIN projects p ON p.id = c.project_id "
        "WHERE c.id = ? AND c.user_id = ? AND p.owner_id = ?";
    found = s.QueryRow(sql, {conversation_id, owner_id, owner_id}, [&](const Row& r) {
      // ScanInto returns the index of the first column after the conversation's own, so the
      // project offsets stay right when kChatSessionFields grows.
      const int col = ScanInto(kChatSessionFields, r, 0, pair.conversation);
      Project& p = pair.project;
      p.id = r.Text(col);
      p.owner_id = r.Text(col + 1);
      p.name = r.Text(col + 2);
      p.workspace_root = r.Text(col + 3);
      p.is_default = r.Bool(col + 4);
      p.mode = r.Text(col + 5);
      p.is_active = r.Bool(col + 6);
      p.archived_at = r.OptTime(col + 7);
      p.revision = r.Int(col + 8);
      p.created_at = r.Time(col + 9);
      p.updated_at = r.Time(col + 10);
      return core::Ok();
    });
  }
  if (!found) return core::Fail(core::Error::Wrap("检查 Conversation 写入状态失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  // The refusals carry the pair as read (err.As<WritableConversation>()).
  if (pair.conversation.archived_at) return core::Fail(ErrConversationArchived.WithData(pair));
  // The order decides which refusal is seen: an archived conversation comes first, then an
  // archived project, then an inactive one.
  if (pair.project.archived_at) return core::Fail(ErrProjectArchived.WithData(pair));
  if (!pair.project.is_active) return core::Fail(ErrProjectInactive.WithData(pair));
  return pair;
}

// The lock is released on return, so the pair is a snapshot that may be outdated by the time the
// caller uses it. Use WithWritableConversation when the work must happen while the state still
// holds.
core::Result<WritableConversation> Conversations::RequireWritableConversation(const std::string& owner_id,
                                                                              const std::string& conversation_id) {
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  return requireWritableConversation(owner_id, conversation_id);
}

// Keeps project_write_mu from the check until fn returns, so no writer that takes this lock can
// archive the conversation in between. For the same reason fn must not call methods that take the
// lock themselves, such as ArchiveConversation.
core::Status Conversations::WithWritableConversation(const std::string& owner_id, const std::string& conversation_id,
                                                     const WritableConversationFn& fn) {
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  auto pair = requireWritableConversation(owner_id, conversation_id);
  if (!pair) return core::Fail(pair.error());
  return fn(pair->conversation, pair->project);
}

core::Result<std::vector<ChatSession>> Conversations::ListChatSessionsByUser(const std::string& user_id) {
  auto s = store_.db().Acquire();
  std::vector<ChatSession> list;
  auto st = QueryRows(
      s, SelectChatSessions("WHERE user_id = ? AND archived_at IS NULL ORDER BY updated_at DESC"), {user_id},
      [&](const Row& r) {
        list.push_back(Scan(kChatSessionFields, r));
        return core::Ok();
      },
      "查询用户 " + core::Quote(user_id) + " 的会话列表失败", "扫描会话失败", "遍历会话列表失败");
  if (!st) return core::Fail(st.error());
  return list;
}

core::Result<std::vector<ChatSession>> Conversations::ListChatSessionsByProject(const std::string& project_id) {
  return ListChatSessionsByProjectIncludingArchived(project_id, false);
}

core::Result<std::vector<ChatSession>> Conversations::ListChatSessionsByProjectIncludingArchived(
    const std::string& project_id, bool include_archived) {
  auto s = store_.db().Acquire();
  std::vector<ChatSession> list;
  auto st = QueryRows(
      s,
      SelectChatSessions(include_archived ? "WHERE project_id = ? ORDER BY updated_at DESC"
                                          : "WHERE project_id = ? AND archived_at IS NULL ORDER BY updated_at DESC"),
      {project_id},
      [&](const Row& r) {
        list.push_back(Scan(kChatSessionFields, r));
        return core::Ok();
      },
      "查询 Project " + core::Quote(project_id) + " 的会话失败", "扫描 Project 会话失败", "遍历 Project 会话失败");
  if (!st) return core::Fail(st.error());
  return list;
}

// Takes no lock and does not look at the project's state or at unfinished work; that is up to the
// caller. The archived_at condition means a second call changes no row and gives ErrNotFound, as
// does a wrong owner or project.
core::Status Conversations::ArchiveChatSessionTx(Conn& s, const std::string& owner_id, const std::string& project_id,
                                                 const std::string& conversation_id, core::Time at) {
  auto r = s.Exec(
      "UPDATE chat_sessions SET archived_at = ?, revision = revision + 1, updated_at = ? "
      "WHERE id = ? AND user_id = ? AND project_id = ? AND archived_at IS NULL",
      {at, at, conversation_id, owner_id, project_id});
  if (!r) return core::Fail(core::Error::Wrap("归档会话 " + core::Quote(conversation_id) + " 失败", r.error()));
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

core::Result<ChatSession> Conversations::ArchiveConversation(const std::string& owner_id, const std::string& project_id,
                                                             const std::string& conversation_id, core::Time at) {
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  {
    // The block ends the transaction before the conversation is read back on a connection of its
    // own. A return before Commit leaves the archive unwritten.
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(core::Error::Wrap("开启 Conversation 归档事务失败", tx.error()));

    ChatSession conv;
    bool project_active = false;
    bool project_archived = false;
    static const std::string sql = "SELECT " + ColumnList(kChatSessionFields, "c.") +
                                   ", p.is_active, p.archived_at "
                                   "FROM chat_sessions c JOIN projects p ON p.id = c.project_id "
                                   "WHERE c.id = ? AND c.user_id = ? AND c.project_id = ? AND p.owner_id = ?";
    auto found = tx->QueryRow(sql, {conversation_id, owner_id, project_id, owner_id}, [&](const Row& r) {
      const int col = ScanInto(kChatSessionFields, r, 0, conv);
      // These two columns follow the conversation's own. For archived_at only NULL or not matters,
      // so the time itself is not read.
      project_active = r.Bool(col);
      project_archived = !r.IsNull(col + 1);
      return core::Ok();
    });
    if (!found) return core::Fail(core::Error::Wrap("查询待归档 Conversation 失败", found.error()));
    if (!*found) return core::Fail(ErrNotFound);
    // Archiving is idempotent: an archived conversation comes back as it is.
    if (conv.archived_at) return conv;
    // Checked after the early return above, so a conversation already archived is returned even if
    // its project has since been archived or deactivated.
    if (project_archived) return core::Fail(ErrProjectArchived);
    if (!project_active) return core::Fail(ErrProjectInactive);

    bool active_run = false;
    bool pending_interaction = false;
    // Two EXISTS without a FROM clause always give one row, which is why only failure is checked.
    // The conversation id is bound once for each subquery.
    auto work = tx->QueryRow(
        fmt::format("SELECT EXISTS(SELECT 1 FROM run_sessions WHERE chat_session_id = ? AND status IN {}), "
                    "EXISTS(SELECT 1 FROM interactions WHERE session_id = ? AND status = 'pending')",
                    kActiveRunStatusesSQL),
        {conversation_id, conversation_id}, [&](const Row& r) {
          active_run = r.Bool(0);
          pending_interaction = r.Bool(1);
          return core::Ok();
        });
    if (!work) return core::Fail(core::Error::Wrap("检查 Conversation 未结束工作失败", work.error()));
    // Either one blocks archiving: a run still in an active status, "cancelling" included, or a
    // question waiting for an answer.
    if (active_run || pending_interaction) return core::Fail(ErrConversationHasActiveWork);

    if (auto st = ArchiveChatSessionTx(*tx, owner_id, project_id, conversation_id, at); !st) {
      return core::Fail(st.error());
    }
    if (auto c = tx->Commit(); !c) {
      return core::Fail(core::Error::Wrap("提交 Conversation 归档事务失败", c.error()));
    }
  }
  // Read again after the commit so that the caller gets the new revision and times; conv still
  // holds the row from before the update.
  return GetChatSession(conversation_id);
}

// Applies only the row conditions of ArchiveChatSessionTx. Unlike ArchiveConversation, it does not
// check the project's state or unfinished work, and archiving twice gives ErrNotFound.
core::Status Conversations::ArchiveChatSession(const std::string& owner_id, const std::string& project_id,
                                               const std::string& conversation_id, core::Time at) {
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  auto s = store_.db().Acquire();
  return ArchiveChatSessionTx(s, owner_id, project_id, conversation_id, at);
}

core::Status Conversations::DeleteChatSession(const std::string& conversation_id) {
  struct Step {
    const char* sql;
    const char* what;
  };
  // Rows that refer to the conversation go first and the conversation itself last. If a step
  // fails, the later ones do not run, so the conversation row is still there for a repeated call.
  static constexpr Step kSteps[] = {
      {"DELETE FROM session_execution_policies WHERE session_id = ?", "删除会话 {} 的执行策略失败"},
      {"DELETE FROM session_agent_models WHERE session_id = ?", "删除会话 {} 的 Agent 模型快照失败"},
      {"DELETE FROM chat_messages WHERE session_id = ?", "删除会话 {} 的消息失败"},
      {"DELETE FROM chat_sessions WHERE id = ?", "删除会话 {} 失败"},
  };
  auto s = store_.db().Acquire();
  for (const auto& step : kSteps) {
    if (auto r = s.Exec(step.sql, {conversation_id}); !r) {
      // The message template is picked at run time, so fmt::runtime is needed to pass it without
      // the compile-time format check.
      return core::Fail(
          core::Error::Wrap(fmt::format(fmt::runtime(step.what), core::Quote(conversation_id)), r.error()));
    }
  }
  return core::Ok();
}

// Counts as a change to the conversation, so the revision rises along with the time. An unknown id
// updates no row and still returns success.
core::Status Conversations::TouchChatSession(const std::string& conversation_id, core::Time at) {
  auto s = store_.db().Acquire();
  auto r =
      s.Exec("UPDATE chat_sessions SET updated_at = ?, revision = revision + 1 WHERE id = ?", {at, conversation_id});
  if (!r) return core::Fail(core::Error::Wrap("更新会话 " + core::Quote(conversation_id) + " 活动时间失败", r.error()));
  return core::Ok();
}

// The time comes from the store's clock, whereas TouchChatSession uses the one its caller passes.
// An unknown id is not an error here either.
core::Status Conversations::UpdateChatSessionTitle(const std::string& conversation_id, const std::string& title) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("UPDATE chat_sessions SET title = ?, revision = revision + 1, updated_at = ? WHERE id = ?",
                  {title, store_.clock().Now(), conversation_id});
  if (!r) return core::Fail(core::Error::Wrap("更新会话 " + core::Quote(conversation_id) + " 标题失败", r.error()));
  return core::Ok();
}

// ---- messages ----

core::Status Conversations::AppendChatMessage(const ChatMessage& msg) {
  // Covers both an absent message and one that is present but holds JSON null.
  if (!msg.message || msg.message->is_null()) return core::Fail("写入会话消息失败: 消息不能为空");
  // A raw value is looked at in its parsed form.
  core::Json record = *msg.message;
  if (core::IsRawJSON(record)) {
    auto parsed = core::Parse(core::RawText(record));
    if (!parsed) return core::Fail(core::Error::Wrap("序列化会话消息失败", parsed.error()));
    record = std::move(*parsed);
  }
  if (!record.is_object()) {
    return core::Fail(core::Error::Wrap("序列化会话消息失败", core::Error::New("消息记录不是 JSON 对象")));
  }
  auto role = record.find("role");
  // An assistant message needs at least one of the three outputs. For example, empty content with
  // an empty tool_calls list is refused, while empty content with one tool call is accepted. Other
  // roles, and records without a role, are not checked.
  if (role != record.end() && role->is_string() && role->get_ref<const std::string&>() == "assistant" &&
      JsonEmpty(record, "content") && JsonEmpty(record, "tool_calls") &&
      JsonEmpty(record, "assistant_output_multi_content")) {
    return core::Fail("写入会话消息失败: Assistant 必须包含 content、tool_calls 或多模态输出");
  }
  ChatMessage row = msg;
  // The parsed record is what gets stored, so a raw value is written in the form that was checked.
  row.message = std::move(record);
  // Empty metadata is stored as an empty JSON object, so the column holds an object and not an
  // empty string.
  if (row.metadata.empty()) row.metadata = "{}";

  static const auto insert = Insert(kChatMessageFields, "chat_messages");
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(row));
  if (!r) return core::Fail(core::Error::Wrap("写入会话 " + core::Quote(msg.session_id) + " 的消息失败", r.error()));
  return core::Ok();
}

// Works in two passes: first it collects the rows with their JSON as text, then it parses them.
// One unreadable message fails the whole list, with that message's id in the error, instead of
// being left out.
core::Result<std::vector<ChatMessage>> ListChatMessagesQuery(Conn& s, std::string_view tail,
                                                             const std::vector<Arg>& args) {
  // Positions within kChatMessageFields are also positions in the result row, because
  // ChatMessageSelect puts those columns first.
  static const int kMessageColumn = ColumnIndex(kChatMessageFields, "message_json");
  static const int kArtifactRefsColumn = ColumnIndex(kChatMessageFields, "artifact_refs");
  struct RawRow {
    ChatMessage msg;
    std::string message_json;
    std::string artifact_refs;
  };
  std::vector<RawRow> rows;
  auto st = QueryRows(
      s, ChatMessageSelect() + std::string(tail), args,
      [&](const Row& r) {
        RawRow raw;
        // The index returned is that of the run's start time, the one column placed after the
        // message's own. It is optional because a message may have no run.
        const int started_at = ScanInto(kChatMessageFields, r, 0, raw.msg);
        raw.msg.started_at = r.OptTime(started_at);
        // The stored message and references are checked below from their text.
        raw.message_json = r.Text(kMessageColumn);
        raw.artifact_refs = r.Text(kArtifactRefsColumn);
        rows.push_back(std::move(raw));
        return core::Ok();
      },
      "查询会话消息失败", "扫描会话消息失败", "遍历会话消息失败");
  if (!st) return core::Fail(st.error());

  std::vector<ChatMessage> out;
  out.reserve(rows.size());
  for (auto& raw : rows) {
    ChatMessage& m = raw.msg;
    auto record = core::Parse(raw.message_json);
    // Turned into a failure so that text that does not parse and JSON that is not an object share
    // the one error path below.
    if (record && !record->is_object()) record = core::Fail(core::Error::New("消息记录不是 JSON 对象"));
    if (!record) return core::Fail(core::Error::Wrap("解析会话消息 " + core::Quote(m.id) + " 失败", record.error()));
    m.message = std::move(*record);
    // A stored null reads back as an empty list.
    m.artifact_refs.clear();
    std::string_view refs_text = core::TrimSpace(raw.artifact_refs);
    // Blank text and a plain null mean no references, so neither is handed to the parser.
    if (!refs_text.empty() && refs_text != "null") {
      auto refs = core::Parse(refs_text);
      if (refs) {
        // An empty array passes, since all_of holds when there is nothing to test. ["a","b"] gives
        // two references, while ["a",1] is refused as a whole.
        if (refs->is_array() &&
            std::all_of(refs->begin(), refs->end(), [](const core::Json& v) { return v.is_string(); })) {
          m.artifact_refs = refs->get<std::vector<std::string>>();
        } else if (!refs->is_null()) {
          refs = core::Fail(core::Error::New("ArtifactRef 不是字符串数组"));
        }
      }
      if (!refs) {
        return core::Fail(core::Error::Wrap("解析消息 " + core::Quote(m.id) + " 的 ArtifactRef 失败", refs.error()));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

core::Result<std::vector<ChatMessage>> Conversations::ListChatMessages(const std::string& conversation_id,
                                                                       int64_t limit, int64_t offset) {
  auto s = store_.db().Acquire();
  // A limit of 0 or less means all messages, and the offset is then ignored. With limit 20 and
  // offset 40 the result is the 41st to the 60th message in identifier order.
  if (limit > 0) {
    return ListChatMessagesQuery(s, "WHERE m.session_id = ? ORDER BY m.id LIMIT ? OFFSET ?",
                                 {conversation_id, limit, offset});
  }
  return ListChatMessagesQuery(s, "WHERE m.session_id = ? ORDER BY m.id", {conversation_id});
}

core::Result<std::optional<ChatMessage>> Conversations::LatestTaskPlanningMessage(const std::string& task_id) {
  auto s = store_.db().Acquire();
  // The subquery picks one run, the task's latest completed planning run, and the outer query
  // takes its newest message. Without such a run the comparison is with NULL and matches nothing.
  // If that run has no messages the result is empty too, with no fallback to an earlier run.
  auto list = ListChatMessagesQuery(
      s,
      "WHERE m.run_id = (SELECT id FROM run_sessions WHERE task_id = ? AND kind = 'task_planning' "
      "AND status = 'completed' ORDER BY started_at DESC, id DESC LIMIT 1) "
      "ORDER BY m.created_at DESC, m.id DESC LIMIT 1",
      {task_id});
  if (!list) return core::Fail(list.error());
  // Finding no message is a normal outcome and is returned as an empty optional, not as
  // ErrNotFound.
  if (list->empty()) return std::optional<ChatMessage>();
  return std::optional<ChatMessage>(std::move(list->front()));
}

core::Result<int64_t> Conversations::CountChatMessages(const std::string& conversation_id) {
  auto s = store_.db().Acquire();
  int64_t n = 0;
  // COUNT(*) gives a row even when nothing matches, so an unknown conversation yields 0 and only a
  // failed query is reported.
  auto found =
      s.QueryRow("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?", {conversation_id}, [&](const Row& r) {
        n = r.Int(0);
        return core::Ok();
      });
  if (!found) {
    return core::Fail(core::Error::Wrap("统计会话 " + core::Quote(conversation_id) + " 的消息数失败", found.error()));
  }
  return n;
}

}  // namespace talveron::store
