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
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// One row of context_summaries: the summary of one context.
struct ContextSummary {
  std::string ContextID;  // one summary per context
  std::string ProjectID;  // defaults to the conversation's
  std::string SessionID;  // the conversation; required
  std::string TaskID;     // the task of a task context
  std::string Summary;
  std::string CoveredThroughMessageID;  // last covered message, or empty
  int64_t Revision = 0;                 // 1 when first saved, +1 on every save
  core::Time UpdatedAt;
};

// {"context_id", "project_id", "conversation_id", "task_id"?, "summary",
// "covered_through_message_id", "revision", "updated_at"} (? = left out
// when empty).
core::Json ToJson(const ContextSummary& summary);

// One row of project_memories: the project's free-text memory.
struct ProjectMemory {
  std::string ProjectID;
  std::string Content;
  int64_t Revision = 0;  // 0 while nothing is stored
  core::Time UpdatedAt;  // the zero time while nothing is stored
};

// {"project_id", "content", "revision", "updated_at"}; updated_at is always
// written, the zero time as "0001-01-01T00:00:00Z".
core::Json ToJson(const ProjectMemory& memory);

// One row of context_messages: a message of a task context.
struct ContextMessage {
  std::string ID;  // chat message id form; made by NewChatMessageID when empty
  std::string ContextID;
  std::string ProjectID;  // the workflow's project
  std::string SessionID;  // the workflow's conversation
  std::string TaskID;
  std::string AgentID;
  std::string RunID;
  std::string TraceID;
  std::optional<AgentMessage> Message;  // required; a JSON object
  std::vector<std::string> ArtifactRefs;
  std::string Metadata;  // JSON object text; "{}" when left empty
  core::Time CreatedAt;  // now when left zero
};

// {"id", "context_id", "project_id", "conversation_id", "task_id",
// "agent_id", "run_id"?, "trace_id"?, "message", "artifact_refs",
// "metadata", "created_at"} (? = left out when empty). The message record
// is embedded as JSON, metadata as its text.
core::Json ToJson(const ContextMessage& message);

}  // namespace talveron::store
