/*
 * Keeps the team members in a map from id to entry, guarded by one mutex that each Roster method
 * takes for its whole body. Readers get copies, so a result stays valid but does not follow later
 * status or model changes. Robot agents are not entries here; Service::Roster() adds them to the
 * copy that List() returns.
 */
#include "internal/agent/runtime/roster.h"

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::runtime {

core::Json ToJson(const AgentInfo& info) { return kAgentInfoFields.ToJson(info); }

AgentInfo LeaderStandIn(std::string id) {
  AgentInfo info;
  info.id = std::move(id);
  info.role = "leader";
  info.status = kAgentIdle;
  return info;
}

void Roster::Register(AgentInfo info) {
  core::MutexLock lock(mu_);
  // The key is a copy of the entry's own id, taken before info is moved away, so key and id agree.
  std::string id = info.id;
  entries_[id] = std::move(info);
}

void Roster::SetStatus(const std::string& id, std::string_view status, std::string_view activity) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.status = status;
  it->second.activity = activity;
}

std::optional<AgentInfo> Roster::Get(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentInfo> Roster::List() const {
  core::MutexLock lock(mu_);
  std::vector<AgentInfo> out;
  out.reserve(entries_.size());
  // Walking the map gives the id order that the header promises.
  for (const auto& [id, info] : entries_) out.push_back(info);
  return out;
}

bool Roster::Empty() const {
  core::MutexLock lock(mu_);
  return entries_.empty();
}

void Roster::UpdateRoleModels(const std::string& role, const std::string& model, bool default_inherited,
                              const std::string& effort, const std::string& visibility) {
  core::MutexLock lock(mu_);
  for (auto& [id, info] : entries_) {
    if (info.role != role) continue;
    info.model = model;
    info.default_inherited = default_inherited;
    info.reasoning_effort = effort;
    info.reasoning_visibility = visibility;
  }
}

}  // namespace talveron::agent::runtime
