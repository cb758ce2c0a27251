/*
 * Turns a robot agent's final text into a decision in two separate steps, a strict read and then a
 * check of the parsed value; the read does not run the check, so a caller that needs both must
 * call both.
 */
#include "internal/agent/tasks/decision_answer.h"

#include <fmt/format.h>

#include "internal/agent/tasks/strict_json.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

core::Result<core::Json> ReadRobotAgentDecision(std::string_view text) {
  auto value = DecodeStrictJSON(text);
  // A failed decode and a value that is no object end in the same status, so the one branch below
  // words both refusals.
  core::Status object = value ? RequireJSONObject(*value) : core::Status(std::unexpected(value.error()));
  if (!object) {
    return core::Fail(core::Error::Wrap("Robot Agent 回复不是类型化 JSON: " + object.error().Message(),
                                        workflow::ErrRobotAgentDecisionInvalid));
  }
  return std::move(*value);
}

core::Status CheckRobotAgentDecision(const core::Json& decision) {
  if (!decision.is_object() || decision.empty()) {
    return core::Fail(core::Error::Wrap("Robot Agent 回复为空", workflow::ErrRobotAgentDecisionInvalid));
  }
  // The order of this list decides which key is named: {"stage":1,"python":2} is refused for
  // python.
  for (const char* key : {"python", "trajectory", "stage", "action_type"}) {
    if (decision.contains(key)) {
      return core::Fail(core::Error::Wrap(fmt::format("Robot Agent 回复包含禁止字段 {}", core::Quote(key)),
                                          workflow::ErrRobotAgentDecisionInvalid));
    }
  }
  return core::Ok();
}

}  // namespace talveron::agent::tasks
