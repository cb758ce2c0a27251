// The short views of tasks, subtasks, runs and executions that robot.get
// shows an agent, and the shortening of long texts for agents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/json_fwd.h"

namespace talveron::store {
struct Task;
struct SubTask;
struct RunSession;
struct RobotExecution;
}  // namespace talveron::store

namespace talveron::agent::robottools {

// How many characters of a goal and of a waiting reason a summary keeps.
inline constexpr std::size_t kSummaryGoalChars = 512;
inline constexpr std::size_t kSummaryReasonChars = 256;

// text itself when it has at most max_chars Unicode characters; else its
// first max_chars characters followed by "…". A byte outside valid UTF-8
// counts as one character.
std::string ShortenForAgent(std::string_view text, std::size_t max_chars);

// {"id", "workflow_id", "status", "goal", "reason", "assigned_agent_id",
// "assigned_robot_id", "updated_at"}; goal and reason shortened.
core::Json TaskSummary(const store::Task& task);
// {"id", "task_id", "position", "kind", "status", "goal", "updated_at"}.
core::Json SubTaskSummary(const store::SubTask& subtask);
// {"id", "conversation_id", "agent_id", "robot_id", "status", "started_at",
// "updated_at"}.
core::Json RunSummary(const store::RunSession& run);
// The 15 keys {"id", "workflow_id", "task_id", "subtask_id", "run_id",
// "robot_id", "skill_name", "skill_version", "status", "stage", "progress"
// (null when unknown), "has_result", "has_error", "artifact_count",
// "updated_at"}.
core::Json ExecutionSummary(const store::RobotExecution& execution);

}  // namespace talveron::agent::robottools
