// The team flags of agent-probe: the probe's agent becomes the leader of an
// agent team and gets a delegation tool for every delegable member.
//
//   --profiles DIR            the role folders (configs/agents)
//   --teams DIR               the team files (default DIR/teams)
//   --team NAME               the team (default "default")
//   --delegation-timeout D    the hard limit of one delegation (2m0s)
//
// Each sub-agent runs its role's instruction and safety document on a model
// of its own (built like the leader's, so the same script drives it), with
// the test tools of probe_tools.h, its member identifier as its name and its
// role's delegation turn limit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/runner/agent_config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace CLI {
class App;
}

namespace talveron::agent_probe {

struct TeamOptions {
  std::string profiles;
  std::string teams;
  std::string team = "default";
  std::string delegation_timeout = "2m0s";
};

void AddTeamFlags(CLI::App& app, TeamOptions& options);

using ModelFactory = std::function<core::Result<std::shared_ptr<agent::kernel::ChatModel>>()>;

// Adds the team's delegation tools to the leader's config (nothing without
// --profiles). Sub-agents share the leader's store and logger. Fails with
// the team's, the registry's or the tools' error.
core::Status ApplyTeamOptions(const core::Context& ctx, const TeamOptions& options, const ModelFactory& new_model,
                              agent::runner::AgentConfig& config);

}  // namespace talveron::agent_probe
