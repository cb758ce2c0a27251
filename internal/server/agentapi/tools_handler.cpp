/*
 * Answers the tool listing as JSON. The handler reads the built-in registry and, if there is one,
 * the MCP catalog anew on each request, turns every definition or entry into a view, and wraps the
 * views in one group per source. Views and groups are plain values, moved into the body and
 * written with status 200; the handler keeps no state besides its registry references. Keys appear
 * in the order they are set, so moving an assignment changes the answer's text.
 */
#include "internal/server/agentapi/tools_handler.h"

#include <string>
#include <utility>

#include "internal/mcpregistry/entry.h"
#include "internal/mcpregistry/registry.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "internal/tool/definition.h"
#include "internal/tool/registry.h"
#include "pkg/core/json.h"

namespace talveron::server::agentapi {

namespace {

// The schema text as raw JSON; left out when empty.
void AddSchema(core::Json& view, const std::string& schema) {
  // Inserted as JSON and not as a quoted string, so clients get an object they can read directly.
  if (!schema.empty()) view["schema"] = core::RawJSON(schema);
}

core::Json Group(std::string_view kind, core::Json tools) {
  core::Json group = core::Json::object();
  group["kind"] = kind;
  group["tools"] = std::move(tools);
  return group;
}

}  // namespace

core::Json BuiltinToolView(const tool::Definition& def) {
  core::Json view = core::Json::object();
  view["name"] = def.name;
  view["namespace"] = def.namespace_name;
  view["description"] = def.description;
  view["risk"] = def.annotations.risk;
  AddSchema(view, def.parameters_json);
  // A built-in tool has no server behind it whose health could vary, hence the constant.
  view["health"] = mcpregistry::kHealthy;
  return view;
}

core::Json MCPToolView(const mcpregistry::Entry& entry) {
  core::Json view = core::Json::object();
  view["name"] = entry.full_name;
  view["namespace"] = entry.server;
  view["description"] = entry.description;
  view["risk"] = entry.risk;
  AddSchema(view, entry.schema_json);
  view["health"] = entry.health;
  // namespace repeats the server even when it is empty; the server key is then left out.
  if (!entry.server.empty()) view["server"] = entry.server;
  view["updated_at"] = entry.updated_at.FormatRFC3339Nano();
  return view;
}

void ToolsHandler::HandleListTools(http::ResponseWriter& w, http::Request&) {
  core::Json sources = core::Json::array();
  core::Json builtin = core::Json::array();
  for (const auto& def : registry_.List()) builtin.push_back(BuiltinToolView(def));
  sources.push_back(Group("builtin", std::move(builtin)));
  // A null catalog drops the group, whereas a catalog without tools still gives a group with an
  // empty list.
  if (mcp_ != nullptr) {
    core::Json mcp = core::Json::array();
    for (const auto& entry : mcp_->List()) mcp.push_back(MCPToolView(entry));
    sources.push_back(Group("mcp", std::move(mcp)));
  }
  core::Json body = core::Json::object();
  body["sources"] = std::move(sources);
  http::WriteJSON(w, 200, body);
}

api::RouteModule ToolRoutes(ToolsHandler& h) {
  // The handler is captured by reference, so it must live as long as the router that holds this
  // route.
  return [&h](const http::Group&, const http::Group& api) {
    api.Get("/tools", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListTools(w, r); });
  };
}

}  // namespace talveron::server::agentapi
