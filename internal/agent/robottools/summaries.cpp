/*
 * Turns store records into small JSON objects that an agent can read without being handed long
 * texts. The four builders share no state: each copies identifiers, states and times out of one
 * record, and the task and subtask builders pass their free text through ShortenForAgent first. An
 * execution is cut down further, to flags and a count, so the contents of its result and error do
 * not appear in the output.
 */
#include "internal/agent/robottools/summaries.h"

#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/escape.h"
#include "pkg/core/json.h"

namespace talveron::agent::robottools {

namespace {

// Null, {} and [] count as nothing here, and so does a bare value such as a string or a number.
bool HasEntries(const core::Json& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

}  // namespace

std::string ShortenForAgent(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  // Steps over whole characters, so the cut does not split a valid multi-byte one. With max_chars
  // 2 and the text "aéb" (1, 2 and 1 bytes), at goes 0, 1, 3; 3 is below the size 4, so the result
  // is "aé…".
  for (std::size_t chars = 0; chars < max_chars && at < text.size(); ++chars) {
    std::size_t len = 1;
    (void)core::DecodeUtf8(text, at, len);  // an invalid byte is one character of its own
    at += len;
  }
  if (at >= text.size()) return std::string(text);
  // The mark comes on top of the limit: a cut goal holds 513 characters, not 512.
  return std::string(text.substr(0, at)) + "…";
}

core::Json TaskSummary(const store::Task& task) {
  return core::Json{{"id", task.id},
                    {"workflow_id", task.workflow_id},
                    {"status", task.status},
                    {"goal", ShortenForAgent(task.goal, kSummaryGoalChars)},
                    {"reason", ShortenForAgent(task.waiting_reason, kSummaryReasonChars)},
                    {"assigned_agent_id", task.assigned_agent_id},
                    {"assigned_robot_id", task.assigned_robot_id},
                    {"updated_at", task.updated_at.FormatRFC3339Nano()}};
}

core::Json SubTaskSummary(const store::SubTask& subtask) {
  return core::Json{{"id", subtask.id},
                    {"task_id", subtask.task_id},
                    {"position", subtask.position},
                    {"kind", subtask.kind},
                    {"status", subtask.status},
                    {"goal", ShortenForAgent(subtask.goal, kSummaryGoalChars)},
                    {"updated_at", subtask.updated_at.FormatRFC3339Nano()}};
}

core::Json RunSummary(const store::RunSession& run) {
  return core::Json{{"id", run.id},
                    {"conversation_id", run.conversation_id},
                    {"agent_id", run.agent_id},
                    {"robot_id", run.robot_id},
                    {"status", run.status},
                    {"started_at", run.started_at.FormatRFC3339Nano()},
                    {"updated_at", run.updated_at.FormatRFC3339Nano()}};
}

core::Json ExecutionSummary(const store::RobotExecution& execution) {
  // An absent list counts as 0, just like an empty one, so the output does not tell them apart.
  const std::size_t artifacts = execution.artifact_refs ? execution.artifact_refs->size() : 0;
  return core::Json{{"id", execution.id},
                    {"workflow_id", execution.workflow_id},
                    {"task_id", execution.task_id},
                    {"subtask_id", execution.subtask_id},
                    {"run_id", execution.run_id},
                    {"robot_id", execution.robot_id},
                    {"skill_name", execution.skill_name},
                    {"skill_version", execution.skill_version},
                    {"status", execution.status},
                    {"stage", execution.stage},
                    {"progress", execution.progress ? core::Json(*execution.progress) : core::Json()},
                    {"has_result", HasEntries(execution.result)},
                    {"has_error", HasEntries(execution.error)},
                    {"artifact_count", artifacts},
                    {"updated_at", execution.updated_at.FormatRFC3339Nano()}};
}

}  // namespace talveron::agent::robottools
