/*
 * Chooses, builds and caches the runtimes a conversation runs with, and reads and changes the
 * endpoint and reasoning effort stored for its agents. The leader's runtime goes through the
 * session table's cache, while a runtime for other run options comes from the same builder and is
 * handed back uncached. Listing first makes sure the rows exist, then joins them with the
 * registry, the roster and the busy state. Changing one agent's model does its checks first, then
 * takes the session lock, writes inside the conversation store's callback and drops the cached
 * runtime, so that the next lookup builds a new one.
 */
#include "internal/agent/runtime/session_models.h"

#include <algorithm>
#include <utility>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/model_resolution.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/agent/team/registry.h"
#include "internal/store/errors.h"
#include "internal/store/session_settings.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kLeaderRole = "leader";

bool HasCapability(const llm::Provider& endpoint, std::string_view capability) {
  return std::find(endpoint.Capabilities.begin(), endpoint.Capabilities.end(), capability) !=
         endpoint.Capabilities.end();
}

// Empty and kInherit both keep the current value: with current "high", an option of "" gives
// "high" and "low" gives "low".
std::string EffectiveOption(const std::string& option, const std::string& current) {
  return option.empty() || option == kInherit ? current : option;
}

}  // namespace

core::Json ToJson(const SessionAgentModelView& view) { return kSessionAgentModelViewFields.ToJson(view); }

SessionModels::SessionModels(SessionModelsDeps deps) : deps_(std::move(deps)) {}

core::Result<std::shared_ptr<const SessionRuntime>> SessionModels::RuntimeForLocked(const core::Context& ctx,
                                                                                    const std::string& session_id) {
  while (true) {
    // Tested on every round, so a cancelled context also ends a loop that invalidations keep
    // restarting.
    if (auto err = ctx.Err()) return core::Fail(*err);
    if (auto cached = deps_.sessions->Cached(session_id)) return cached;
    // Noted before the profile is loaded, so that an invalidation during the load or the build is
    // noticed. If 7 is noted here and InvalidateAll raises it to 8 meanwhile, CacheIfCurrent
    // refuses the result and the loop starts over. Noted any later, a runtime built from an
    // outdated profile could be cached as current.
    uint64_t generation = deps_.sessions->Generation();
    auto leader = deps_.profiles()->Load(std::string(kLeaderRole));
    if (!leader) return core::Fail(core::Error::Wrap("加载角色 \"leader\" 失败", leader.error()));
    auto built = BuildConversationAgentRuntime(ctx, session_id, deps_.sessions->LeaderID(), **leader, {});
    if (!built) return core::Fail(built.error());
    if (deps_.sessions->CacheIfCurrent(session_id, *built, generation)) return built;
  }
}

core::Result<std::shared_ptr<const SessionRuntime>> SessionModels::RuntimeForRunOptions(
    const core::Context& ctx, const std::string& session_id, std::shared_ptr<const SessionRuntime> base,
    const std::string& effort, const std::string& visibility) {
  auto inherits = [](const std::string& v) { return v.empty() || v == kInherit; };
  if (inherits(effort) && inherits(visibility)) return base;
  // From here on base and its profile must not be null; with both options inherited, base is
  // returned without being read.
  const profile::Profile& current = *base->profile;
  std::string effective_effort = EffectiveOption(effort, current.reasoning_effort);
  std::string effective_visibility = EffectiveOption(visibility, current.reasoning_visibility);
  // Options that name the values already in force also reuse base: "high" on a base that runs with
  // "high" builds nothing.
  if (effective_effort == current.reasoning_effort && effective_visibility == current.reasoning_visibility) {
    return base;
  }
  // The profile belongs to base, which other runs of the conversation may share, so the options go
  // into a copy.
  profile::Profile copy = current;
  copy.reasoning_effort = effective_effort;
  copy.reasoning_visibility = effective_visibility;
  // The effort is passed as an override too, even when only the visibility differs. The result is
  // not cached, so the conversation's leader runtime stays as it was.
  return BuildConversationAgentRuntime(ctx, session_id, deps_.sessions->LeaderID(), copy, {effective_effort});
}

core::Result<std::shared_ptr<const SessionRuntime>> SessionModels::BuildConversationAgentRuntime(
    const core::Context& ctx, const std::string& session_id, const std::string& agent_id,
    const profile::Profile& profile, const std::vector<std::string>& effort_override) {
  return deps_.builder->Build(ctx, session_id, agent_id, profile, effort_override);
}

