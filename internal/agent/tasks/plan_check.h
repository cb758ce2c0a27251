// The contract of a planning run's answer: one JSON object with "summary"
// and "subtasks" and nothing else; a robot task's subtasks are all
// "robot_skill" steps naming a skill of the robot's catalog, each defined by
// exactly skill_name, skill_version and an intent object; any other task's
// subtasks are all "agent_step" steps.
#pragma once

#include <string_view>
#include <vector>

#include "internal/agent/tasks/robot_catalog.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// The key of a subtask's step definition in a plan.
inline constexpr std::string_view kStepDefinitionKey = "spec";

// The subtask drafts of an answer object's list under key (none when the
// key is missing or null); each draft holds only "id", "kind", "goal",
// "spec", "completion_criteria" and "depends_on". A broken entry is named
// "<key>[<index>]".
core::Result<std::vector<store::SubTaskDraft>> DecodeSubTaskDraftList(const core::Json& object, const char* key);

// The plan the text holds, or the first broken rule:
//   "Task Planning Run 返回非法 JSON: <cause>"
//   "Task Planning Run 未返回 SubTask: <ErrInvalidState>"
//   "Robot Task 只能生成 robot_skill: <ErrInvalidState>"
//   "SubTask \"<id>\" 的 <kStepDefinitionKey> 必须且只能包含 skill_name、skill_version、intent: <cause>"
//   "SubTask \"<id>\" 引用了当前 Robot 未安装启用的 Skill \"<name>@<version>\": <ErrInvalidState>"
//   "SubTask \"<id>\" 的 <kStepDefinitionKey>.intent 必须是 JSON object: <ErrInvalidState>"
//   "非 Robot Task 只能生成 agent_step: <ErrInvalidState>"
// catalog is the robot's full catalog (unused for other tasks).
core::Result<workflow::TaskPlanResult> DecodeAndValidateTaskPlanResult(std::string_view text, const store::Task& task,
                                                                       const RobotTaskPlanningView& catalog);

}  // namespace talveron::agent::tasks
