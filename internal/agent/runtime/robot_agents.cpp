// The roster as clients see it: the team members and one robot agent per
// robot that has a pilot, computed from the pilot records on every call.
#include <algorithm>
#include <map>
#include <utility>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/skill/view.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "pkg/core/casefold.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::runtime {

namespace {

// An agent id is this prefix plus the robot id: robot "r7" becomes "robot:r7". The same string is
// what the duplicate check in Service::Roster() compares.
constexpr std::string_view kRobotAgentPrefix = "robot:";
constexpr std::string_view kRobotAgentDescription = "负责已绑定 Robot 的任务规划、Robot Skill 选择与异常恢复";

// Per robot, the pilot seen last (a later pilot replaces the kept one only
// when it was seen strictly later).
std::map<std::string, store::RobotPilot> LatestPilots(std::vector<store::RobotPilot> pilots) {
  std::map<std::string, store::RobotPilot> latest;
  for (auto& pilot : pilots) {
    // A pilot without a robot id has no agent to stand for, and all such pilots would collapse
    // into one entry with an empty key.
    if (pilot.robot_id.empty()) continue;
    auto it = latest.find(pilot.robot_id);
    if (it == latest.end()) {
      // The key is copied before the pilot is moved, because std::pair builds its first member
      // before its second and emplace takes both arguments by reference.
      latest.emplace(pilot.robot_id, std::move(pilot));
    } else if (pilot.last_seen_at > it->second.last_seen_at) {
      // With one robot's pilots seen at 10, 12 and 12, the second is kept: 12 > 10 replaces, 12 >
      // 12 does not.
      it->second = std::move(pilot);
    }
  }
  return latest;
}

void SetRobotStatus(const store::RobotPilot& pilot, AgentInfo& info) {
  // Offline is the starting value, so any pilot status other than "online" (in any letter case)
  // ends with it.
  info.status = "offline";
  info.activity = "Pilot 离线";
  if (!core::EqualFold(pilot.status, "online")) return;
  // Work in progress is tested before readiness: an online pilot with an execution id shows as
  // running even when its ability framework is not "ready".
  if (!pilot.current_execution_id.empty() || core::EqualFold(pilot.robot_status, "busy")) {
    info.status = kAgentRunning;
    info.activity = "正在执行 Robot Task";
  } else if (core::EqualFold(pilot.ability_framework_status, "ready")) {
    info.status = kAgentIdle;
    info.activity = "待命：由 Workflow 后绑定任务";
  } else {
    info.status = "starting";
    info.activity = "Pilot 在线，等待 Ability 就绪";
  }
}

}  // namespace

std::vector<AgentInfo> Service::Roster() {
  std::vector<AgentInfo> list = roster_.List();
  // Without a pilot store, or when listing the pilots fails, the caller still gets the team
  // members.
  if (deps_.store.robot_pilots == nullptr) return list;
  auto pilots = deps_.store.robot_pilots->ListRobotPilots();
  if (!pilots) return list;
  const auto latest = LatestPilots(std::move(*pilots));
  if (latest.empty()) return list;

  // Loaded once for all robots. If it fails, the robots are still listed, with the fixed
  // description and the default model fields.
  auto robot_profile = Profiles()->Load("robot");
  for (const auto& [robot_id, pilot] : latest) {
    const std::string id = std::string(kRobotAgentPrefix) + robot_id;
    // A team member registered under the same id wins, and the robot gets no second entry.
    if (std::any_of(list.begin(), list.end(), [&](const AgentInfo& a) { return a.id == id; })) continue;
    AgentInfo info;
    info.id = id;
    info.role = "robot";
    info.source = "pilot";
    info.robot_id = robot_id;
    info.pilot_instance_id = pilot.pilot_instance_id;
    info.robot_model = pilot.robot_model;
    info.backend = pilot.backend;
    info.mode = "worker";
    info.description = kRobotAgentDescription;
    if (robot_profile) {
      const profile::Profile& prof = **robot_profile;
      if (auto skills = SkillStore()) {
        for (const auto& s : skill::NewView(skills, prof.skills.allowlist, {}).List()) {
          info.agent_skill_names.push_back(s.name);
        }
      }
      // An empty model in the profile means the default one: its name is shown and
      // default_inherited records where it came from.
      info.model = prof.model.empty() ? deps_.llm->Default().Name : prof.model;
      info.default_inherited = prof.model.empty();
      info.reasoning_effort = prof.reasoning_effort;
      info.reasoning_visibility = prof.reasoning_visibility;
      if (!prof.description.empty()) info.description = prof.description;
      info.tool_namespaces = prof.tools.namespaces;
      info.pinned_tools = prof.tools.pinned;
      info.tool_search = prof.tools.tool_search;
      info.approval_required = prof.interrupt.approval_required;
      info.max_turns = prof.limits.max_turns;
      info.context_tokens = prof.limits.context_tokens;
      info.long_term_memory = prof.memory.long_term;
    }
    SetRobotStatus(pilot, info);
    if (auto skills = deps_.store.robot_pilots->ListRobotPilotSkills(pilot.pilot_instance_id)) {
      for (const auto& s : *skills) {
        if (!s.enabled || !core::EqualFold(s.status, "installed")) continue;
        info.skill_names.push_back(s.name);
        info.robot_skill_names.push_back(s.name);
      }
      // Only skill_names is sorted; robot_skill_names keeps the order of the store.
      std::sort(info.skill_names.begin(), info.skill_names.end());
    }
    list.push_back(std::move(info));
  }
  // The robots were appended after the sorted members, so "leader", "writer", "robot:r7" becomes
  // "leader", "robot:r7", "writer".
  std::sort(list.begin(), list.end(), [](const AgentInfo& a, const AgentInfo& b) { return a.id < b.id; });
  return list;
}

}  // namespace talveron::agent::runtime
