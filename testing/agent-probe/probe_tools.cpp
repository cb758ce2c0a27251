/*
 * Gives an agent run four small tools whose outcome a test can predict. One class adapts a plain
 * function to the Tool interface, so each tool is just a description paired with a function.
 * Failures and requests for approval both leave a tool as a failed result.
 */
#include "testing/agent-probe/probe_tools.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "internal/agent/runner/tool_interrupt.h"
#include "pkg/core/json.h"

namespace talveron::agent_probe {
namespace {

using agent::framework::Tool;
using agent::kernel::ToolInfo;

class ProbeTool final : public Tool {
 public:
  using Fn = std::function<core::Result<std::string>(const core::Context&, std::string_view)>;
  ProbeTool(ToolInfo info, Fn fn) : info_(std::move(info)), fn_(std::move(fn)) {}
  ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return info_;
  }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    return fn_(ctx, arguments);
  }

 private:
  ToolInfo info_;
  Fn fn_;
};

// Text that is not a JSON object, or an object without an integer ms, leaves the wait at 0:
// {"ms":20} gives "slept 20ms", while {"ms":"20"} gives "slept 0ms".
core::Result<std::string> Sleep(const core::Context& ctx, std::string_view arguments) {
  int64_t ms = 0;
  if (auto json = core::Parse(arguments); json && json->is_object() && (*json)["ms"].is_number_integer()) {
    ms = (*json)["ms"].get<int64_t>();
  }
  // A false result means ctx ended before the time was up; the call then fails with the context's
  // own error.
  if (!ctx.SleepFor(std::chrono::milliseconds(ms))) return core::Fail(*ctx.Err());
  return "slept " + std::to_string(ms) + "ms";
}

// Runs more than once for one call: the first run interrupts with the question, and the run after
// resumption starts from the top and looks for the answer.
core::Result<std::string> Approve(const core::Context& ctx, std::string_view arguments) {
  const std::string args(arguments);
  if (!agent::runner::ToolCallWasInterrupted(ctx)) {
    return core::Fail(agent::runner::InterruptToolCall(ctx, "是否批准执行 interrupt？参数: " + args));
  }
  auto [target, has, approved] = agent::runner::ToolCallResumed<bool>(ctx);
  (void)target;
  // Interrupted before, but resumed without a bool for this call: interrupt again rather than read
  // approved as a decision.
  if (!has) return core::Fail(agent::runner::InterruptToolCall(ctx, std::any()));
  return (approved ? "approved: " : "rejected: ") + args;
}

}  // namespace

std::vector<std::shared_ptr<Tool>> ProbeTools() {
  const std::string any_object = "{\"type\":\"object\"}";
  return {
      std::make_shared<ProbeTool>(
          ToolInfo{"echo", "返回参数原文", any_object},
          [](const core::Context&, std::string_view a) -> core::Result<std::string> { return std::string(a); }),
      std::make_shared<ProbeTool>(
          ToolInfo{"sleep", "等待 ms 毫秒", "{\"type\":\"object\",\"properties\":{\"ms\":{\"type\":\"integer\"}}}"},
          Sleep),
      std::make_shared<ProbeTool>(ToolInfo{"fail", "总是失败", any_object},
                                  [](const core::Context&, std::string_view) -> core::Result<std::string> {
                                    return core::Fail("probe tool failure");
                                  }),
      std::make_shared<ProbeTool>(ToolInfo{"interrupt", "需要人工批准", any_object}, Approve),
  };
}

}  // namespace talveron::agent_probe
