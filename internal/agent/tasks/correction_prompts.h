// What a task-side agent is told when its answer broke the machine
// contract of the caller, followed directly by the validation error.
#pragma once

#include <string>
#include <string_view>

namespace talveron::agent::tasks {

// After a planning answer was refused.
std::string TaskPlanningCorrectionPrompt(std::string_view validation_error);
// After a robot decision answer was refused.
std::string RobotDecisionCorrectionPrompt(std::string_view validation_error);

}  // namespace talveron::agent::tasks
