/*
 * Supplies stub tools for tests: MakeTool fills in a complete definition, which the registry
 * accepts when name and namespace are not empty, and pairs it with an optional function.
 */
#include "internal/tool/tool_testing.h"

#include <utility>

#include "internal/tool/result.h"

namespace talveron::tool {

FuncTool::FuncTool(Definition def, RunFunc run) : def_(std::move(def)), run_(std::move(run)) {}

Definition FuncTool::Def() const { return def_; }

core::Result<std::string> FuncTool::Run(const core::Context& ctx, std::string_view args_json) {
  // An empty std::function would throw when called, so a tool without one answers with plain
  // success.
  if (!run_) return OKResult();
  return run_(ctx, args_json);
}

Definition TestDefinition(std::string name, std::string namespace_name, core::Duration timeout) {
  Definition def;
  // Must come before the next line, which moves name away.
  def.description = "test tool " + name;
  def.name = std::move(name);
  def.namespace_name = std::move(namespace_name);
  def.parameters_json = R"({"type":"object"})";
  def.annotations.risk = "low";
  def.annotations.timeout = timeout;
  return def;
}

std::shared_ptr<FuncTool> MakeTool(std::string name, std::string namespace_name, RunFunc run) {
  return std::make_shared<FuncTool>(TestDefinition(std::move(name), std::move(namespace_name)), std::move(run));
}

}  // namespace talveron::tool
