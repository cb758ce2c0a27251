/*
 * Compares server definitions and converts catalog entries into the records the agent runner
 * takes.
 */
#include "internal/mcpregistry/entry.h"

namespace talveron::mcpregistry {

bool SameServerDef(const ServerSpec& a, const ServerSpec& b) {
  // Risks are compared as written: an empty risk differs from "medium", though entries of both get
  // medium risk.
  return a.risk == b.risk && mcp::ConfigKey(a.config) == mcp::ConfigKey(b.config);
}

tool::Definition Entry::Definition() const {
  tool::Definition def;
  def.name = full_name;
  def.namespace_name = server;
  def.description = description;
  def.parameters_json = schema_json;
  def.annotations.risk = risk;
  return def;
}

std::vector<agent::runner::MCPTool> MCPToolsOf(const std::vector<Entry>& entries) {
  std::vector<agent::runner::MCPTool> tools;
  tools.reserve(entries.size());
  for (const Entry& entry : entries) tools.push_back({entry.Definition(), entry.server, entry.tool});
  return tools;
}

}  // namespace talveron::mcpregistry
