// The agent tool view: for one agent of one conversation, every tool it
// would see, with where the tool comes from and how it reaches the model.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/definition.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::runtime {

// Sources of a tool in the view.
inline constexpr std::string_view kToolSourceBuiltin = "builtin";
inline constexpr std::string_view kToolSourceMCP = "mcp";
inline constexpr std::string_view kToolSourceExtra = "extra";
inline constexpr std::string_view kToolSourceAgent = "agent";
inline constexpr std::string_view kToolSourceSkill = "skill";
inline constexpr std::string_view kToolSourceFilesystem = "filesystem";
inline constexpr std::string_view kToolSourceToolSearch = "tool_search";
// How a tool reaches the model.
inline constexpr std::string_view kDeliveryDirect = "direct";
inline constexpr std::string_view kDeliveryToolSearch = "tool_search";
inline constexpr std::string_view kDeliveryAgentTool = "agent_tool";
inline constexpr std::string_view kDeliveryMiddleware = "middleware";

struct SessionAgentToolView {
  std::string name;
  std::string model_name;  // the name the model calls it by
  std::string namespace_name;
  std::string description;
  std::string risk;
  std::string schema;  // the parameter schema as JSON text; empty: none
  std::string source;
  std::string delivery;
};

// The schema written as the JSON it holds.
core::Json ToolSchemaJson(const std::string& schema);
core::Status ReadToolSchema(const core::Json& value, std::string& out);

inline constexpr auto kSessionAgentToolViewFields = core::Fields<SessionAgentToolView>(
    "SessionAgentToolView", core::Field("name", &SessionAgentToolView::name),
    core::Field("model_name", &SessionAgentToolView::model_name),
    core::Field("namespace", &SessionAgentToolView::namespace_name),
    core::Field("description", &SessionAgentToolView::description), core::Field("risk", &SessionAgentToolView::risk),
    core::Field("schema", &SessionAgentToolView::schema).OmitEmpty().JsonHooks(ToolSchemaJson, ReadToolSchema),
    core::Field("source", &SessionAgentToolView::source), core::Field("delivery", &SessionAgentToolView::delivery));
core::Json ToJson(const SessionAgentToolView& view);

struct SessionAgentToolsView {
  std::string session_id;
  std::string agent_id;
  std::string role;  // the name of the agent's profile
  bool tool_search_active = false;
  std::vector<SessionAgentToolView> tools;  // sorted by name
};
inline constexpr auto kSessionAgentToolsViewFields = core::Fields<SessionAgentToolsView>(
    "SessionAgentToolsView", core::Field("session_id", &SessionAgentToolsView::session_id),
    core::Field("agent_id", &SessionAgentToolsView::agent_id), core::Field("role", &SessionAgentToolsView::role),
    core::Field("tool_search_active", &SessionAgentToolsView::tool_search_active),
    core::Field("tools", &SessionAgentToolsView::tools));
core::Json ToJson(const SessionAgentToolsView& view);

// The view of a definition: its name, namespace, description, risk and
// schema; the model name is the kernel's model-side name ("system.time"
// gives "system_time").
SessionAgentToolView DefinitionToolView(std::string_view source, std::string_view delivery,
                                        const tool::Definition& def);

}  // namespace talveron::agent::runtime
