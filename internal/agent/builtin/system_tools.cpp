/*
 * Answers three small calls: the clock's time, an echoed text and one arithmetic step. The Def
 * methods share SystemDefinition for the fields they have in common. The two Run methods that take
 * arguments parse the JSON text, read the fields and check DecodeDone before they use a value.
 * Refusals come back as failed results, answers as JSON objects through tool::OKResult.
 */
#include "internal/agent/builtin/system_tools.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/arguments.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "pkg/core/clock.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

// parameters is a JSON Schema kept as plain text; it is not parsed here, so a slip in one of the
// literals does not show at this point.
tool::Definition SystemDefinition(std::string name, std::string description, std::string parameters) {
  tool::Definition def;
  def.name = std::move(name);
  def.namespace_name = "system";
  def.description = std::move(description);
  def.parameters_json = std::move(parameters);
  def.annotations.risk = "low";
  def.annotations.idempotent = true;
  return def;
}

}  // namespace

tool::Definition SystemTimeTool::Def() const {
  return SystemDefinition("system.time", "返回当前时间（UTC，RFC3339 格式）。需要知道当前日期/时间时使用。",
                          R"({"type":"object","properties":{},"additionalProperties":false})");
}

core::Result<std::string> SystemTimeTool::Run(const core::Context&, std::string_view) {
  return tool::OKResult(nlohmann::ordered_json{{"time", clock_.Now().FormatRFC3339()}});
}

tool::Definition SystemEchoTool::Def() const {
  return SystemDefinition(
      "system.echo", "原样回显输入文本。用于验证工具链路是否可用。",
      R"({"type":"object","properties":{"text":{"type":"string","description":"要回显的文本"}},"required":["text"],"additionalProperties":false})");
}

core::Result<std::string> SystemEchoTool::Run(const core::Context&, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  std::string text;
  core::JsonFields fields(*args, kArgumentsRecord);
  // A problem with the field surfaces in DecodeDone, so text may be used only after that check.
  fields.Text("text", text);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());
  return tool::OKResult(nlohmann::ordered_json{{"text", std::move(text)}});
}

tool::Definition SystemCalcTool::Def() const {
  // The adjacent raw literals join into one JSON text, so the commas at their ends must stay. The
  // enum tells the caller the operators, yet Run checks op again by itself.
  return SystemDefinition(
      "system.calc", "计算两个数的四则运算：a op b，op 取 +（加）-（减）*（乘）/（除）。",
      R"({"type":"object","properties":{"a":{"type":"number","description":"左操作数"},)"
      R"("op":{"type":"string","enum":["+","-","*","/"],"description":"运算符"},)"
      R"("b":{"type":"number","description":"右操作数"}},"required":["a","op","b"],"additionalProperties":false})");
}

core::Result<std::string> SystemCalcTool::Run(const core::Context&, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  double a = 0;
  double b = 0;
  std::string op;
  core::JsonFields fields(*args, kArgumentsRecord);
  // The three reads are chained and judged once by DecodeDone; the zeros above are just starting
  // values.
  fields.Number("a", a).Text("op", op).Number("b", b);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());

  double result = 0;
  if (op == "+") {
    result = a + b;
  } else if (op == "-") {
    result = a - b;
  } else if (op == "*") {
    result = a * b;
  } else if (op == "/") {
    // Tested before dividing, because a floating-point division by zero would give an infinity or
    // NaN instead of an error.
    if (b == 0) return core::Fail(tool::NewError("DIVIDE_BY_ZERO", "除数不能为零", false));
    // Both operands are doubles, so 7 / 2 gives 3.5 and not 3.
    result = a / b;
  } else {
    return core::Fail(
        tool::NewError("UNKNOWN_OPERATOR", "不支持的运算符 " + core::Quote(op) + "（仅支持 + - * /）", false));
  }
  return tool::OKResult(nlohmann::ordered_json{{"result", result}});
}

}  // namespace talveron::agent::builtin
