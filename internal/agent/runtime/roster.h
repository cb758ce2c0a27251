// The agent team's roster: one entry per team member with its live status
// and model settings. Team assembly registers the members at start-up;
// afterwards only statuses, activities and role model defaults change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runtime {

// Statuses of an agent.
inline constexpr std::string_view kAgentIdle = "idle";
inline constexpr std::string_view kAgentRunning = "running";
// Activities the chat intake sets.
inline constexpr std::string_view kActivityHandlingMessage = "处理用户消息";
inline constexpr std::string_view kActivityStandby = "待命";

// One agent as the roster and the HTTP API show it.
struct AgentInfo {
  std::string id;      // member id, or "robot:" + robot id
  std::string role;    // the profile name ("robot" for robot agents)
  std::string source;  // "pilot" for robot agents
  std::string robot_id;
  std::string pilot_instance_id;
  std::string robot_model;
  std::string backend;
  std::string mode;
  std::string status;
  std::string model;
  bool default_inherited = false;
  std::string reasoning_effort;
  std::string reasoning_visibility;
  std::string activity;
  std::string description;
  std::vector<std::string> tool_namespaces;
  std::vector<std::string> pinned_tools;
  bool tool_search = false;
  std::vector<std::string> approval_required;
  std::vector<std::string> skill_names;
  std::vector<std::string> agent_skill_names;
  std::vector<std::string> robot_skill_names;
  int max_turns = 0;
  int context_tokens = 0;
  bool long_term_memory = false;
};

inline constexpr auto kAgentInfoFields = core::Fields<AgentInfo>(
    "AgentInfo", core::Field("id", &AgentInfo::id), core::Field("role", &AgentInfo::role),
    core::Field("source", &AgentInfo::source).OmitEmpty(), core::Field("robot_id", &AgentInfo::robot_id).OmitEmpty(),
    core::Field("pilot_instance_id", &AgentInfo::pilot_instance_id).OmitEmpty(),
    core::Field("robot_model", &AgentInfo::robot_model).OmitEmpty(),
    core::Field("backend", &AgentInfo::backend).OmitEmpty(), core::Field("mode", &AgentInfo::mode),
    core::Field("status", &AgentInfo::status), core::Field("model", &AgentInfo::model),
    core::Field("default_inherited", &AgentInfo::default_inherited),
    core::Field("reasoning_effort", &AgentInfo::reasoning_effort),
    core::Field("reasoning_visibility", &AgentInfo::reasoning_visibility),
    core::Field("activity", &AgentInfo::activity).OmitEmpty(),
    core::Field("description", &AgentInfo::description).OmitEmpty(),
    core::Field("tool_namespaces", &AgentInfo::tool_namespaces), core::Field("pinned_tools", &AgentInfo::pinned_tools),
    core::Field("tool_search", &AgentInfo::tool_search),
    core::Field("approval_required", &AgentInfo::approval_required),
    core::Field("skill_names", &AgentInfo::skill_names),
    core::Field("agent_skill_names", &AgentInfo::agent_skill_names),
    core::Field("robot_skill_names", &AgentInfo::robot_skill_names).OmitEmpty(),
    core::Field("max_turns", &AgentInfo::max_turns), core::Field("context_tokens", &AgentInfo::context_tokens),
    core::Field("long_term_memory", &AgentInfo::long_term_memory));

core::Json ToJson(const AgentInfo& info);

// The entry that stands for the leader when the team has none: the id, role
// "leader", status "idle".
AgentInfo LeaderStandIn(std::string id);

class Roster {
 public:
  // Adds or replaces the entry of info.id.
  void Register(AgentInfo info) EXCLUDES(mu_);
  // Changes nothing for an unknown id.
  void SetStatus(const std::string& id, std::string_view status, std::string_view activity) EXCLUDES(mu_);
  std::optional<AgentInfo> Get(const std::string& id) const EXCLUDES(mu_);
  // Every entry, sorted by id (byte order).
  std::vector<AgentInfo> List() const EXCLUDES(mu_);
  bool Empty() const EXCLUDES(mu_);
  // Every entry of the role takes the model defaults.
  void UpdateRoleModels(const std::string& role, const std::string& model, bool default_inherited,
                        const std::string& effort, const std::string& visibility) EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, AgentInfo> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::agent::runtime
