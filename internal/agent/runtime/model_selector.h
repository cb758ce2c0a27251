// Which model endpoint and reasoning effort an agent of a conversation
// uses. The first resolution of an agent in a conversation stores a row
// (from the profile's model, else the system default endpoint) that the
// conversation keeps afterwards, even when the profile or the default
// changes; only a user's override replaces it.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/profile/profile.h"
#include "internal/store/session_settings.h"
#include "pkg/core/error.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::runtime {

// An endpoint resolved for an agent: the endpoint with its options adjusted
// to the row's effort, and the stored row.
struct ResolvedEntry {
  llm::Provider endpoint;
  store::SessionAgentModel row;
};

class ModelSelector {
 public:
  // Both must outlive the selector.
  ModelSelector(store::SessionSettings& settings, llm::Registry& registry) : settings_(settings), registry_(registry) {}

  // The stored row of the agent, stored first from the profile (source
  // "agent_profile") or the default endpoint (source "system_default") when
  // the conversation has none; effort = the profile's, else "auto".
  core::Result<store::SessionAgentModel> EnsureSessionAgentModel(const std::string& session_id,
                                                                 const std::string& agent_id,
                                                                 const profile::Profile& profile) const;
  // The registry's endpoint (its error for an unknown one); an "openai" or
  // "claude" endpoint without a key fails "模型端点 \"<name>\" 未配置 API Token".
  core::Result<llm::Provider> ResolveNamedEntry(const std::string& name) const;
  // The row, its endpoint, and a copy of the endpoint's options without
  // "reasoning_effort", or with the row's effort when that is not "auto".
  core::Result<ResolvedEntry> ResolveSessionModelEntry(const std::string& session_id, const std::string& agent_id,
                                                       const profile::Profile& profile) const;

 private:
  store::SessionSettings& settings_;
  llm::Registry& registry_;
};

}  // namespace talveron::agent::runtime
