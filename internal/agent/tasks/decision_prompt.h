// The prompt of a robot decision run: the fixed decision instruction, for
// a navigation decision the navigation addendum, then "\n请求：" and the
// request document. The document is one JSON object whose keys are
// written in ascending order: the facts of the workflow, task, subtask and
// robot execution, and what the robot skill sent with its request.
#pragma once

#include <string>
#include <string_view>

#include "internal/workflow/collaborators.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// The skill whose decisions are navigation decisions.
inline constexpr std::string_view kNavigationSkillName = "semantic-navigation";

// True when the execution's skill is exactly kNavigationSkillName.
bool IsNavigationDecision(std::string_view skill_name);

// The request document, always with fifteen keys:
//   assigned_robot_id, robot_execution_id, skill_name, subtask_goal,
//   subtask_spec, task_goal, task_input, workflow_goal from the records;
//   context, decision_key, decision_revision, reason, response_model,
//   response_schema, stage copied from the event payload (null when the
//   payload lacks them).
core::Json RobotAgentRequestDocument(const workflow::RobotAgentDecisionRequest& request);

// The fixed instruction and the navigation addendum (which begins with a
// line break).
std::string_view RobotAgentDecisionInstruction();
std::string_view NavigationDecisionAddendum();

// instruction + (addendum for navigation) + "\n请求：" + document.
std::string BuildRobotAgentRequestPrompt(std::string_view request_document, bool navigation);

}  // namespace talveron::agent::tasks
