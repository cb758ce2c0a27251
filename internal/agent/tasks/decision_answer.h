// The answer of a robot decision run: one JSON object shaped by the robot
// skill's reply schema, with none of the keys that would steer the robot
// beyond one local decision at its top level. Every refusal wraps the
// workflow's ErrRobotAgentDecisionInvalid.
#pragma once

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// The object the final text holds, read strictly; otherwise
//   "Robot Agent 回复不是类型化 JSON: <reading error>: <ErrRobotAgentDecisionInvalid>"
core::Result<core::Json> ReadRobotAgentDecision(std::string_view text);

// Refuses an empty decision ("Robot Agent 回复为空: …") and the first of
// the top-level keys "python", "trajectory", "stage", "action_type" it
// holds ("Robot Agent 回复包含禁止字段 \"<key>\": …"). Nested objects are
// not looked into; the decision is not compared with the reply schema.
core::Status CheckRobotAgentDecision(const core::Json& decision);

}  // namespace talveron::agent::tasks
