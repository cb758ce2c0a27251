// Conversations (chat_sessions) and their messages (chat_messages).
//
// Neither record has a JSON form of its own; the HTTP layer builds its own
// views. A message carries the agent kernel's message record in the
// kernel's JSON form; the store keeps it opaque apart from refusing an
// empty assistant message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/projects.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// One conversation (row of chat_sessions).
struct ChatSession {
  std::string id;          // "cs-" + UUID, chosen by the caller
  std::string user_id;     // empty: a conversation of a project without owner
  std::string project_id;  // never changed by the store
  std::string title;
  core::Time created_at;
  std::optional<core::Time> archived_at;  // set once when archived
  int64_t revision = 0;                   // 1 at creation, +1 on every change
  core::Time updated_at;                  // last change or activity; lists sort by it
};
// The columns of chat_sessions, in the order they are read.
inline constexpr auto kChatSessionFields = core::Fields<ChatSession>(
    "ChatSession", core::Field("id", &ChatSession::id), core::Field("user_id", &ChatSession::user_id),
    core::Field("project_id", &ChatSession::project_id), core::Field("title", &ChatSession::title),
    core::Field("created_at", &ChatSession::created_at), core::Field("archived_at", &ChatSession::archived_at),
    core::Field("revision", &ChatSession::revision), core::Field("updated_at", &ChatSession::updated_at));

// The agent kernel's message record in its JSON form (an object with at
// least "role" and "content"; "tool_calls" and
// "assistant_output_multi_content" when present).
using AgentMessage = core::Json;

// Called by WithWritableConversation with the checked pair while the
// project write lock is held.
using WritableConversationFn = std::function<core::Status(const ChatSession&, const Project&)>;

// One message of a conversation (row of chat_messages).
struct ChatMessage {
  std::string id;  // made by NewChatMessageID; sorts by creation time
  std::string session_id;
  std::string agent_id;  // empty for a user message
  std::string run_id;
  std::string trace_id;
  std::string provider;
  std::string endpoint;
  std::string model;
  std::optional<AgentMessage> message;  // required when appending
  std::vector<std::string> artifact_refs;
  std::string metadata;   // JSON object text; "{}" when left empty
  core::Time created_at;  // given by the caller
  // Filled only when reading: started_at of the run named by run_id; absent
  // when there is no run or its row is gone.
  std::optional<core::Time> started_at;
};
// The columns of chat_messages: the message record in message_json, the
// references as a JSON list of texts; started_at is no column of its own.
inline constexpr auto kChatMessageFields = core::Fields<ChatMessage>(
    "ChatMessage", core::Field("id", &ChatMessage::id), core::Field("session_id", &ChatMessage::session_id),
    core::Field("agent_id", &ChatMessage::agent_id), core::Field("run_id", &ChatMessage::run_id),
    core::Field("trace_id", &ChatMessage::trace_id), core::Field("provider", &ChatMessage::provider),
    core::Field("endpoint", &ChatMessage::endpoint), core::Field("model", &ChatMessage::model),
    core::Field("message", &ChatMessage::message)
        .Column("message_json")
        .Via<core::Json>([](const std::optional<AgentMessage>& m) { return m ? *m : core::Json(); },
                         [](core::Json value, std::optional<AgentMessage>& m) { m = std::move(value); }),
    core::Field("artifact_refs", &ChatMessage::artifact_refs), core::Field("metadata", &ChatMessage::metadata),
    core::Field("created_at", &ChatMessage::created_at),
    core::Field("started_at", &ChatMessage::started_at).NoColumn());

// A conversation together with its project, both read in one query by the
// writability check. The project's runtime profile and preferred runtime
// installation are not read and stay empty.
struct WritableConversation {
  ChatSession conversation;
  store::Project project;
};

// A new message identifier "msg-<19-digit nanosecond counter>-<16 hex>".
// The counter is the later of the wall clock and the last value + 1, so
// identifiers of one process sort as text in the order they were made.
// Lock-free and safe from any number of threads.
std::string NewChatMessageID();

