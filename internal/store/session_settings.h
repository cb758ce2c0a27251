// Per-conversation settings: the model endpoint and reasoning effort each
// agent of a conversation runs with (session_agent_models), and how freely
// the conversation's agents may execute code and commands
// (session_execution_policies).
//
// Both are keyed by the conversation identifier; the store does not check
// that the conversation exists. Deleting a conversation deletes both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// Where an agent model snapshot came from.
inline constexpr std::string_view kAgentModelSourceSystemDefault = "system_default";
inline constexpr std::string_view kAgentModelSourceAgentProfile = "agent_profile";
inline constexpr std::string_view kAgentModelSourceSessionOverride = "session_override";
// The reasoning effort stored when none is given.
inline constexpr std::string_view kReasoningEffortAuto = "auto";

// Execution modes of a conversation.
inline constexpr std::string_view kExecutionModeAsk = "ask";
inline constexpr std::string_view kExecutionModeAuto = "auto";
inline constexpr std::string_view kExecutionModeFull = "full";

// One row of session_agent_models: the endpoint and effort an agent of a
// conversation runs with. The first snapshot of an agent wins until a user
// overrides it.
struct SessionAgentModel {
  std::string session_id;
  std::string agent_id;
  std::string endpoint_id;       // a name of the model endpoint registry (not checked)
  std::string reasoning_effort;  // "auto" when none was given (not checked)
  std::string source;            // "system_default", "agent_profile" or "session_override"
  core::Time created_at;
  core::Time updated_at;
};

// The JSON form and the columns.
inline constexpr auto kSessionAgentModelFields = core::Fields<SessionAgentModel>(
    "SessionAgentModel", core::Field("session_id", &SessionAgentModel::session_id),
    core::Field("agent_id", &SessionAgentModel::agent_id), core::Field("endpoint_id", &SessionAgentModel::endpoint_id),
    core::Field("reasoning_effort", &SessionAgentModel::reasoning_effort),
    core::Field("source", &SessionAgentModel::source), core::Field("created_at", &SessionAgentModel::created_at),
    core::Field("updated_at", &SessionAgentModel::updated_at));

// The JSON form (kSessionAgentModelFields).
core::Json ToJson(const SessionAgentModel& model);

// The execution policy of a conversation (row of
// session_execution_policies). Without a row the policy is mode "ask" with
// host execution off and the zero time.
struct SessionExecutionPolicy {
  std::string session_id;
  std::string mode;  // "ask", "auto" or "full"
  bool host_execution_enabled = false;
  core::Time updated_at;
};

// The JSON form and the columns.
inline constexpr auto kSessionExecutionPolicyFields = core::Fields<SessionExecutionPolicy>(
    "SessionExecutionPolicy", core::Field("session_id", &SessionExecutionPolicy::session_id),
    core::Field("mode", &SessionExecutionPolicy::mode),
    core::Field("host_execution_enabled", &SessionExecutionPolicy::host_execution_enabled),
    core::Field("updated_at", &SessionExecutionPolicy::updated_at));

// The JSON form (kSessionExecutionPolicyFields).
core::Json ToJson(const SessionExecutionPolicy& policy);

// True for "ask", "auto" and "full" exactly.
bool IsExecutionMode(std::string_view mode);

// A conversation's agent models and execution policy.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class SessionSettings {
 public:
  explicit SessionSettings(Store& store) : store_(store) {}

  // Stores the agent's snapshot unless one exists (empty effort: "auto",
  // empty source: "system_default") and returns the stored one.
  core::Result<SessionAgentModel> EnsureSessionAgentModel(const SessionAgentModel& model);
  // Overrides the agent's endpoint and effort (source "session_override"),
  // keeping the creation time of an earlier snapshot.
  core::Result<SessionAgentModel> SetSessionAgentModel(const std::string& session_id, const std::string& agent_id,
                                                       const std::string& endpoint_id,
                                                       const std::string& reasoning_effort);
  // ErrNotFound when absent.
  core::Result<SessionAgentModel> GetSessionAgentModel(const std::string& session_id, const std::string& agent_id);
  // Ordered by agent id.
  core::Result<std::vector<SessionAgentModel>> ListSessionAgentModels(const std::string& session_id);
  // The stored policy, or mode "ask" with host execution off and the zero
  // time when none is stored.
  core::Result<SessionExecutionPolicy> GetSessionExecutionPolicy(const std::string& session_id);
  // Replaces the whole policy; returns it with its new updated_at.
  core::Result<SessionExecutionPolicy> SetSessionExecutionPolicy(const SessionExecutionPolicy& policy);

 private:
  // GetSessionAgentModel on a connection the caller holds.
  core::Result<SessionAgentModel> GetSessionAgentModelTx(Conn& s, const std::string& session_id,
                                                         const std::string& agent_id);

  Store& store_;
};

}  // namespace talveron::store