// Finds the role in a fixed order: the roster, the "robot:" prefix, the leader's ids, then the
// sub-agents. An id that none of them knows fails before a profile is loaded.
core::Result<std::shared_ptr<const profile::Profile>> SessionModels::ProfileForAgent(const std::string& agent_id) {
  std::string role = std::string(kLeaderRole);
  if (auto info = deps_.roster->Get(agent_id)) {
    role = info->role;
  } else if (agent_id.starts_with("robot:")) {
    role = "robot";
  } else if (agent_id != deps_.sessions->LeaderID() && agent_id != kLeaderRole) {
    if (deps_.sub_agents == nullptr || !deps_.sub_agents->Get(agent_id)) {
      return core::Fail("Agent " + core::Quote(agent_id) + " 不存在");
    }
    role = deps_.sub_agents->Get(agent_id)->role;
  }
  auto loaded = deps_.profiles()->Load(role);
  if (!loaded) return core::Fail(core::Error::Wrap("加载角色 " + core::Quote(role) + " 失败", loaded.error()));
  return *loaded;
}

core::Status SessionModels::InitializeSessionModels(const std::string& session_id) {
  std::vector<AgentInfo> agents = deps_.roster->List();
  if (agents.empty()) agents.push_back(LeaderStandIn("leader"));
  // Taken once, so that all agents of this call are resolved against the same loader.
  auto loader = deps_.profiles();
  for (const AgentInfo& agent : agents) {
    auto prof = loader->Load(agent.role);
    // The first failure ends the loop, and nothing here undoes the rows ensured for the agents
    // before it.
    if (!prof) return core::Fail(prof.error());
    auto row = deps_.builder->Selector().EnsureSessionAgentModel(session_id, agent.id, **prof);
    if (!row) return core::Fail(row.error());
  }
  return core::Ok();
}

core::Status SessionModels::RequireOwnedSession(const std::string& user_id, const std::string& session_id) {
  auto session = deps_.conversations->GetChatSession(session_id);
  // A failed read and another user's session give the same error, so a caller cannot learn from it
  // that the session exists.
  if (!session || session->user_id != user_id) return core::Fail(ErrSessionNotFound);
  return core::Ok();
}

// Unlike ProfileForAgent this cannot fail: a stored row whose agent is not in the roster is still
// listed, with its id as the role.
std::string SessionModels::ListRole(const std::string& agent_id) const {
  if (agent_id.starts_with("robot:")) return "robot";
  if (auto info = deps_.roster->Get(agent_id)) return info->role;
  return agent_id;
}

core::Result<std::vector<SessionAgentModelView>> SessionModels::ListSessionAgentModels(const std::string& user_id,
                                                                                       const std::string& session_id) {
  // Ownership comes first because the next step may add rows to the conversation.
  if (auto owned = RequireOwnedSession(user_id, session_id); !owned) return core::Fail(owned.error());
  if (auto init = InitializeSessionModels(session_id); !init) return core::Fail(init.error());
  auto rows = deps_.session_settings->ListSessionAgentModels(session_id);
  if (!rows) return core::Fail(rows.error());
  // Read once for the whole list, so all views agree; a run may start or end right after.
  const bool busy = deps_.sessions->Busy(session_id);
  std::vector<SessionAgentModelView> views;
  for (const store::SessionAgentModel& row : *rows) {
    auto endpoint = deps_.registry->Get(row.endpoint_id);
    // A single row whose endpoint the registry cannot give fails the whole list.
    if (!endpoint) return core::Fail(endpoint.error());
    // The values are matched to SessionAgentModelView by position, so a new or moved field there
    // must be followed here and in SetSessionAgentModel; two swapped strings would still compile.
    views.push_back(SessionAgentModelView{row.agent_id, ListRole(row.agent_id), row.endpoint_id, row.reasoning_effort,
                                          row.source, row.source == kSourceSystemDefault, endpoint->Service,
                                          endpoint->Model, HasCapability(*endpoint, "reasoning_effort"), busy});
  }
  return views;
}

