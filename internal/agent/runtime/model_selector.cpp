/*
 * Chooses the endpoint and reasoning effort for an agent in a conversation.
 * ResolveSessionModelEntry drives the other two methods: it gets the agent's row, looks up the
 * endpoint that row names and merges the row's effort into that endpoint's options. The lookup
 * goes by the row and not by the profile, so an earlier stored choice wins over a later profile
 * change.
 */
#include "internal/agent/runtime/model_selector.h"

#include "internal/agent/runtime/model_resolution.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

core::Result<store::SessionAgentModel> ModelSelector::EnsureSessionAgentModel(const std::string& session_id,
                                                                              const std::string& agent_id,
                                                                              const profile::Profile& profile) const {
  // Only a proposal: the row returned at the end may be an older one with a different endpoint or
  // effort.
  store::SessionAgentModel candidate;
  candidate.session_id = session_id;
  candidate.agent_id = agent_id;
  if (!profile.model.empty()) {
    candidate.endpoint_id = profile.model;
    candidate.source = kSourceAgentProfile;
  } else {
    candidate.endpoint_id = registry_.Default().Name;
    candidate.source = kSourceSystemDefault;
  }
  candidate.reasoning_effort = profile.reasoning_effort.empty() ? "auto" : profile.reasoning_effort;
  return settings_.EnsureSessionAgentModel(candidate);
}

core::Result<llm::Provider> ModelSelector::ResolveNamedEntry(const std::string& name) const {
  auto endpoint = registry_.Get(name);
  if (!endpoint) return core::Fail(endpoint.error());
  // Only these two components need a key here; an endpoint of another component passes without
  // one.
  if ((endpoint->Component == "openai" || endpoint->Component == "claude") && registry_.APIKey(name).empty()) {
    return core::Fail("模型端点 " + core::Quote(name) + " 未配置 API Token");
  }
  return endpoint;
}

core::Result<ResolvedEntry> ModelSelector::ResolveSessionModelEntry(const std::string& session_id,
                                                                    const std::string& agent_id,
                                                                    const profile::Profile& profile) const {
  auto row = EnsureSessionAgentModel(session_id, agent_id, profile);
  if (!row) return core::Fail(row.error());
  auto endpoint = ResolveNamedEntry(row->endpoint_id);
  if (!endpoint) return core::Fail(endpoint.error());
  ResolvedEntry entry{std::move(*endpoint), std::move(*row)};
  // Options that are not an object are replaced by an empty object, so the erase and the
  // assignment below have one to work on.
  core::Json options = entry.endpoint.Options.is_object() ? entry.endpoint.Options : core::Json::object();
  // The endpoint's own effort never survives: if it says "high", a row with "auto" leaves the key
  // out and a row with "low" yields "low".
  options.erase("reasoning_effort");
  if (!entry.row.reasoning_effort.empty() && entry.row.reasoning_effort != "auto") {
    options["reasoning_effort"] = entry.row.reasoning_effort;
  }
  entry.endpoint.Options = std::move(options);
  return entry;
}

}  // namespace talveron::agent::runtime
