/*
 * Builds the list of tools one agent would see in one session, and turns it into JSON.
 * ListSessionAgentTools checks who owns the session, resolves the agent id to a profile and
 * collects the tools granted to it, then decides once whether tool search is active. That decision
 * sets the delivery of the granted tools and whether the search tools themselves are listed. Rows
 * from each source land in one vector, which is sorted last. A failing step returns its error and
 * no partial list.
 */
#include "internal/agent/runtime/agent_tool_view.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/agent/framework/tool.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "internal/agent/runner/safe_tool_name.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/agent/team/registry.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kRobotPrefix = "robot:";
// The fixed risk shown for extra and middleware tools, which is set here and not read from their
// info.
constexpr std::string_view kLowRisk = "low";

// One text fills both namespace and source. The model name is the tool's name unchanged, while
// DefinitionToolView passes it through SafeToolName.
SessionAgentToolView MiddlewareToolView(std::string_view namespace_and_source, const runner::MiddlewareToolInfo& info) {
  SessionAgentToolView view;
  view.name = info.name;
  view.model_name = info.name;
  view.namespace_name = std::string(namespace_and_source);
  view.description = info.description;
  view.risk = std::string(kLowRisk);
  view.schema = info.schema_json;
  view.source = std::string(namespace_and_source);
  view.delivery = std::string(kDeliveryMiddleware);
  return view;
}

}  // namespace

// Wraps the text as raw JSON, so that a client gets a nested value and not a quoted string.
core::Json ToolSchemaJson(const std::string& schema) { return core::RawJSON(schema); }

// Serialises the value again, so the text may differ from what was sent in spacing. It accepts
// whatever JSON it is given and reports no error of its own.
core::Status ReadToolSchema(const core::Json& value, std::string& out) {
  out = core::Marshal(value);
  return core::Ok();
}

core::Json ToJson(const SessionAgentToolView& view) { return kSessionAgentToolViewFields.ToJson(view); }
core::Json ToJson(const SessionAgentToolsView& view) { return kSessionAgentToolsViewFields.ToJson(view); }

SessionAgentToolView DefinitionToolView(std::string_view source, std::string_view delivery,
                                        const tool::Definition& def) {
  SessionAgentToolView view;
  view.name = def.name;
  view.model_name = runner::SafeToolName(def.name);
  view.namespace_name = def.namespace_name;
  view.description = def.description;
  view.risk = def.annotations.risk;
  view.schema = def.parameters_json;
  view.source = std::string(source);
  view.delivery = std::string(delivery);
  return view;
}

// Tries the robot prefix, the roster, the literal "leader" and the sub-agents in that order, and
// the first match decides the profile.
core::Result<std::shared_ptr<const profile::Profile>> Service::ProfileForAgent(const std::string& agent_id) {
  auto profiles = Profiles();
  // Something other than white space must follow the prefix: "robot:42" loads the "robot" profile,
  // while "robot: " falls through to the lookups below.
  if (agent_id.starts_with(kRobotPrefix) &&
      !core::TrimUnicodeSpace(std::string_view(agent_id).substr(kRobotPrefix.size())).empty()) {
    return profiles->Load("robot");
  }
  // The roster comes before the literal below, so a member whose id is "leader" gets the profile
  // of its own role.
  if (auto member = roster_.Get(agent_id)) return profiles->Load(member->role);
  if (agent_id == "leader") return profiles->Load("leader");
  if (sub_agents_ != nullptr) {
    if (auto def = sub_agents_->Get(agent_id)) return profiles->Load(def->role);
  }
  return core::Fail("Agent " + core::Quote(agent_id) + " 不存在");
}

