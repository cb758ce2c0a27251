/*
 * Makes the probe's agent a team leader: it loads one team, builds a sub-agent config for each
 * member the registry lists and wraps each as a delegation tool in config.tools. The model comes
 * from the caller's factory, called once per member. The leader's store, logger and model name are
 * copied from config, so these must be set before ApplyTeamOptions runs.
 */
#include "testing/agent-probe/probe_team.h"

#include <CLI/CLI.hpp>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runner/delegation_tool.h"
#include "internal/agent/team/registry.h"
#include "internal/agent/team/team.h"
#include "testing/agent-probe/probe_tools.h"

namespace talveron::agent_probe {

void AddTeamFlags(CLI::App& app, TeamOptions& options) {
  app.add_option("--profiles", options.profiles, "role folders; the agent leads a team of them");
  app.add_option("--teams", options.teams, "team files (default <profiles>/teams)");
  app.add_option("--team", options.team, "the team (default \"default\")");
  app.add_option("--delegation-timeout", options.delegation_timeout, "hard limit of one delegation (default 2m0s)");
}

core::Status ApplyTeamOptions(const core::Context& ctx, const TeamOptions& options, const ModelFactory& new_model,
                              agent::runner::AgentConfig& config) {
  if (options.profiles.empty()) return core::Ok();
  // Parsed only when --profiles is given, and before the team files are loaded; the same value
  // goes to every member's tool.
  auto timeout = core::ParseDuration(options.delegation_timeout);
  if (!timeout) return core::Fail(core::Error::Wrap("--delegation-timeout", timeout.error()));
  const std::filesystem::path profiles = options.profiles;
  // With --profiles configs/agents and no --teams this reads configs/agents/teams.
  auto teams =
      agent::team::LoadTeams(options.teams.empty() ? profiles / "teams" : std::filesystem::path(options.teams));
  if (!teams) return core::Fail(teams.error());
  auto team = teams->find(options.team);
  if (team == teams->end()) return core::Fail("没有名为 " + options.team + " 的 Team");
  agent::profile::Loader loader(profiles);
  auto registry = agent::team::Registry::New(team->second, loader);
  if (!registry) return core::Fail(registry.error());
  for (const auto& def : registry->List()) {
    auto role = loader.Load(def.role);
    if (!role) return core::Fail(role.error());
    auto model = new_model();
    if (!model) return core::Fail(model.error());
    // Starts from a fresh config: the leader's own tools, the delegation tools among them, are not
    // handed down.
    agent::runner::AgentConfig sub;
    sub.name = def.id;
    sub.role = def.role;
    sub.description = def.description;
    sub.instruction = (*role)->instruction;
    sub.safety_doc = (*role)->safety_doc;
    sub.model = std::move(*model);
    sub.model_name = config.model_name;
    sub.tools = ProbeTools();
    sub.max_turns = def.max_turns;
    sub.store = config.store;
    sub.logger = config.logger;
    sub.purpose = "subagent";
    auto tool = agent::runner::BuildAgentTool(ctx, {def.tool_name, def.tool_description, *timeout}, std::move(sub));
    if (!tool) return core::Fail(tool.error());
    // Tools are added one by one, so when a later member fails, config already holds those of the
    // members before it.
    config.tools.push_back(std::move(*tool));
  }
  return core::Ok();
}

}  // namespace talveron::agent_probe
