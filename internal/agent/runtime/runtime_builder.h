// Building the agent runtime of a team member for a conversation: the
// endpoint the conversation resolved for the member, the reasoning effort
// of the run, the chat model (wrapped for safe retry) and the kernel agent.
//
// Every agent gets its session toolchain (session_toolchain.h), the skills
// it may load in the conversation's project and that project's workspace
// (session_project.h); a coordinator's agent also gets the delegation
// tools of the team's sub-agents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/runner/agent_config.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/agent/runtime/model_selector.h"
#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/tool/definition.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/llm/llm.h"
#include "pkg/log/log.h"

namespace talveron::agent::framework {
class Tool;
}
namespace talveron::agent::model {
class RetryPause;
}
namespace talveron::agent::profile {
class Loader;
}
namespace talveron::skill {
class SkillStore;
}
namespace talveron::agent::team {
class Registry;
}

namespace talveron::agent::runtime {

class SessionProject;

// The delegation tools of the sub-agents and their definitions, in the
// same order.
struct SubAgentTools {
  std::vector<std::shared_ptr<framework::Tool>> tools;
  std::vector<tool::Definition> definitions;
};

// What an agent build takes from the conversation besides its model.
struct AgentExtras {
  Toolchain toolchain;
  std::shared_ptr<const skill::SkillStore> skills;
  std::string workspace_root;
};

// What a purpose run is built for (purpose_profile.h).
struct PurposeRequest {
  PurposeChoice choice;
  std::string run_kind;  // also the kernel's purpose of the run
  // Replaces the conversation's skills of planning, decision and recovery
  // runs when set.
  std::shared_ptr<const skill::SkillStore> skill_override;
};

// A purpose runtime before its agent is built: the agent's configuration
// and the runtime without its runner.
struct PurposeBuild {
  runner::AgentConfig config;
  SessionRuntime runtime;
};

// The model drivers' constructor (internal/agent/model).
ModelBuilder DefaultModelBuilder();

class RuntimeBuilder {
 public:
  // The built agents record to agent_store (runner::StoreAreas); the
  // conversations' model rows are in settings. Every built model takes
  // retry_pause before its retry (model::WithSafeRetry). The areas, registry
  // and pause must outlive the builder.
  RuntimeBuilder(runner::StoreAreas agent_store, store::SessionSettings& settings, llm::Registry& registry,
                 model::RetryPause& retry_pause, ModelBuilder build_model, log::Logger logger);

  const ModelSelector& Selector() const { return selector_; }

  // Set once by the team assembly, before any build: the sub-agents and
  // the loader of their roles.
  void SetSubAgents(const team::Registry* sub_agents, std::shared_ptr<profile::Loader> profiles);

  // Set once before any build; both must outlive the builder. Without
  // them agents get no tools, skills or workspace of their own.
  void SetAgentSources(const SessionToolchain* toolchain, const SessionProject* project);

  // A fresh delegation tool per sub-agent (in id order) for the
  // conversation, each sub-agent on its own model row of the conversation
  // with its own toolchain, skills and the project's workspace; none
  // without sub-agents. Fails
  //   "加载 SubAgent \"<id>\" 的角色 \"<role>\" 失败: <cause>"
  //   "装配 SubAgent \"<id>\" 的委派工具失败: <cause>"
  // or with the model resolution's, the model builder's, the toolchain's,
  // the skill reader's or the workspace's error.
  core::Result<SubAgentTools> BuildSubAgentTools(const core::Context& ctx, const std::string& session_id) const;

  // The runtime of agent_id in the conversation with a copy of profile.
  // An effort override applies when effort_override has a first element
  // that is neither empty nor "inherit": the endpoint's "reasoning_effort"
  // option becomes it (removed for "auto") and so does the profile copy's
  // effort. Fails with the resolution's, the model builder's or the
  // kernel's error.
  core::Result<std::shared_ptr<const SessionRuntime>> Build(const core::Context& ctx, const std::string& session_id,
                                                            const std::string& agent_id,
                                                            const profile::Profile& profile,
                                                            const std::vector<std::string>& effort_override) const;

  // The agent of a purpose run of agent_id in the conversation, built from
  // profile, the purpose's derived copy (DerivePurposeProfile): the model
  // the conversation resolved for the agent (for robot execution with the
  // effort RobotExecutionReasoningEffort when the endpoint takes one), the
  // toolchain of the derived profile (an unrestricted worker also gets the
  // sub-agents' delegation tools; a restricted run never the fixed extra
  // tools), the purpose's skills, policy and return-directly tool
  // ("robot.run" for robot execution), and the workspace only when
  // unrestricted. Fails with the resolution's, the model builder's, the
  // toolchain's, the skill reader's or the workspace's error.
  core::Result<PurposeBuild> PreparePurpose(const core::Context& ctx, const std::string& session_id,
                                            const std::string& agent_id, const profile::Profile& profile,
                                            const PurposeRequest& request) const;
  // PreparePurpose and the kernel's agent; fails also with the kernel's error.
  core::Result<std::shared_ptr<const SessionRuntime>> BuildPurpose(const core::Context& ctx,
                                                                   const std::string& session_id,
                                                                   const std::string& agent_id,
                                                                   const profile::Profile& profile,
                                                                   const PurposeRequest& request) const;

 private:
  // The toolchain, skills and workspace of agent_id; empty parts without
  // sources.
  core::Result<AgentExtras> Extras(const std::string& session_id, const profile::Profile& profile,
                                   const std::string& agent_id, const std::vector<tool::Definition>& delegation) const;

  const runner::StoreAreas agent_store_;
  llm::Registry& registry_;
  ModelSelector selector_;
  model::RetryPause& retry_pause_;
  ModelBuilder build_model_;
  log::Logger logger_;
  const team::Registry* sub_agents_ = nullptr;
  std::shared_ptr<profile::Loader> profiles_;
  const SessionToolchain* toolchain_ = nullptr;
  const SessionProject* project_ = nullptr;
  std::shared_ptr<log::Logger> agent_logger_;
};

}  // namespace talveron::agent::runtime