// The counter step of NewChatMessageID on a given counter: installs and
// returns max(now_ns, last + 1). Exposed for tests of the clock rules.
int64_t NextMessageTimestamp(std::atomic<int64_t>& last, int64_t now_ns);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// GetChatSession on a connection the caller holds.
core::Result<ChatSession> GetChatSessionTx(Conn& s, const std::string& conversation_id);
// Reads messages with their run's start time: tail follows
// "... FROM chat_messages m LEFT JOIN run_sessions r ON r.id = m.run_id "
// (for example "WHERE m.session_id = ? ORDER BY m.id").
core::Result<std::vector<ChatMessage>> ListChatMessagesQuery(Conn& s, std::string_view tail,
                                                             const std::vector<Arg>& args);

// Conversations and their chat messages.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Conversations {
 public:
  explicit Conversations(Store& store) : store_(store) {}

  // Creates the conversation in the named project, else in the user's active
  // project (the user's Default Project, created and activated, when there is
  // none), else in the system Default Project. Takes the project write lock.
  core::Status CreateChatSession(const ChatSession& session);
  // Archived conversations too; ErrNotFound when there is no row.
  core::Result<ChatSession> GetChatSession(const std::string& conversation_id);
  // The owner's conversation and its project if both may be written:
  // ErrNotFound, ErrConversationArchived, ErrProjectArchived or
  // ErrProjectInactive otherwise (the last three carry the pair as
  // WritableConversation data). Takes the project write lock.
  core::Result<WritableConversation> RequireWritableConversation(const std::string& owner_id,
                                                                 const std::string& conversation_id);
  // Runs the check above and, on success, fn with the pair while still
  // holding the project write lock; fn must not call an operation that takes
  // that lock.
  core::Status WithWritableConversation(const std::string& owner_id, const std::string& conversation_id,
                                        const WritableConversationFn& fn);
  // Open conversations, most recently updated first.
  core::Result<std::vector<ChatSession>> ListChatSessionsByUser(const std::string& user_id);
  core::Result<std::vector<ChatSession>> ListChatSessionsByProject(const std::string& project_id);
  core::Result<std::vector<ChatSession>> ListChatSessionsByProjectIncludingArchived(const std::string& project_id,
                                                                                    bool include_archived);
  // Archives after checking the project and the conversation's unfinished
  // work; an archived conversation is returned unchanged. Takes the project
  // write lock.
  core::Result<ChatSession> ArchiveConversation(const std::string& owner_id, const std::string& project_id,
                                                const std::string& conversation_id, core::Time at);
  // Archives without further checks; ErrNotFound when no open conversation
  // of the owner in that project matched. Takes the project write lock.
  core::Status ArchiveChatSession(const std::string& owner_id, const std::string& project_id,
                                  const std::string& conversation_id, core::Time at);
  // Deletes the conversation's execution policy, agent models, messages and
  // row, stopping at the first failure. Unknown ids are no error.
  core::Status DeleteChatSession(const std::string& conversation_id);
  core::Status TouchChatSession(const std::string& conversation_id, core::Time at);
  core::Status UpdateChatSessionTitle(const std::string& conversation_id, const std::string& title);
  // Inserts the message as given (started_at ignored); refuses a missing
  // message record and an empty assistant message. Does not check the
  // conversation: writers that need it write inside WithWritableConversation.
  core::Status AppendChatMessage(const ChatMessage& msg);
  // In id order; limit > 0 pages with offset, otherwise all messages.
  core::Result<std::vector<ChatMessage>> ListChatMessages(const std::string& conversation_id, int64_t limit,
                                                          int64_t offset);
  // The latest message of the task's latest completed planning run, if any.
  core::Result<std::optional<ChatMessage>> LatestTaskPlanningMessage(const std::string& task_id);
  core::Result<int64_t> CountChatMessages(const std::string& conversation_id);

 private:
  // The writability check of RequireWritableConversation without the lock.
  core::Result<WritableConversation> requireWritableConversation(const std::string& owner_id,
                                                                 const std::string& conversation_id);
  // Sets archived_at on the owner's open conversation in the project;
  // ErrNotFound when no row changed.
  core::Status ArchiveChatSessionTx(Conn& s, const std::string& owner_id, const std::string& project_id,
                                    const std::string& conversation_id, core::Time at);

  Store& store_;
};

}  // namespace talveron::store
