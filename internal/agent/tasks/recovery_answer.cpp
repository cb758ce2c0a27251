/*
 * Turns the final text of a recovery run into a decision in two stages. The first reads the JSON
 * structure and field types, and its errors share one wrapping message. The second checks that the
 * decision and the replacements fit together, and its errors wrap store::ErrInvalidState, so
 * callers can tell the two kinds apart.
 */
#include "internal/agent/tasks/recovery_answer.h"

#include <fmt/format.h>

#include "internal/agent/tasks/plan_check.h"
#include "internal/agent/tasks/strict_json.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

constexpr std::string_view kRevisePending = "revise_pending";
constexpr std::string_view kFailTask = "fail_task";

// The string under key; empty when it is missing or null.
core::Result<std::string> OptionalString(const core::Json& object, const char* key) {
  auto it = object.find(key);
  // Absence is not an error at this stage. For {"summary":"x"} the decision becomes an empty
  // string, which ReadTaskRecoveryAnswer then refuses as an invalid decision, whereas a missing
  // summary is accepted as empty.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(fmt::format("字段 {} 必须是字符串", key));
  return it->get<std::string>();
}

core::Result<workflow::TaskRecoveryDecision> DecodeRecoveryAnswer(std::string_view text) {
  auto value = DecodeStrictJSON(text);
  if (!value) return core::Fail(value.error());
  // Refuses the whole answer over one extra key, before any field is read.
  if (auto st = RefuseUnknownKeys(*value, {"decision", "summary", "replacements"}); !st) return core::Fail(st.error());
  workflow::TaskRecoveryDecision out;
  auto decision = OptionalString(*value, "decision");
  if (!decision) return core::Fail(decision.error());
  auto summary = OptionalString(*value, "summary");
  if (!summary) return core::Fail(summary.error());
  auto replacements = DecodeSubTaskDraftList(*value, "replacements");
  if (!replacements) return core::Fail(replacements.error());
  out.decision = std::move(*decision);
  out.summary = std::move(*summary);
  out.replacements = std::move(*replacements);
  return out;
}

core::Error RecoveryContractError(std::string message) {
  return core::Error::Wrap(std::move(message), store::ErrInvalidState);
}

}  // namespace

core::Result<workflow::TaskRecoveryDecision> ReadTaskRecoveryAnswer(std::string_view text) {
  auto answer = DecodeRecoveryAnswer(text);
  if (!answer) return core::Fail(core::Error::Wrap("Task recovery 返回非法结构", answer.error()));
  if (answer->decision == kFailTask) {
    // Steps sent along with fail_task contradict it, so the answer is refused rather than the
    // steps being dropped silently.
    if (!answer->replacements.empty()) return core::Fail(RecoveryContractError("fail_task 不得携带替代步骤"));
  } else if (answer->decision == kRevisePending) {
    if (answer->replacements.empty()) return core::Fail(RecoveryContractError("Task recovery 缺少替代步骤"));
  } else {
    return core::Fail(RecoveryContractError("Task recovery decision 非法"));
  }
  return answer;
}

}  // namespace talveron::agent::tasks
