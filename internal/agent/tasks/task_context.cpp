/*
 * Stores a task's messages and rebuilds the history that a run starts from. The history is the
 * project memory and the task summary as system messages, followed by the stored messages that the
 * summary does not cover. The id of the last covered message links the two halves: the prelude
 * reads it and the message listing starts after it. A run's context is also given the place and
 * the expected revision for saving its next summary.
 */
#include "internal/agent/tasks/task_context.h"

#include "internal/agent/kernel/message_json.h"
#include "internal/agent/runner/context_summary.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

namespace task_context_helpers {

constexpr std::string_view kMemoryOpening = "Project Memory（用户维护）：\n\n";
constexpr std::string_view kSummaryOpening =
    "Task 历史摘要（仅用于解释过去过程；当前状态以本轮结构化状态和实时资源为准）：\n\n";

// The task's stored summary; none when the context has no summary yet.
core::Result<std::optional<store::ContextSummary>> TaskSummary(store::Contexts& contexts,
                                                               const std::string& context_id) {
  // Only a not-found error becomes an empty optional. Other errors are passed on, so a failing
  // store is not mistaken for a task without a summary, which would bring back the whole history
  // and an expected revision of 0.
  auto summary = contexts.GetContextSummary(context_id);
  if (summary) return std::optional<store::ContextSummary>(std::move(*summary));
  if (core::Is(summary.error(), store::ErrNotFound)) return std::optional<store::ContextSummary>();
  return core::Fail(summary.error());
}

}  // namespace task_context_helpers

core::Result<std::string> TaskContext::AppendTaskMessage(const std::string& agent_id, const kernel::Message& message,
                                                         const workflow::TaskExecution& execution) {
  store::ContextMessage row;
  // The id is made before the append so that it can be returned afterwards; callers can use it as
  // the point a summary covers through.
  row.id = store::NewChatMessageID();
  row.context_id = execution.task.context_id;
  row.project_id = execution.project.id;
  row.conversation_id = execution.conversation.id;
  row.task_id = execution.task.id;
  row.agent_id = agent_id;
  row.run_id = execution.run.id;
  row.trace_id = execution.run.trace_id;
  row.message = core::Json(kernel::MessageToJson(message));
  row.created_at = clock_.Now();
  if (auto appended = contexts_.AppendContextMessage(row); !appended) {
    return core::Fail(appended.error());
  }
  return row.id;
}

core::Result<TaskContextPrelude> TaskContext::LoadTaskContextPrelude(const workflow::TaskExecution& execution) {
  // Unlike the summary lookup, any error here ends the load, not-found included.
  auto memory = contexts_.GetProjectMemory(execution.project.id);
  if (!memory) return core::Fail(memory.error());
  TaskContextPrelude out;
  // Memory holding only white space counts as empty and adds no message, so the model is not shown
  // a heading with nothing under it.
  std::string memory_text(core::TrimUnicodeSpace(memory->content));
  if (!memory_text.empty())
    out.messages.push_back(kernel::SystemMessage(std::string(task_context_helpers::kMemoryOpening) + memory_text));

  auto summary = task_context_helpers::TaskSummary(contexts_, execution.task.context_id);
  if (!summary) return core::Fail(summary.error());
  if (*summary) {
    // Coverage is taken even when the summary text turns out blank, so the covered messages stay
    // out of the history in that case too.
    out.covered_through_message_id = (*summary)->covered_through_message_id;
    std::string summary_text(core::TrimUnicodeSpace((*summary)->summary));
    if (!summary_text.empty()) {
      out.messages.push_back(kernel::SystemMessage(std::string(task_context_helpers::kSummaryOpening) + summary_text));
    }
  }
  return out;
}

core::Result<std::vector<kernel::Message>> TaskContext::LoadTaskContext(const workflow::TaskExecution& execution) {
  auto prelude = LoadTaskContextPrelude(execution);
  if (!prelude) return core::Fail(prelude.error());
  // Without a summary the id is empty and nothing is left out as covered.
  auto rows = contexts_.ListContextMessagesAfter(execution.task.context_id, prelude->covered_through_message_id, 0);
  if (!rows) return core::Fail(rows.error());
  // Starting from the prelude's messages keeps the memory and summary ahead of the stored
  // messages.
  std::vector<kernel::Message> messages = std::move(prelude->messages);
  for (const store::ContextMessage& row : *rows) {
    // Rows with no message, or with a JSON null, are passed over without an error.
    if (!row.message || row.message->is_null()) continue;
    kernel::Message message;
    if (auto decoded = kernel::MessageFromJson(*row.message, message); !decoded) {
      // A row that cannot be decoded fails the whole load, and the error names the context and the
      // row, so a run does not go on with a silent gap in its history.
      return core::Fail(core::Error::Wrap(
          "Task 上下文 " + core::Quote(execution.task.context_id) + " 的消息 " + core::Quote(row.id) + " 无法解析",
          decoded.error()));
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

core::Result<core::Context> TaskContext::WithTaskSummaryPersistence(const core::Context& ctx,
                                                                    const std::string& covered_through_message_id,
                                                                    const workflow::TaskExecution& execution) {
  auto summary = task_context_helpers::TaskSummary(contexts_, execution.task.context_id);
  if (!summary) return core::Fail(summary.error());
  runner::SummaryPersistence persistence;
  persistence.context_id = execution.task.context_id;
  persistence.project_id = execution.project.id;
  persistence.session_id = execution.conversation.id;
  persistence.task_id = execution.task.id;
  persistence.covered_through_message_id = covered_through_message_id;
  // Taken from the summary as stored at this call: 0 when there is none, otherwise its current
  // revision. Calling this again after a save picks up the new number.
  persistence.expected_revision = *summary ? (*summary)->revision : 0;
  return runner::WithSummaryPersistence(ctx, std::move(persistence));
}

}  // namespace talveron::agent::tasks
