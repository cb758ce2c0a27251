// The sub-agent registry: the members of an agent team that other agents can
// delegate to (members whose role has an enabled subagent section; only
// service roles can have one), and the tool definitions of their delegation
// tools.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/profile/loader.h"
#include "internal/agent/team/team.h"
#include "internal/tool/definition.h"
#include "pkg/core/error.h"

namespace talveron::agent::team {

// The hard limit of one delegation.
inline constexpr core::Duration kDelegationTimeout = std::chrono::seconds(120);

// The parameters of every delegation tool, as the approval gate and the tool
// lists see them.
inline constexpr std::string_view kDelegationParametersJSON =
    "{\"type\":\"object\",\"properties\":{\"task\":{\"type\":\"string\",\"description\":"
    "\"委派给该助手的任务描述（一次性说清背景与期望产物）\"},\"artifact_refs\":{\"type\":\"array\","
    "\"items\":{\"type\":\"string\"},\"description\":\"需要共享给该助手的图片 ArtifactRef\"}},"
    "\"required\":[\"task\"],\"additionalProperties\":false}";

// One delegable member.
struct SubAgentDef {
  std::string id;    // the member's identifier
  std::string role;  // the role's name
  std::string description;
  std::string tool_name;
  std::string tool_description;
  std::vector<std::string> namespaces;  // the role's tool namespaces
  int max_turns = 0;                    // the subagent section's, else the role's limit
};

class Registry {
 public:
  // Loads the role of every member of All(), the leader first; fails with
  // "加载成员 \"<id>\" 的角色 \"<role>\" 失败: <cause>" at the first role that
  // does not load.
  static core::Result<Registry> New(const Def& team, profile::Loader& loader);

  // Every sub-agent in ascending byte order of its identifier.
  std::vector<SubAgentDef> List() const;
  std::optional<SubAgentDef> Get(const std::string& id) const;

 private:
  std::map<std::string, SubAgentDef> defs_;
};

// The definition of def's delegation tool: name and namespace the tool name,
// the tool description, kDelegationParametersJSON, risk "low", time-out
// 120 s, neither streaming nor idempotent.
tool::Definition ToolDefinition(const SubAgentDef& def);

}  // namespace talveron::agent::team
