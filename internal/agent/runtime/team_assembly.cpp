// The agent team at start-up: the sub-agent registry, the roster of the
// members and the leader's member id.
#include <utility>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/team/registry.h"
#include "internal/skill/view.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kActivityScheduled = "待命：由 Workflow 调度";

// A tool name "x" gives "待命：可经 x 委派".
std::string DelegableActivity(const std::string& tool_name) { return "待命：可经 " + tool_name + " 委派"; }

}  // namespace

// Builds the part of a roster entry that follows from the member and its profile. Status and
// activity are left to AssembleTeam, which knows the member's mode and its delegation tool.
AgentInfo Service::MemberInfo(const team::MemberDef& member, const profile::Profile& profile) const {
  AgentInfo info;
  info.id = member.id;
  info.role = profile.name;
  info.mode = profile.mode;
  // A profile without a model takes the LLM registry's default. The name is resolved here so that
  // AssembleTeam can check info.model against the registry in both cases, while default_inherited
  // remembers that it was not chosen by the profile.
  info.model = profile.model.empty() ? deps_.llm->Default().Name : profile.model;
  info.default_inherited = profile.model.empty();
  info.reasoning_effort = profile.reasoning_effort;
  info.reasoning_visibility = profile.reasoning_visibility;
  info.description = profile.description;
  info.tool_namespaces = profile.tools.namespaces;
  info.pinned_tools = profile.tools.pinned;
  info.tool_search = profile.tools.tool_search;
  info.approval_required = profile.interrupt.approval_required;
  // Without a skill store both skill lists stay empty.
  if (auto skills = SkillStore()) {
    for (const auto& s : skill::NewView(skills, profile.skills.allowlist, {}).List())
      info.skill_names.push_back(s.name);
  }
  // Must come after the loop: it copies the finished list, so the two start out equal.
  info.agent_skill_names = info.skill_names;
  info.max_turns = profile.limits.max_turns;
  info.context_tokens = profile.limits.context_tokens;
  info.long_term_memory = profile.memory.long_term;
  return info;
}

// Returns at the first failure and does not undo earlier steps: members registered before the
// failing one stay in the roster.
core::Status Service::AssembleTeam(const core::Context&, const team::Def& team) {
  auto profiles = Profiles();
  auto registry = team::Registry::New(team, *profiles);
  if (!registry) return core::Fail(core::Error::Wrap("构建 SubAgent 注册表失败", registry.error()));
  // The registry moves to the heap before its address is given out, because the three objects
  // below keep using this raw pointer while sub_agents_ owns it.
  sub_agents_ = std::make_unique<team::Registry>(std::move(*registry));
  models_->SetSubAgents(sub_agents_.get());
  builder_.SetSubAgents(sub_agents_.get(), profiles);
  publisher_.SetSubAgents(sub_agents_.get());

  const std::vector<team::MemberDef> members = team.All();
  for (const auto& member : members) {
    // The result wraps a pointer, hence the double dereference below. prof is used only within
    // this iteration, while loaded is alive.
    auto loaded = profiles->Load(member.role);
    if (!loaded) {
      return core::Fail(core::Error::Wrap(
          "加载成员 " + core::Quote(member.id) + " 的角色 " + core::Quote(member.role) + " 失败", loaded.error()));
    }
    const profile::Profile& prof = **loaded;
    AgentInfo info = MemberInfo(member, prof);
    info.status = kAgentIdle;
    const bool coordinator = prof.mode == "coordinator";
    if (coordinator || prof.mode == "worker") {
      // Coordinators and workers need a model the LLM registry knows, the inherited default
      // included, so a wrong name fails at start-up. Service members do not go through this check.
      if (auto endpoint = deps_.llm->Get(info.model); !endpoint) {
        return core::Fail(core::Error::Wrap(
            "成员 " + core::Quote(member.id) + " 的 model " + core::Quote(info.model) + " 不在 LLM 注册表",
            endpoint.error()));
      }
      info.activity = coordinator ? std::string(kActivityStandby) : std::string(kActivityScheduled);
      // info is moved from here, so the log line further down takes its values from member and
      // prof.
      roster_.Register(std::move(info));
      if (coordinator) sessions_.SetLeaderID(member.id);
    } else if (prof.mode == "service") {
      auto sub_agent = sub_agents_->Get(member.id);
      // A service member without a sub-agent entry has no tool to name and gets the plain standby
      // text.
      info.activity = sub_agent ? DelegableActivity(sub_agent->tool_name) : std::string(kActivityStandby);
      roster_.Register(std::move(info));
    } else {
      // A new profile mode needs its own branch above, otherwise a member that has it stops the
      // start-up.
      return core::Fail("成员 " + core::Quote(member.id) + " 的模式 " + core::Quote(prof.mode) + " 装配未落地");
    }
    deps_.logger.Info("Team 成员已组建",
                      {{"team", team.name}, {"member", member.id}, {"role", prof.name}, {"mode", prof.mode}});
  }
  deps_.logger.Info("Team 组建完成", {{"team", team.name}, {"members", core::Json(members.size())}});
  return core::Ok();
}

}  // namespace talveron::agent::runtime
