/*
 * Builds the table of sub-agents from a team's members and their role profiles, and turns an entry
 * into the definition of its delegation tool. New does all the loading, so List and Get only read
 * the finished map and hand out copies.
 */
#include "internal/agent/team/registry.h"

#include <fmt/format.h>

#include "pkg/core/text.h"

namespace talveron::agent::team {

core::Result<Registry> Registry::New(const Def& team, profile::Loader& loader) {
  Registry registry;
  for (const MemberDef& member : team.All()) {
    auto loaded = loader.Load(member.role);
    if (!loaded) {
      return core::Fail(core::Error::Wrap(
          fmt::format("加载成员 {} 的角色 {} 失败", core::Quote(member.id), core::Quote(member.role)), loaded.error()));
    }
    const profile::Profile& p = **loaded;
    // Checked after loading, so a role that does not load fails New even if nobody could delegate
    // to it.
    if (!p.sub_agent.enabled) continue;
    // Keyed by member, so two members with one role get an entry each. A subagent limit of 3 stays
    // 3; one of 0 with a role limit of 7 gives 7.
    registry.defs_[member.id] = SubAgentDef{
        member.id,
        p.name,
        p.description,
        p.sub_agent.tool_name,
        p.sub_agent.tool_description,
        p.tools.namespaces,
        p.sub_agent.max_turns > 0 ? p.sub_agent.max_turns : p.limits.max_turns,
    };
  }
  return registry;
}

std::vector<SubAgentDef> Registry::List() const {
  std::vector<SubAgentDef> list;
  for (const auto& [id, def] : defs_) list.push_back(def);
  return list;
}

std::optional<SubAgentDef> Registry::Get(const std::string& id) const {
  auto it = defs_.find(id);
  if (it == defs_.end()) return std::nullopt;
  return it->second;
}

tool::Definition ToolDefinition(const SubAgentDef& def) {
  tool::Definition out;
  out.name = def.tool_name;
  out.namespace_name = def.tool_name;
  out.description = def.tool_description;
  out.parameters_json = std::string(kDelegationParametersJSON);
  out.annotations.risk = "low";
  out.annotations.timeout = kDelegationTimeout;
  return out;
}

}  // namespace talveron::agent::team
