// The prompt of a planning run: the fixed planning instruction ending with
// the marker "\n当前 Task：", the planning input document, and for a robot
// task the robot's execution catalog.
#pragma once

#include <optional>
#include <string>

#include "internal/agent/tasks/robot_catalog.h"
#include "internal/store/interactions.h"
#include "internal/store/workflows.h"

namespace talveron::agent::tasks {

// The fixed instruction; it ends with "\n当前 Task：".
extern const char* const kTaskPlanningInstruction;

// The compact JSON of {"interaction_answer": …, "task": …} (keys in
// ascending order; the answer left out when there is none).
std::string TaskPlanningInput(const store::TaskDraft& task, const std::optional<store::Interaction>& answer);

// "\n已分配 Robot 的统一执行目录：" and the catalog's JSON without the
// skills' required and stop actions.
std::string RobotCatalogPromptText(const RobotTaskPlanningView& catalog);

std::string BuildTaskPlanningPrompt(const std::string& input_document, const std::string& robot_catalog_text);

}  // namespace talveron::agent::tasks
