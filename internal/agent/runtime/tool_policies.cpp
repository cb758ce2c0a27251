/*
 * Limits which tools a restricted run may call and ends a run that keeps hitting the same failure.
 * The three list policies either pass a call on to the next endpoint or answer with a refusal
 * envelope, which the agent sees as an ordinary failed result. NoProgressToolPolicy wraps such a
 * policy and compares each failure with the one before, so repeated refusals count as well. Its
 * envelope reader also serves ParsePurposeToolFailure, whose outcome MissingRobotExecutionError
 * turns into a message.
 */
#include "internal/agent/runtime/tool_policies.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/tool/result.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::array<std::string_view, 3> kPlanningTools = {"skill", "map.query", "interaction.ask"};
// The agent's read-only file tools a Plan Mode leader keeps.
constexpr std::array<std::string_view, 4> kConversationPlanningFilesystemTools = {"ls", "read_file", "glob", "grep"};
constexpr std::array<std::string_view, 7> kConversationPlanTools = {
    "skill", "artifact.get", "artifact.list", "map.query", "interaction.ask", "plan.suggest", "robot.get"};
// The dot is part of the match: "system.time" passes, "system" and "systemtime" do not.
constexpr std::string_view kSystemPrefix = "system.";

template <size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Gives back text, not an error, so the run goes on after a refusal. The final false marks it as
// not retryable, which is what lets the repetition guard count it.
std::string Refusal(std::string_view message, std::string_view tool) {
  return tool::ErrorResult(kToolRefusedCode, std::string(message) + " " + core::Quote(tool), false);
}

// The failure of an envelope: ok false with an error object.
struct EnvelopeFailure {
  std::string code;
  std::string message;
  // An envelope that leaves this out counts as not retryable.
  bool retryable = false;
};

std::optional<EnvelopeFailure> ReadFailure(std::string_view result) {
  // With exceptions off, text that is not JSON yields a discarded value instead of a throw; tools
  // may answer in plain text.
  auto parsed = nlohmann::json::parse(result, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  // A missing "ok" reads as false; one of another type does not read.
  auto ok = parsed.find("ok");
  if (ok != parsed.end() && (!ok->is_boolean() || ok->get<bool>())) return std::nullopt;
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  EnvelopeFailure out;
  // A missing code or message, or one of another type, stays empty and does not disqualify the
  // envelope: {"error":{}} is a failure with both empty.
  if (auto code = error->find("code"); code != error->end() && code->is_string()) out.code = code->get<std::string>();
  if (auto message = error->find("message"); message != error->end() && message->is_string()) {
    out.message = message->get<std::string>();
  }
  if (auto retryable = error->find("retryable"); retryable != error->end() && retryable->is_boolean()) {
    out.retryable = retryable->get<bool>();
  }
  return out;
}

}  // namespace

core::Result<std::string> PlanningToolPolicy::WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                                           std::string_view arguments,
                                                           const runner::ToolCallEndpoint& next) {
  if (Contains(kPlanningTools, meta.name)) return next(ctx, arguments);
  return Refusal("Planning Run 不允许调用工具", meta.name);
}

core::Result<std::string> ConversationPlanToolPolicy::WrapToolCall(const core::Context& ctx,
                                                                   const runner::ToolCallMeta& meta,
                                                                   std::string_view arguments,
                                                                   const runner::ToolCallEndpoint& next) {
  const std::string_view name = meta.name;
  bool allowed = Contains(kConversationPlanningFilesystemTools, name) || Contains(kConversationPlanTools, name) ||
                 name.starts_with(kSystemPrefix);
  if (allowed) return next(ctx, arguments);
  return Refusal("Plan Mode 不允许调用工具", name);
}

core::Result<std::string> TaskDecisionToolPolicy::WrapToolCall(const core::Context& ctx,
                                                               const runner::ToolCallMeta& meta,
                                                               std::string_view arguments,
                                                               const runner::ToolCallEndpoint& next) {
  // The set is const after construction, so calls may read it without a lock.
  if (allowed_.contains(meta.name)) return next(ctx, arguments);
  return Refusal("当前 Task 决策 Run 不允许调用工具", meta.name);
}

core::Result<std::string> NoProgressToolPolicy::WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                                             std::string_view arguments,
                                                             const runner::ToolCallEndpoint& next) {
  // The wrapped call runs without the lock, so a slow tool does not hold up others. With parallel
  // calls, "previous" therefore means the one that last reached the lock below.
  auto result = next_->WrapToolCall(ctx, meta, arguments, next);
  // An error from the chain is passed on before last_key_ is touched, so it neither extends nor
  // breaks a series.
  if (!result) return result;
  auto failure = ReadFailure(*result);
  if (!failure || failure->retryable) {
    core::MutexLock lock(mu_);
    last_key_.clear();
    return result;
  }
  // The key is name, code and message, separated by NUL so that text cannot shift from one part to
  // the next. The arguments are not in it: the same error after different arguments still counts
  // as a repeat. The separators also keep a key from being empty, so it cannot equal the cleared
  // state.
  std::string key = meta.name;
  key.push_back('\0');
  key += failure->code;
  key.push_back('\0');
  key += failure->message;
  bool repeated;
  {
    // Comparing and replacing under one lock keeps another call from slipping in between and being
    // missed as the previous failure.
    core::MutexLock lock(mu_);
    repeated = key == last_key_;
    last_key_ = std::move(key);
  }
  if (repeated) {
    // Returned as an error rather than as result text, because an envelope would only let the
    // agent try again.
    return core::Fail("Agent 连续调用工具 " + core::Quote(meta.name) + " 得到相同错误且没有新增证据: " + failure->code +
                      ": " + failure->message);
  }
  return result;
}

// Drops the retryable flag, so retryable failures are reported here although the repetition guard
// ignores them.
std::optional<PurposeToolFailure> ParsePurposeToolFailure(std::string_view tool_name, std::string_view result) {
  auto failure = ReadFailure(result);
  if (!failure) return std::nullopt;
  return PurposeToolFailure{std::string(tool_name), std::move(failure->code), std::move(failure->message)};
}

core::Error MissingRobotExecutionError(const std::optional<PurposeToolFailure>& last_failure) {
  if (last_failure) {
    return core::Error::New("Robot Agent未成功建立Robot Execution；最后工具错误 " + last_failure->tool + "/" +
                            last_failure->code + ": " + last_failure->message);
  }
  return core::Error::New("Robot Agent未成功建立Robot Execution；本Run没有产生可关联的robot.run执行记录");
}

}  // namespace talveron::agent::runtime
