// GET /api/v1/tools: the tools agents can call, grouped by source: the
// built-in tools of the tool registry, then the tools of the configured MCP
// servers.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"

namespace talveron::tool {
class Registry;
struct Definition;
}  // namespace talveron::tool
namespace talveron::mcpregistry {
class Registry;
struct Entry;
}  // namespace talveron::mcpregistry

namespace talveron::server::agentapi {

// A built-in tool: {"name", "namespace", "description", "risk", "schema"
// (the parameter schema as JSON, left out when empty), "health": "healthy"}.
core::Json BuiltinToolView(const tool::Definition& def);
// An MCP tool: {"name" (server.tool), "namespace" and "server" (the
// server), "description", "risk", "schema" (left out when empty), "health"
// (the server's), "updated_at" (always; the zero time
// "0001-01-01T00:00:00Z" when never set)}.
core::Json MCPToolView(const mcpregistry::Entry& entry);

class ToolsHandler {
 public:
  // registry and mcp must outlive the handler; mcp may be null (no MCP
  // catalog: only the built-in group is listed).
  ToolsHandler(const tool::Registry& registry, const mcpregistry::Registry* mcp) : registry_(registry), mcp_(mcp) {}

  // GET /tools: 200 {"sources": [{"kind": "builtin", "tools": [...]},
  // {"kind": "mcp", "tools": [...]}]}, each sorted by name.
  void HandleListTools(http::ResponseWriter& w, http::Request& r);

 private:
  const tool::Registry& registry_;
  const mcpregistry::Registry* mcp_;
};

// The route module of GET "/api/v1/tools".
api::RouteModule ToolRoutes(ToolsHandler& handler);

}  // namespace talveron::server::agentapi