core::Result<SessionAgentModelView> SessionModels::SetSessionAgentModel(const std::string& user_id,
                                                                        const std::string& session_id,
                                                                        const std::string& agent_id,
                                                                        const std::string& endpoint_id,
                                                                        const std::string& effort_in) {
  if (auto writable = deps_.require_writable(user_id, session_id); !writable) return core::Fail(writable.error());
  std::string role;
  if (agent_id.starts_with("robot:")) {
    if (auto recipient = deps_.recipient(user_id, session_id, agent_id); !recipient) {
      return core::Fail(recipient.error());
    }
    role = "robot";
  } else if (auto info = deps_.roster->Get(agent_id)) {
    role = info->role;
  } else if (agent_id == kLeaderRole) {
    role = std::string(kLeaderRole);
  } else if (deps_.sub_agents != nullptr && deps_.sub_agents->Get(agent_id)) {
    role = deps_.sub_agents->Get(agent_id)->role;
  } else {
    return core::Fail("Agent " + core::Quote(agent_id) + " 不存在");
  }
  // Loaded only to prove that the role has a usable profile; the profile itself is not needed.
  if (auto prof = deps_.profiles()->Load(role); !prof) return core::Fail(prof.error());
  auto endpoint = deps_.registry->Get(endpoint_id);
  if (!endpoint) return core::Fail(endpoint.error());
  std::string effort = effort_in.empty() ? "auto" : effort_in;
  if (!IsAgentReasoningEffort(effort)) return core::Fail("reasoning_effort 仅支持 auto/low/medium/high");
  // An endpoint without the capability gets "auto" instead of an error: "high" is stored as
  // "auto". The value was checked before, so an unknown one fails even for such an endpoint.
  if (effort != "auto" && !HasCapability(*endpoint, "reasoning_effort")) effort = "auto";

  // Does not wait: a held lock and an active run both answer ErrSessionBusy. The guard lives until
  // the method returns, so the write and the Drop below happen under the same lock.
  auto held = deps_.sessions->TryLockSession(session_id);
  if (!held || deps_.sessions->Busy(session_id)) return core::Fail(ErrSessionBusy);
  // Holds an error until the callback puts the stored row here; it is read as a row only after the
  // step succeeded.
  core::Result<store::SessionAgentModel> stored = core::Fail(store::ErrNotFound);
  auto step = deps_.conversations->WithWritableConversation(
      user_id, session_id, [&](const store::ChatSession&, const store::Project&) -> core::Status {
        stored = deps_.session_settings->SetSessionAgentModel(session_id, agent_id, endpoint_id, effort);
        if (!stored) return core::Fail(stored.error());
        return core::Ok();
      });
  if (!step) {
    // The store's not-found error is turned into the session's own; other errors pass unchanged.
    if (core::Is(step.error(), store::ErrNotFound)) return core::Fail(ErrSessionNotFound);
    return core::Fail(step.error());
  }
  // Drop leaves the generation alone, so builds under way for other conversations can still be
  // cached.
  deps_.sessions->Drop(session_id);
  // The effort and source come from the stored row, not from the arguments. The last value, busy,
  // is false because a busy conversation was refused above.
  return SessionAgentModelView{agent_id,
                               role,
                               endpoint_id,
                               stored->reasoning_effort,
                               stored->source,
                               false,
                               endpoint->Service,
                               endpoint->Model,
                               HasCapability(*endpoint, "reasoning_effort"),
                               false};
}

// Changes the defaults of the agent's role, not of this agent alone, as both updates below are
// made by role. It drops no cached runtime itself; InvalidateModelRuntimes is the separate step
// for that.
core::Status SessionModels::UpdateAgentModels(const std::string& agent_id, const std::string& model,
                                              const std::string& effort_in, const std::string& visibility_in) {
  auto info = deps_.roster->Get(agent_id);
  if (!info) return core::Fail("Agent " + core::Quote(agent_id) + " 不存在");
  // An empty model is allowed and stands for the registry's default endpoint.
  if (!model.empty()) {
    if (auto endpoint = deps_.registry->Get(model); !endpoint) return core::Fail(endpoint.error());
  }
  std::string effort = effort_in.empty() ? "auto" : effort_in;
  if (!IsAgentReasoningEffort(effort)) return core::Fail("reasoning_effort 仅支持 auto/low/medium/high");
  std::string visibility = visibility_in.empty() ? "auto" : visibility_in;
  if (!IsAgentReasoningVisibility(visibility)) return core::Fail("reasoning_visibility 仅支持 auto/show/hide");
  if (auto updated = deps_.profiles()->UpdateModels(info->role, model, effort, visibility); !updated) {
    return updated;
  }
  // Reached only once the profile is saved, so a failed save leaves the roster as it was. For an
  // empty model the roster gets the default endpoint's name with the flag set, while the profile
  // was given the empty string.
  deps_.roster->UpdateRoleModels(info->role, model.empty() ? deps_.registry->Default().Name : model, model.empty(),
                                 effort, visibility);
  return core::Ok();
}

// Conversations with an active run keep their runtime until that run is unregistered.
void SessionModels::InvalidateModelRuntimes() { deps_.sessions->InvalidateAll(); }

}  // namespace talveron::agent::runtime
