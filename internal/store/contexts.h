// Agent histories beyond the chat: context summaries (context_summaries),
// the project memory (project_memories) and the messages of task contexts
// (context_messages).
//
// A conversation's leader works in the context "leader:" + conversation id
// and its history is the conversation's chat messages; a workflow task works
// in its own context whose history is kept as context messages. A summary
// replaces the older part of one context's history and names the last
// message it covers. Summaries and memory are saved at an expected
// revision; context messages are append-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// One row of context_summaries: the summary of one context.
struct ContextSummary {
  std::string context_id;       // one summary per context
  std::string project_id;       // defaults to the conversation's
  std::string conversation_id;  // the conversation; required
  std::string task_id;          // the task of a task context
  std::string summary;
  std::string covered_through_message_id;  // last covered message, or empty
  int64_t revision = 0;                    // 1 when first saved, +1 on every save
  core::Time updated_at;
};

// The JSON form and the columns (conversation_id is column session_id); an
// empty task_id is left out of the JSON form.
inline constexpr auto kContextSummaryFields = core::Fields<ContextSummary>(
    "ContextSummary", core::Field("context_id", &ContextSummary::context_id),
    core::Field("project_id", &ContextSummary::project_id),
    core::Field("conversation_id", &ContextSummary::conversation_id).Column("session_id"),
    core::Field("task_id", &ContextSummary::task_id).OmitEmpty(), core::Field("summary", &ContextSummary::summary),
    core::Field("covered_through_message_id", &ContextSummary::covered_through_message_id),
    core::Field("revision", &ContextSummary::revision), core::Field("updated_at", &ContextSummary::updated_at));

// The JSON form (kContextSummaryFields).
core::Json ToJson(const ContextSummary& summary);

// One row of project_memories: the project's free-text memory.
struct ProjectMemory {
  std::string project_id;
  std::string content;
  int64_t revision = 0;   // 0 while nothing is stored
  core::Time updated_at;  // the zero time while nothing is stored
};

// The JSON form and the columns; updated_at is always written, the zero
// time as "0001-01-01T00:00:00Z".
inline constexpr auto kProjectMemoryFields = core::Fields<ProjectMemory>(
    "ProjectMemory", core::Field("project_id", &ProjectMemory::project_id),
    core::Field("content", &ProjectMemory::content), core::Field("revision", &ProjectMemory::revision),
    core::Field("updated_at", &ProjectMemory::updated_at));

// The JSON form (kProjectMemoryFields).
core::Json ToJson(const ProjectMemory& memory);

// One row of context_messages: a message of a task context.
struct ContextMessage {
  std::string id;  // chat message id form; made by NewChatMessageID when empty
  std::string context_id;
  std::string project_id;       // the workflow's project
  std::string conversation_id;  // the workflow's conversation
  std::string task_id;
  std::string agent_id;
  std::string run_id;
  std::string trace_id;
  std::optional<AgentMessage> message;  // required; a JSON object
  std::vector<std::string> artifact_refs;
  std::string metadata;   // JSON object text; "{}" when left empty
  core::Time created_at;  // now when left zero
};

// The JSON form and the columns: conversation_id is column session_id, the
// message record column message_json (embedded as JSON, null when unset),
// the references a JSON list of texts; metadata is written as its text and
// an empty run_id or trace_id is left out of the JSON form.
inline constexpr auto kContextMessageFields = core::Fields<ContextMessage>(
    "ContextMessage", core::Field("id", &ContextMessage::id), core::Field("context_id", &ContextMessage::context_id),
    core::Field("project_id", &ContextMessage::project_id),
    core::Field("conversation_id", &ContextMessage::conversation_id).Column("session_id"),
    core::Field("task_id", &ContextMessage::task_id), core::Field("agent_id", &ContextMessage::agent_id),
    core::Field("run_id", &ContextMessage::run_id).OmitEmpty(),
    core::Field("trace_id", &ContextMessage::trace_id).OmitEmpty(),
    core::Field("message", &ContextMessage::message)
        .Column("message_json")
        .Via<core::Json>([](const std::optional<AgentMessage>& m) { return m ? *m : core::Json(); },
                         [](core::Json value, std::optional<AgentMessage>& m) { m = std::move(value); }),
    core::Field("artifact_refs", &ContextMessage::artifact_refs), core::Field("metadata", &ContextMessage::metadata),
    core::Field("created_at", &ContextMessage::created_at));

// The JSON form (kContextMessageFields).
core::Json ToJson(const ContextMessage& message);

// Context summaries, project memory and task context messages.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Contexts {
 public:
  explicit Contexts(Store& store) : store_(store) {}

  // ErrNotFound when the context has no summary.
  core::Result<ContextSummary> GetContextSummary(const std::string& context_id);
  // The summary of the context "leader:" + conversation id.
  core::Result<ContextSummary> GetContextSummaryBySession(const std::string& conversation_id);
  // Checks that conversation, project, task, context and boundary message
  // belong together, then creates the summary (expected revision 0) or
  // replaces it at the expected revision. revision and updated_at of summary
  // are ignored. Returns the summary as stored.
  core::Result<ContextSummary> SaveContextSummary(const ContextSummary& summary, int64_t expected_revision);
  // The conversation's chat messages after the cursor (all when empty), in
  // id order; limit > 0 caps the count.
  core::Result<std::vector<ChatMessage>> ListChatMessagesAfter(const std::string& conversation_id,
                                                               const std::string& after_message_id, int64_t limit);
  // The greatest message id of the conversation; empty when it has none.
  core::Result<std::string> LatestChatMessageID(const std::string& conversation_id);
  // The project's memory; revision 0, empty content and the zero time when
  // nothing is stored. The project's read error when it cannot be read.
  core::Result<ProjectMemory> GetProjectMemory(const std::string& project_id);
  // Saves the memory of the owner's active, non-archived project: expected
  // revision 0 creates it, any other replaces it at that revision.
  core::Result<ProjectMemory> SaveProjectMemory(const std::string& owner_id, const std::string& project_id,
                                                const std::string& content, int64_t expected_revision);
  // Appends a message to the task's context after checking task, workflow,
  // project and conversation; fills id, metadata and creation time.
  core::Status AppendContextMessage(const ContextMessage& message);
  // The context's messages after the cursor (all when empty), in id order;
  // limit > 0 caps the count.
  core::Result<std::vector<ContextMessage>> ListContextMessagesAfter(const std::string& context_id,
                                                                     const std::string& after_message_id,
                                                                     int64_t limit);
  core::Result<bool> ContextMessageExists(const std::string& context_id, const std::string& message_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