core::Result<SessionAgentToolsView> Service::ListSessionAgentTools(const core::Context& ctx, const std::string& user_id,
                                                                   const std::string& session_id,
                                                                   const std::string& agent_id) {
  // Ownership comes first, so a user without the session gets an error before a profile or tool is
  // looked up.
  if (auto owned = models_->RequireOwnedSession(user_id, session_id); !owned) return core::Fail(owned.error());
  auto loaded = ProfileForAgent(agent_id);
  if (!loaded) return core::Fail(loaded.error());
  const profile::Profile& profile = **loaded;
  auto granted = toolchain_.Collect(session_id, profile);
  if (!granted) return core::Fail(granted.error());

  std::vector<tool::Definition> delegation;
  // Delegation tools exist just for coordinator and worker profiles with a sub-agent registry.
  // Otherwise the vector stays empty and adds nothing to the budget or the rows.
  if ((profile.mode == profile::kModeCoordinator || profile.mode == profile::kModeWorker) && sub_agents_ != nullptr) {
    for (const auto& def : sub_agents_->List()) delegation.push_back(team::ToolDefinition(def));
  }
  SplitTools split = SplitToolDefs(granted->definitions, profile.tools.pinned, deps_.logger);
  // A copy, because the loop further down labels each entry of granted->definitions as builtin or
  // MCP. Delegation tools count towards the search decision but must not get those labels.
  std::vector<tool::Definition> budget = granted->definitions;
  budget.insert(budget.end(), delegation.begin(), delegation.end());
  const bool search =
      ShouldUseToolSearch(profile.tools.tool_search, budget, split.dynamic, profile.limits.context_tokens);

  // The split hands back definitions, so the rows are matched to it by name.
  std::set<std::string, std::less<>> dynamic_names;
  for (const auto& def : split.dynamic) dynamic_names.insert(def.name);
  std::set<std::string, std::less<>> mcp_names;
  for (const auto& entry : granted->mcp_entries) mcp_names.insert(entry.full_name);

  SessionAgentToolsView out;
  out.session_id = session_id;
  out.agent_id = agent_id;
  out.role = profile.name;
  out.tool_search_active = search;
  for (const auto& def : granted->definitions) {
    // With search on, a dynamic tool shows "tool_search" and the others "direct"; with search off,
    // each granted tool is "direct".
    std::string_view delivery = search && dynamic_names.contains(def.name) ? kDeliveryToolSearch : kDeliveryDirect;
    std::string_view source = mcp_names.contains(def.name) ? kToolSourceMCP : kToolSourceBuiltin;
    out.tools.push_back(DefinitionToolView(source, delivery, def));
  }
  for (const auto& extra : toolchain_.Sources().extra) {
    // Tools describe themselves infallibly; a tool without parameters
    // shows no schema.
    kernel::ToolInfo info = extra->Info(ctx);
    SessionAgentToolView view;
    view.name = info.name;
    view.model_name = info.name;
    view.namespace_name = std::string(kToolSourceExtra);
    view.description = info.description;
    view.risk = std::string(kLowRisk);
    view.schema = info.parameters;
    view.source = std::string(kToolSourceExtra);
    view.delivery = std::string(kDeliveryDirect);
    out.tools.push_back(std::move(view));
  }
  for (const auto& def : delegation) out.tools.push_back(DefinitionToolView(kToolSourceAgent, kDeliveryAgentTool, def));

  auto skills = project_.SkillReader(session_id, profile);
  if (!skills) return core::Fail(skills.error());
  // The first test is for a null reader inside a successful result, the second for a reader
  // without skills. In both cases no skill tools are listed.
  if (*skills && !(*skills)->List().empty()) {
    for (const auto& info : runner::SkillToolCatalog((*skills)->Summary())) {
      out.tools.push_back(MiddlewareToolView(kToolSourceSkill, info));
    }
  }
  auto root = project_.WorkspaceRoot(session_id);
  if (!root) return core::Fail(root.error());
  // An empty root is no error; the session just shows no filesystem tools.
  if (!root->empty()) {
    for (const auto& info : runner::FilesystemToolCatalog()) {
      out.tools.push_back(MiddlewareToolView(kToolSourceFilesystem, info));
    }
  }
  if (search) {
    for (const auto& info : runner::ToolSearchCatalog()) {
      out.tools.push_back(MiddlewareToolView(kToolSourceToolSearch, info));
    }
  }
  // A stable sort keeps tools of equal name in the order they were added: granted, extra,
  // delegation, skill, filesystem, tool search.
  std::stable_sort(out.tools.begin(), out.tools.end(),
                   [](const SessionAgentToolView& a, const SessionAgentToolView& b) { return a.name < b.name; });
  return out;
}

}  // namespace talveron::agent::runtime
