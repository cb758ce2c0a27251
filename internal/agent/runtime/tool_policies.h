// The tool policies of restricted runs (a Plan Mode leader, task planning,
// robot decisions and task recovery): each refuses tools outside its run's
// list with an ordinary failed tool result, and a repetition guard around
// it ends the run when the agent keeps making the same failing call.
//
// The policies sit at the agent runner's tool policy guard point
// (runner::ToolCallGuard), which hands them the tool's dotted name.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/agent/runner/tool_call_guard.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runtime {

// The refusal every refusing policy answers with instead of running the
// tool: {"ok":false,"error":{"code":"TOOL_ERROR","message":…,"retryable":false}}.
inline constexpr std::string_view kToolRefusedCode = "TOOL_ERROR";

// A task planning run: "skill", "map.query" and "interaction.ask".
// Refuses "Planning Run 不允许调用工具 \"<name>\"".
class PlanningToolPolicy final : public runner::ToolCallGuard {
 public:
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                         std::string_view arguments, const runner::ToolCallEndpoint& next) override;
};

// The leader of a Plan Mode conversation: the read-only file tools "ls",
// "read_file", "glob" and "grep", "skill", every "system." tool,
// "artifact.get", "artifact.list", "map.query", "interaction.ask",
// "plan.suggest" and "robot.get". Refuses "Plan Mode 不允许调用工具 \"<name>\"".
class ConversationPlanToolPolicy final : public runner::ToolCallGuard {
 public:
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                         std::string_view arguments, const runner::ToolCallEndpoint& next) override;
};

// A robot decision or task recovery run: exactly the allowed names.
// Refuses "当前 Task 决策 Run 不允许调用工具 \"<name>\"".
class TaskDecisionToolPolicy final : public runner::ToolCallGuard {
 public:
  explicit TaskDecisionToolPolicy(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  const std::set<std::string>& Allowed() const { return allowed_; }

  core::Result<std::string> WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                         std::string_view arguments, const runner::ToolCallEndpoint& next) override;

 private:
  const std::set<std::string> allowed_;
};

// The repetition guard around a policy. A call fails in its sense when its
// result is a failure envelope that is not retryable; the same failing call
// (tool, code and message) twice in a row, in the order the calls finish,
// ends the run with the error
//   "Agent 连续调用工具 \"<name>\" 得到相同错误且没有新增证据: <code>: <message>"
// Any other result (success, retryable failure, no envelope) breaks the
// series. One guard serves one runtime.
class NoProgressToolPolicy final : public runner::ToolCallGuard {
 public:
  explicit NoProgressToolPolicy(std::shared_ptr<runner::ToolCallGuard> next) : next_(std::move(next)) {}
  const runner::ToolCallGuard& Inner() const { return *next_; }

  core::Result<std::string> WrapToolCall(const core::Context& ctx, const runner::ToolCallMeta& meta,
                                         std::string_view arguments, const runner::ToolCallEndpoint& next) override
      EXCLUDES(mu_);

 private:
  const std::shared_ptr<runner::ToolCallGuard> next_;
  core::Mutex mu_;
  std::string last_key_ GUARDED_BY(mu_);  // empty: the previous call did not fail
};

// The last failed tool result of a task run.
struct PurposeToolFailure {
  std::string tool;  // its registered name ("robot.get")
  std::string code;
  std::string message;
  bool operator==(const PurposeToolFailure&) const = default;
};

// The failure of a tool result: a failure envelope with an error; none for
// a success or a text that is not an envelope.
std::optional<PurposeToolFailure> ParsePurposeToolFailure(std::string_view tool_name, std::string_view result);

// Why a robot agent's execution run produced no robot execution:
//   "Robot Agent未成功建立Robot Execution；最后工具错误 <tool>/<code>: <message>"
//   "Robot Agent未成功建立Robot Execution；本Run没有产生可关联的robot.run执行记录"
core::Error MissingRobotExecutionError(const std::optional<PurposeToolFailure>& last_failure);

}  // namespace talveron::agent::runtime
