// Tools of the tool registry as agent tools.
//
// An adapted tool shows the model SafeToolName of its dotted name, a
// description "[<dotted name>] <description>" and its parameter schema; a
// call runs ExecuteOne of the executor under the dotted name, its result
// text and error returned unchanged. The dotted name stays reachable
// through ToolNamed, by which the guard links map model-side names back.
// Adapted tools never change; they may be called from many runs at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/tool.h"
#include "internal/tool/definition.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::tool {
class Executor;
}

namespace talveron::agent::runner {

// A tool known by a dotted name (the adapters of registry and MCP tools;
// delegation tools are not).
class ToolNamed {
 public:
  virtual ~ToolNamed() = default;
  virtual std::string FullName() const = 0;
};

// The dotted name of a tool that has one, else empty.
std::string FullNameOf(const framework::Tool& tool);

// The parameter text of def read as a JSON Schema document (a JSON object);
// anything else, the empty text included, fails
// "工具 \"<name>\" 的参数 schema 非法: <cause>".
core::Result<core::Json> ParseToolSchema(const tool::Definition& def);

// What the model is shown of a tool: SafeToolName of the dotted name,
// "[<dotted name>] <description>" and the schema as compact JSON text.
kernel::ToolInfo ToolInfoOf(const core::Json& schema, const tool::Definition& def);

// One adapter per definition, in their order. Fails, adapting nothing,
// when two different dotted names have one model-side name
// ("工具名净化后冲突: \"<earlier>\" 与 \"<this>\" 都映射为 \"<model-side>\"";
// the very same name twice is adapted twice) or when a parameter text is
// no schema (ParseToolSchema). The tools share the executor.
core::Result<std::vector<std::shared_ptr<framework::Tool>>> AdaptTools(const std::vector<tool::Definition>& defs,
                                                                       std::shared_ptr<tool::Executor> executor);

}  // namespace talveron::agent::runner
