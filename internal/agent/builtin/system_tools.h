// The three system tools: "system.time", "system.echo" and "system.calc".
// They hold no state and may run concurrently without limit.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::core {
class Clock;
}

namespace talveron::agent::builtin {

// {"time": the clock's current time in UTC, RFC 3339 to the second}. The
// arguments are not read, so any text is accepted.
class SystemTimeTool final : public tool::Tool {
 public:
  // clock must outlive the tool.
  explicit SystemTimeTool(const core::Clock& clock) : clock_(clock) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  const core::Clock& clock_;
};

// {"text": the "text" argument unchanged}; a missing text echoes "".
class SystemEchoTool final : public tool::Tool {
 public:
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;
};

// {"result": a op b} for op "+", "-", "*" or "/". Refusals:
//   "/" with b zero (either sign)  DIVIDE_BY_ZERO "除数不能为零"
//   any other op                   UNKNOWN_OPERATOR "不支持的运算符 \"<op>\"（仅支持 + - * /）"
// A result that is not finite cannot be written and fails with the
// encoding error (the executor's TOOL_ERROR).
class SystemCalcTool final : public tool::Tool {
 public:
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;
};

}  // namespace talveron::agent::builtin
