// Session runtimes and model selection: the cached leader runtime of each
// conversation, the one-off runtimes of runs with other reasoning options
// or addressed to another member, and the conversation's agent model list
// (list, change one agent's endpoint and effort, change a role's defaults).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/runtime/roster.h"
#include "internal/agent/runtime/runtime_builder.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/agent/runtime/session_table.h"
#include "internal/store/conversations.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"

namespace talveron::store {
class SessionSettings;
}
namespace talveron::agent::profile {
class Loader;
}
namespace talveron::agent::team {
class Registry;
}

namespace talveron::agent::runtime {

// One agent's model in a conversation, as the HTTP API shows it.
struct SessionAgentModelView {
  std::string agent_id;
  std::string role;
  std::string endpoint_id;
  std::string reasoning_effort;
  std::string source;
  bool default_inherited = false;
  std::string provider;
  std::string model;
  bool supports_reasoning_effort = false;
  bool busy = false;
};
inline constexpr auto kSessionAgentModelViewFields = core::Fields<SessionAgentModelView>(
    "SessionAgentModelView", core::Field("agent_id", &SessionAgentModelView::agent_id),
    core::Field("role", &SessionAgentModelView::role), core::Field("endpoint_id", &SessionAgentModelView::endpoint_id),
    core::Field("reasoning_effort", &SessionAgentModelView::reasoning_effort),
    core::Field("source", &SessionAgentModelView::source),
    core::Field("default_inherited", &SessionAgentModelView::default_inherited),
    core::Field("provider", &SessionAgentModelView::provider), core::Field("model", &SessionAgentModelView::model),
    core::Field("supports_reasoning_effort", &SessionAgentModelView::supports_reasoning_effort),
    core::Field("busy", &SessionAgentModelView::busy));
core::Json ToJson(const SessionAgentModelView& view);

struct SessionModelsDeps {
  store::Conversations* conversations = nullptr;       // required
  store::SessionSettings* session_settings = nullptr;  // required
  llm::Registry* registry = nullptr;
  const RuntimeBuilder* builder = nullptr;
  SessionTable* sessions = nullptr;
  Roster* roster = nullptr;
  const team::Registry* sub_agents = nullptr;  // none without an agent team
  std::function<std::shared_ptr<profile::Loader>()> profiles;
  // The intake's checks (Service).
  std::function<core::Result<store::WritableConversation>(const std::string& user_id, const std::string& session_id)>
      require_writable;
  std::function<core::Result<AgentInfo>(const std::string& user_id, const std::string& session_id,
                                        const std::string& agent_id)>
      recipient;
};

class SessionModels {
 public:
  explicit SessionModels(SessionModelsDeps deps);

  // The conversation's cached leader runtime, built (with the profile named
  // "leader") when absent; a build that overlapped an invalidation is
  // dropped and made again. Fails "加载角色 \"leader\" 失败: <cause>" or
  // with the build's error.
  core::Result<std::shared_ptr<const SessionRuntime>> RuntimeForLocked(const core::Context& ctx,
                                                                       const std::string& session_id);
  // The leader runtime of one run with its reasoning options: base when
  // they change nothing, else a runtime built for the run.
  core::Result<std::shared_ptr<const SessionRuntime>> RuntimeForRunOptions(const core::Context& ctx,
                                                                           const std::string& session_id,
                                                                           std::shared_ptr<const SessionRuntime> base,
                                                                           const std::string& effort,
                                                                           const std::string& visibility);
  // The runtime of any member (BuildConversationAgentRuntime of the leader
  // member id: BuildSessionRuntime).
  core::Result<std::shared_ptr<const SessionRuntime>> BuildConversationAgentRuntime(
      const core::Context& ctx, const std::string& session_id, const std::string& agent_id,
      const profile::Profile& profile, const std::vector<std::string>& effort_override);
  // The profile of a member's role (the roster's role, "leader" for the
  // leader id).
  core::Result<std::shared_ptr<const profile::Profile>> ProfileForAgent(const std::string& agent_id);

  // Rows of every team agent (the leader alone without a team).
  core::Status InitializeSessionModels(const std::string& session_id);
  core::Result<std::vector<SessionAgentModelView>> ListSessionAgentModels(const std::string& user_id,
                                                                          const std::string& session_id);
  core::Result<SessionAgentModelView> SetSessionAgentModel(const std::string& user_id, const std::string& session_id,
                                                           const std::string& agent_id, const std::string& endpoint_id,
                                                           const std::string& effort);
  core::Status UpdateAgentModels(const std::string& agent_id, const std::string& model, const std::string& effort,
                                 const std::string& visibility);
  void InvalidateModelRuntimes();
  // Set once by the team assembly, before any message is handled.
  void SetSubAgents(const team::Registry* sub_agents) { deps_.sub_agents = sub_agents; }

  // ErrSessionNotFound when the conversation cannot be read or is another
  // user's.
  core::Status RequireOwnedSession(const std::string& user_id, const std::string& session_id);

 private:
  // The role of agent_id for the model list: "robot" for robot agents, the
  // roster's role, else the id.
  std::string ListRole(const std::string& agent_id) const;

  SessionModelsDeps deps_;
};

}  // namespace talveron::agent::runtime
