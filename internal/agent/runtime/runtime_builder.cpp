/*
 * Assembles the runtime a conversation run talks to: it resolves the conversation's model row for
 * an agent, builds the chat model and wraps it for retry, gathers toolchain, skills and workspace,
 * and hands the configuration to the runner. Build does this for the addressed agent;
 * BuildSubAgentTools does it per sub-agent and returns tools that Build adds for a coordinator.
 * Both take the conversation's parts from Extras. The setters have to run before a build, because
 * the build methods read the pointers they leave. The first failing step ends a build with its
 * error.
 */
#include "internal/agent/runtime/runtime_builder.h"

#include <algorithm>
#include <utility>

#include "internal/agent/model/new_chat_model.h"
#include "internal/agent/model/safe_retry.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/delegation_tool.h"
#include "internal/agent/runner/guard_links.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/agent/runtime/session_project.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/agent/team/registry.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

ModelBuilder DefaultModelBuilder() {
  return [](const core::Context& ctx, const llm::Provider& endpoint, const std::string& api_key) {
    return model::NewChatModel(ctx, api_key, endpoint);
  };
}

// Members initialise in declaration order, so logger_ copies the parameter before agent_logger_
// moves it away; declaring them the other way round would leave logger_ with a moved-from logger.
// An empty build_model falls back to DefaultModelBuilder.
RuntimeBuilder::RuntimeBuilder(runner::StoreAreas agent_store, store::SessionSettings& settings,
                               llm::Registry& registry, model::RetryPause& retry_pause, ModelBuilder build_model,
                               log::Logger logger)
    : agent_store_(agent_store),
      registry_(registry),
      selector_(settings, registry),
      retry_pause_(retry_pause),
      build_model_(build_model ? std::move(build_model) : DefaultModelBuilder()),
      logger_(logger),
      agent_logger_(std::make_shared<log::Logger>(std::move(logger))) {}

void RuntimeBuilder::SetSubAgents(const team::Registry* sub_agents, std::shared_ptr<profile::Loader> profiles) {
  sub_agents_ = sub_agents;
  profiles_ = std::move(profiles);
}

void RuntimeBuilder::SetAgentSources(const SessionToolchain* toolchain, const SessionProject* project) {
  toolchain_ = toolchain;
  project_ = project;
}

core::Result<AgentExtras> RuntimeBuilder::Extras(const std::string& session_id, const profile::Profile& profile,
                                                 const std::string& agent_id,
                                                 const std::vector<tool::Definition>& delegation) const {
  AgentExtras extras;
  if (toolchain_ != nullptr) {
    auto chain = toolchain_->Build(session_id, profile, agent_id, delegation);
    if (!chain) return core::Fail(chain.error());
    extras.toolchain = std::move(*chain);
  }
  if (project_ != nullptr) {
    auto skills = project_->SkillReader(session_id, profile);
    if (!skills) return core::Fail(skills.error());
    extras.skills = std::move(*skills);
    auto root = project_->WorkspaceRoot(session_id);
    if (!root) return core::Fail(root.error());
    extras.workspace_root = std::move(*root);
  }
  return extras;
}

core::Result<SubAgentTools> RuntimeBuilder::BuildSubAgentTools(const core::Context& ctx,
                                                               const std::string& session_id) const {
  SubAgentTools out;
  // With either pointer missing there is nothing to delegate to, which is an empty result and not
  // an error.
  if (sub_agents_ == nullptr || profiles_ == nullptr) return out;
  for (const team::SubAgentDef& def : sub_agents_->List()) {
    auto prof = profiles_->Load(def.role);
    if (!prof) {
      return core::Fail(core::Error::Wrap(
          "加载 SubAgent " + core::Quote(def.id) + " 的角色 " + core::Quote(def.role) + " 失败", prof.error()));
    }
    const profile::Profile& profile = **prof;
    // Resolved under the sub-agent's own id, so it can run on a different endpoint than the
    // coordinator that calls it.
    auto entry = selector_.ResolveSessionModelEntry(session_id, def.id, profile);
    if (!entry) return core::Fail(entry.error());
    auto chat_model = build_model_(ctx, entry->endpoint, registry_.APIKey(entry->row.endpoint_id));
    if (!chat_model) return core::Fail(chat_model.error());
    // The empty list means a sub-agent's toolchain is told of no delegation tools, unlike the
    // coordinator's in Build.
    auto extras = Extras(session_id, profile, def.id, {});
    if (!extras) return core::Fail(extras.error());

    runner::AgentConfig config;
    config.name = def.id;
    config.role = profile.mode;
    config.description = profile.description;
    config.instruction = profile.instruction;
    config.safety_doc = profile.safety_doc;
    config.model = model::WithSafeRetry(std::move(*chat_model), retry_pause_);
    config.model_name = entry->endpoint.Model;
    config.tools = std::move(extras->toolchain.tools);
    config.tool_search = profile.tools.tool_search;
    config.dynamic_tools = std::move(extras->toolchain.dynamic_tools);
    config.safety = std::move(extras->toolchain.guard);
    // The turn limit comes from the team's definition of the sub-agent, whereas the context size
    // below comes from its profile; Build takes both from the profile.
    config.max_turns = def.max_turns;
    config.context_tokens = profile.limits.context_tokens;
    config.store = agent_store_;
    config.skill_store = std::move(extras->skills);
    config.workspace_root = std::move(extras->workspace_root);
    config.price = entry->endpoint.Price;
    config.purpose = "subagent";
    config.logger = agent_logger_;
    runner::AgentToolDef tool_def{
        .tool_name = def.tool_name, .tool_description = def.tool_description, .timeout = team::kDelegationTimeout};
    auto tool = runner::BuildAgentTool(ctx, tool_def, std::move(config));
    if (!tool) {
      return core::Fail(core::Error::Wrap("装配 SubAgent " + core::Quote(def.id) + " 的委派工具失败", tool.error()));
    }
    out.tools.push_back(std::move(*tool));
    out.definitions.push_back(team::ToolDefinition(def));
  }
  if (!out.tools.empty()) logger_.Info("SubAgent 委派工具已装配", {{"count", core::Json(out.tools.size())}});
  return out;
}

