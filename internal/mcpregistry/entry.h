// The records of the MCP tool catalog: one entry per tool of a configured
// server, the server definitions it is kept from, and what a
// synchronisation changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runner/mcp_tool_adapter.h"
#include "internal/tool/definition.h"
#include "pkg/core/timeutil.h"
#include "pkg/mcp/config.h"

namespace talveron::mcpregistry {

// The health of a server and of its entries.
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kUnavailable = "unavailable";
// The risk of the tools of a server that gives none.
inline constexpr std::string_view kDefaultRisk = "medium";
// The source kind of every catalog entry.
inline constexpr std::string_view kSourceMCP = "mcp";

// One configured server.
struct ServerSpec {
  mcp::ServerConfig config{};
  // The risk of all of the server's tools; empty means "medium".
  std::string risk{};
};

// Whether two server definitions are the same in every field: the same
// connection (equal mcp::ConfigKey) and the same risk.
bool SameServerDef(const ServerSpec& a, const ServerSpec& b);

// One tool of one server.
struct Entry {
  std::string full_name{};    // server name, ".", tool name
  std::string server{};       // the server's name
  std::string tool{};         // the tool's name on its server
  std::string description{};  // the server's, or full_name when it gives none
  std::string schema_json{};  // the input schema, or {"type":"object"} when it has none
  std::string risk{};         // the server's configured risk, or "medium"
  std::string source_kind{};  // always "mcp"
  std::string health{};       // the server's health: "healthy" or "unavailable"
  core::Time updated_at{};    // when the entry was last added or changed

  // The tool definition of the entry: name full_name, namespace server,
  // the description, parameters schema_json and the risk, with no time
  // limit and both flags false.
  tool::Definition Definition() const;
};

// The entries as the agent runner's MCP tool adapters take them.
std::vector<agent::runner::MCPTool> MCPToolsOf(const std::vector<Entry>& entries);

// What one synchronisation of a server changed: full names, each list
// sorted in byte order.
struct SyncReport {
  std::vector<std::string> added{};
  std::vector<std::string> updated{};
  std::vector<std::string> removed{};

  bool Empty() const { return added.empty() && updated.empty() && removed.empty(); }
};

}  // namespace talveron::mcpregistry
