// Tools of connected MCP servers as agent tools.
//
// An adapted MCP tool is shown to the model like a registry tool (see
// tool_adapter.h): SafeToolName of its dotted name "<server>.<tool>", a
// description "[<dotted name>] <description>" and its parameter schema. A
// call goes to the MCPCaller with the server's name and the tool's own name
// on that server, unchanged ("read-file" of "fs" is offered as
// "fs_read-file" and called as "read-file"); result and error come back
// unchanged. Adapted tools never change; many runs may call them at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/tool.h"
#include "internal/tool/definition.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

class MCPCaller;

// One tool of an MCP server as the catalog describes it.
struct MCPTool {
  // name: the dotted name "<server>.<tool>"; namespace_name: the server.
  tool::Definition definition{};
  std::string server{};
  // The tool's name on its server.
  std::string tool{};
};

// One adapter per tool, in their order, all calling through caller. Fails
// as AdaptTools does, adapting nothing: two different dotted names with one
// model-side name, or a parameter text that is no schema.
core::Result<std::vector<std::shared_ptr<framework::Tool>>> AdaptMCPTools(const std::vector<MCPTool>& tools,
                                                                          std::shared_ptr<MCPCaller> caller);

}  // namespace talveron::agent::runner
