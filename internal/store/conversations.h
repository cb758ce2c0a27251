// Conversations (chat_sessions) and their messages (chat_messages).
//
// Neither record has a JSON form of its own; the HTTP layer builds its own
// views. A message carries the agent framework's message record in the
// framework's JSON form; the store keeps it opaque apart from refusing an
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
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// One conversation (row of chat_sessions).
struct ChatSession {
  std::string id;         // "cs-" + UUID, chosen by the caller
  std::string user_id;     // empty: a conversation of a project without owner
  std::string project_id;  // never changed by the store
  std::string title;
  core::Time created_at;
  std::optional<core::Time> archived_at;  // set once when archived
  int64_t revision = 0;                  // 1 at creation, +1 on every change
  core::Time updated_at;                  // last change or activity; lists sort by it
};

// The agent framework's message record in its JSON form (an object with at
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
  std::string metadata;  // JSON object text; "{}" when left empty
  core::Time created_at;  // given by the caller
  // Filled only when reading: started_at of the run named by run_id; absent
  // when there is no run or its row is gone.
  std::optional<core::Time> started_at;
};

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

// The eight columns of a conversation in the order ScanChatSession reads
// them.
inline constexpr std::string_view kChatSessionColumns =
    "id, user_id, project_id, title, created_at, archived_at, revision, updated_at";
// Reads a conversation from eight columns starting at first.
ChatSession ScanChatSession(const Row& row, int first = 0);

}  // namespace talveron::store
