// Which model endpoint an agent of a conversation resolved to, and why; it
// travels with the run's activity record and its "message.done".
#pragma once

#include <string>

#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::runtime {

// Sources of a conversation agent's model row.
inline constexpr std::string_view kSourceAgentProfile = "agent_profile";
inline constexpr std::string_view kSourceSystemDefault = "system_default";
inline constexpr std::string_view kSourceSessionOverride = "session_override";

struct ModelResolution {
  std::string requested_endpoint;  // the profile's model; empty when it names none
  std::string resolved_endpoint;   // the endpoint stored for the agent in the conversation
  std::string resolved_model;      // the endpoint's model name
  std::string provider;            // the endpoint's service name
  std::string source;              // the stored row's source
  bool default_inherited = false;  // source is "system_default"
  bool fallback = false;           // never true: no fallback endpoint is ever chosen
};

inline constexpr auto kModelResolutionFields = core::Fields<ModelResolution>(
    "ModelResolution", core::Field("requested_endpoint", &ModelResolution::requested_endpoint),
    core::Field("resolved_endpoint", &ModelResolution::resolved_endpoint),
    core::Field("resolved_model", &ModelResolution::resolved_model),
    core::Field("provider", &ModelResolution::provider), core::Field("source", &ModelResolution::source),
    core::Field("default_inherited", &ModelResolution::default_inherited),
    core::Field("fallback", &ModelResolution::fallback));

core::Json ToJson(const ModelResolution& resolution);

}  // namespace talveron::agent::runtime
