// How agents call the tools of connected MCP servers. The MCP tool catalog's
// registry implements it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// Safe for concurrent calls.
class MCPCaller {
 public:
  virtual ~MCPCaller() = default;

  // Calls the tool by its own name on the server, with the argument object
  // as JSON text; returns the result text the model reads.
  virtual core::Result<std::string> CallTool(const core::Context& ctx, std::string_view server, std::string_view tool,
                                             std::string_view args_json) = 0;
};

}  // namespace talveron::agent::runner
