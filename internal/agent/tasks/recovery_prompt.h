// The prompt of a task recovery run: the fixed recovery instruction, which
// ends with "\n恢复上下文：", then the recovery context document. The
// document is one JSON object whose keys are written in ascending order;
// embedded records keep their own key order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/tasks/robot_catalog.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// The task's subtasks in position order; none when the store cannot list
// them (a recovery then sees no remaining steps).
std::vector<store::SubTask> MustListSubTasks(store::Workflows& workflows, const std::string& task_id);

// The recovery context: approved_scope, failed_subtask, interaction_answer
// (null without an answer), pending_subtasks (a list, empty when none),
// robot_catalog (with the skills' required and stop actions),
// robot_execution, task_goal and workflow_goal.
core::Json TaskRecoveryContextDocument(const workflow::TaskRecoveryRequest& request,
                                       const RobotTaskPlanningView& catalog,
                                       const std::vector<store::SubTask>& pending_subtasks);

// The fixed instruction; it ends with "\n恢复上下文：".
std::string_view TaskRecoveryInstruction();

// instruction + document.
std::string BuildTaskRecoveryPrompt(std::string_view context_document);

}  // namespace talveron::agent::tasks
