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
  std::string context_id;  // one summary per context
  std::string project_id;  // defaults to the conversation's
  std::string conversation_id;  // the conversation; required
  std::string task_id;     // the task of a task context
  std::string summary;
  std::string covered_through_message_id;  // last covered message, or empty
  int64_t revision = 0;                 // 1 when first saved, +1 on every save
  core::Time updated_at;
};

// {"context_id", "project_id", "conversation_id", "task_id"?, "summary",
// "covered_through_message_id", "revision", "updated_at"} (? = left out
// when empty).
core::Json ToJson(const ContextSummary& summary);

// One row of project_memories: the project's free-text memory.
struct ProjectMemory {
  std::string project_id;
  std::string content;
  int64_t revision = 0;  // 0 while nothing is stored
  core::Time updated_at;  // the zero time while nothing is stored
};

// {"project_id", "content", "revision", "updated_at"}; updated_at is always
// written, the zero time as "0001-01-01T00:00:00Z".
core::Json ToJson(const ProjectMemory& memory);

// One row of context_messages: a message of a task context.
struct ContextMessage {
  std::string id;  // chat message id form; made by NewChatMessageID when empty
  std::string context_id;
  std::string project_id;  // the workflow's project
  std::string conversation_id;  // the workflow's conversation
  std::string task_id;
  std::string agent_id;
  std::string run_id;
  std::string trace_id;
  std::optional<AgentMessage> message;  // required; a JSON object
  std::vector<std::string> artifact_refs;
  std::string metadata;  // JSON object text; "{}" when left empty
  core::Time created_at;  // now when left zero
};

// {"id", "context_id", "project_id", "conversation_id", "task_id",
// "agent_id", "run_id"?, "trace_id"?, "message", "artifact_refs",
// "metadata", "created_at"} (? = left out when empty). The message record
// is embedded as JSON, metadata as its text.
core::Json ToJson(const ContextMessage& message);

}  // namespace talveron::store