core::Result<std::shared_ptr<const SessionRuntime>> RuntimeBuilder::Build(
    const core::Context& ctx, const std::string& session_id, const std::string& agent_id,
    const profile::Profile& profile, const std::vector<std::string>& effort_override) const {
  auto entry = selector_.ResolveSessionModelEntry(session_id, agent_id, profile);
  if (!entry) return core::Fail(entry.error());
  // The endpoint is moved out so the override below can edit its options for this build. The row
  // is not moved: it stays a reference into entry, which lives until the function returns.
  llm::Provider endpoint = std::move(entry->endpoint);
  const store::SessionAgentModel& row = entry->row;

  std::string override_effort;
  // With {"high"} the option is set to "high"; with {"auto"} it is erased and override_effort
  // still holds "auto"; with {}, {""} or {"inherit"} the endpoint keeps its resolved options.
  if (!effort_override.empty() && !effort_override.front().empty() && effort_override.front() != kInherit) {
    override_effort = effort_override.front();
    endpoint.Options.erase("reasoning_effort");
    if (override_effort != "auto") endpoint.Options["reasoning_effort"] = override_effort;
  }
  // The effort is written to a copy so the caller's profile stays unchanged; the finished runtime
  // holds this same copy.
  auto copy = std::make_shared<profile::Profile>(profile);
  // The override wins over the row's effort, and "auto" stands in when both are empty.
  copy->reasoning_effort = override_effort.empty() ? row.reasoning_effort : override_effort;
  if (copy->reasoning_effort.empty()) copy->reasoning_effort = "auto";

  auto chat_model = build_model_(ctx, endpoint, registry_.APIKey(row.endpoint_id));
  if (!chat_model) return core::Fail(chat_model.error());
  std::shared_ptr<kernel::ChatModel> wrapped = model::WithSafeRetry(std::move(*chat_model), retry_pause_);

  ModelResolution resolution;
  // The profile's model is recorded as requested and the row's endpoint as resolved, so the two
  // differ when the conversation runs on something other than the profile names.
  resolution.requested_endpoint = copy->model;
  resolution.resolved_endpoint = row.endpoint_id;
  resolution.resolved_model = endpoint.Model;
  resolution.provider = endpoint.Service;
  resolution.source = row.source;
  resolution.default_inherited = row.source == kSourceSystemDefault;
  resolution.fallback = false;

  runner::AgentConfig config;
  config.name = copy->name;
  config.role = copy->mode;
  config.description = copy->description;
  config.instruction = copy->instruction;
  config.safety_doc = copy->safety_doc;
  config.model = std::move(wrapped);
  config.model_name = endpoint.Model;
  config.tool_search = copy->tools.tool_search;
  config.max_turns = copy->limits.max_turns;
  config.context_tokens = copy->limits.context_tokens;
  config.store = agent_store_;
  config.agent_tool_input = false;
  config.price = endpoint.Price;
  config.purpose = "chat";
  config.logger = agent_logger_;
  // Stays empty for other modes, so the insert below then adds nothing.
  SubAgentTools delegation;
  if (copy->mode == "coordinator") {
    auto built = BuildSubAgentTools(ctx, session_id);
    if (!built) return core::Fail(built.error());
    delegation = std::move(*built);
  }
  auto extras = Extras(session_id, *copy, agent_id, delegation.definitions);
  if (!extras) return core::Fail(extras.error());
  // This assignment replaces the whole vector, so it has to come before the delegation tools are
  // appended.
  config.tools = std::move(extras->toolchain.tools);
  config.tools.insert(config.tools.end(), delegation.tools.begin(), delegation.tools.end());
  config.dynamic_tools = std::move(extras->toolchain.dynamic_tools);
  config.safety = std::move(extras->toolchain.guard);
  config.skill_store = std::move(extras->skills);
  config.workspace_root = std::move(extras->workspace_root);
  // config is passed without a move because ToolNameMap still reads it after the agent is built.
  auto runner = runner::BuildAgent(ctx, config);
  if (!runner) return core::Fail(runner.error());

  auto runtime = std::make_shared<SessionRuntime>();
  runtime->runner = std::move(*runner);
  runtime->tool_names = runner::ToolNameMap(config);
  runtime->profile = copy;
  const auto& caps = endpoint.Capabilities;
  // Vision depends on an entry spelled exactly "image"; an empty capability list means no vision.
  runtime->supports_vision = std::find(caps.begin(), caps.end(), "image") != caps.end();
  runtime->model_resolution = std::move(resolution);
  logger_.Info("运行器已构建", {{"session_id", session_id}, {"agent", copy->name}, {"model", endpoint.Model}});
  return std::shared_ptr<const SessionRuntime>(std::move(runtime));
}

}  // namespace talveron::agent::runtime
