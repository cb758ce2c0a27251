// The agent runtimes of purpose runs: the builder's part and the service's
// entry points.
#include <algorithm>
#include <utility>

#include "internal/agent/model/safe_retry.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/guard_links.h"
#include "internal/agent/runtime/runtime_builder.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/session_project.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/skill/skill_store.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

// Turns an agent, a run kind and the interaction modes into the runtime of one run, limited to its
// purpose where it has one. The service's entry points first go through PurposeRequestFor, which
// loads the profile, checks that the agent may run and chooses the purpose. PreparePurpose then
// narrows the profile, resolves the model, gathers tools, workspace and skills, and fills the
// agent config together with the runtime record. BuildPurpose goes one step further and makes the
// runner from that config. A step that fails returns its error at once, so the caller never gets a
// half-filled result.
bool EndpointHas(const llm::Provider& endpoint, std::string_view capability) {
  const auto& caps = endpoint.Capabilities;
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

}  // namespace

// The caller's profile is read once, to derive the run's own copy. Everything after that works
// from the copy, so the restrictions reach the model choice, the toolchain and the skills alike.
core::Result<PurposeBuild> RuntimeBuilder::PreparePurpose(const core::Context& ctx, const std::string& session_id,
                                                          const std::string& agent_id, const profile::Profile& profile,
                                                          const PurposeRequest& request) const {
  const PurposeChoice& choice = request.choice;
  const bool restricted = choice.Restricted();
  auto derived = std::make_shared<profile::Profile>(DerivePurposeProfile(profile, choice));

  auto entry = selector_.ResolveSessionModelEntry(session_id, agent_id, *derived);
  if (!entry) return core::Fail(entry.error());
  llm::Provider endpoint = std::move(entry->endpoint);
  // A reference into entry, which lives to the end of the method; only entry's endpoint has been
  // moved out.
  const store::SessionAgentModel& row = entry->row;
  // The effort is set in this run's own copy of the endpoint, and only where the endpoint lists
  // the capability. A row holding "auto" or "" gives "low". This has to come before build_model_,
  // which is handed the endpoint with its options.
  if (choice.purpose == RuntimePurpose::kRobotExecution && EndpointHas(endpoint, "reasoning_effort")) {
    core::Json options = endpoint.Options.is_object() ? endpoint.Options : core::Json::object();
    options.erase("reasoning_effort");
    options["reasoning_effort"] = RobotExecutionReasoningEffort(row.reasoning_effort);
    endpoint.Options = std::move(options);
  }

  auto chat_model = build_model_(ctx, endpoint, registry_.APIKey(row.endpoint_id));
  if (!chat_model) return core::Fail(chat_model.error());
  std::shared_ptr<kernel::ChatModel> model = std::move(*chat_model);
  // A model that already retries is not wrapped again, since nested retries would multiply the
  // attempts. A null model skips the check, which needs an object to look at.
  if (model != nullptr && !model::IsSafeRetryModel(*model))
    model = model::WithSafeRetry(std::move(model), retry_pause_);

  SubAgentTools delegation;
  // Only an unrestricted worker gets delegation tools. Their definitions go into the toolchain
  // build and the tools themselves are appended after it, so both must come from the same
  // BuildSubAgentTools call.
  if (!restricted && derived->mode == "worker") {
    auto built = BuildSubAgentTools(ctx, session_id);
    if (!built) return core::Fail(built.error());
    delegation = std::move(*built);
  }
  Toolchain chain;
  if (toolchain_ != nullptr) {
    auto built = toolchain_->Build(session_id, *derived, agent_id, delegation.definitions);
    if (!built) return core::Fail(built.error());
    chain = std::move(*built);
    // The erase counts from the front and so relies on Build placing the extra tools first: with 2
    // extras among 5 tools, the last 3 stay. It keeps the extras out of a restricted run.
    const size_t fixed = toolchain_->Sources().extra.size();
    if (restricted && fixed > 0 && chain.tools.size() >= fixed) {
      chain.tools.erase(chain.tools.begin(), chain.tools.begin() + static_cast<std::ptrdiff_t>(fixed));
    }
  }
  chain.tools.insert(chain.tools.end(), delegation.tools.begin(), delegation.tools.end());

  std::string workspace_root;
  // Stays empty for a restricted run, so its config names no workspace.
  if (!restricted && project_ != nullptr) {
    auto root = project_->WorkspaceRoot(session_id);
    if (!root) return core::Fail(root.error());
    workspace_root = std::move(*root);
  }
  std::shared_ptr<const skill::SkillStore> skills;
  const PurposeSkills source = PurposeSkillSource(choice.purpose);
  // An override counts only for purposes that accept one. When it is null, those purposes fall
  // through to the conversation's reader; kNone leaves the store null.
  if (source == PurposeSkills::kOverrideOrConversation && request.skill_override != nullptr) {
    skills = request.skill_override;
  } else if (source != PurposeSkills::kNone && project_ != nullptr) {
    auto reader = project_->SkillReader(session_id, *derived);
    if (!reader) return core::Fail(reader.error());
    skills = std::move(*reader);
  }

  PurposeBuild out;
  runner::AgentConfig& config = out.config;
  config.name = derived->name;
  config.role = derived->mode;
  config.description = derived->description;
  config.instruction = derived->instruction;
  config.safety_doc = derived->safety_doc;
  config.model = std::move(model);
  config.model_name = endpoint.Model;
  config.tools = std::move(chain.tools);
  config.tool_search = derived->tools.tool_search;
  config.dynamic_tools = std::move(chain.dynamic_tools);
  config.safety = std::move(chain.guard);
  // Made anew for each build, because the repetition guard remembers earlier calls and must not
  // carry them from one run into another.
  config.tool_policy = PurposeToolPolicy(choice);
  // The key is the dotted toolchain name, not the model-side form robot_run.
  if (choice.purpose == RuntimePurpose::kRobotExecution) config.return_directly["robot.run"] = true;
  config.max_turns = derived->limits.max_turns;
  config.context_tokens = derived->limits.context_tokens;
  config.store = agent_store_;
  config.skill_store = std::move(skills);
  config.workspace_root = std::move(workspace_root);
  config.price = endpoint.Price;
  config.purpose = request.run_kind;
  config.logger = agent_logger_;

  out.runtime.profile = derived;
  out.runtime.supports_vision = EndpointHas(endpoint, "image");
  ModelResolution& resolution = out.runtime.model_resolution;
  // The profile's wish and the row's outcome are kept side by side, as the two can differ.
  resolution.requested_endpoint = derived->model;
  resolution.resolved_endpoint = row.endpoint_id;
  resolution.resolved_model = endpoint.Model;
  resolution.provider = endpoint.Service;
  resolution.source = row.source;
  resolution.default_inherited = row.source == kSourceSystemDefault;
  resolution.fallback = false;
  return out;
}

core::Result<std::shared_ptr<const SessionRuntime>> RuntimeBuilder::BuildPurpose(const core::Context& ctx,
                                                                                 const std::string& session_id,
                                                                                 const std::string& agent_id,
                                                                                 const profile::Profile& profile,
                                                                                 const PurposeRequest& request) const {
  auto prepared = PreparePurpose(ctx, session_id, agent_id, profile, request);
  if (!prepared) return core::Fail(prepared.error());
  auto runner = runner::BuildAgent(ctx, prepared->config);
  if (!runner) return core::Fail(runner.error());
  // Only the runtime half is moved out; prepared->config must stay intact for ToolNameMap below.
  auto runtime = std::make_shared<SessionRuntime>(std::move(prepared->runtime));
  runtime->runner = std::move(*runner);
  runtime->tool_names = runner::ToolNameMap(prepared->config);
  return std::shared_ptr<const SessionRuntime>(std::move(runtime));
}

// Stops at the config and makes no runner. The request pair owns the profile during the call,
// since the builder takes it by reference.
core::Result<PurposeBuild> Service::PreparePurposeRuntime(const core::Context& ctx, const std::string& session_id,
                                                          const std::string& agent_id, const std::string& run_kind,
                                                          std::shared_ptr<const skill::SkillStore> skill_override,
                                                          const std::vector<std::string>& interaction_modes) {
  auto request = PurposeRequestFor(agent_id, run_kind, std::move(skill_override), interaction_modes);
  if (!request) return core::Fail(request.error());
  return builder_.PreparePurpose(ctx, session_id, agent_id, *request->first, request->second);
}

core::Result<std::shared_ptr<const SessionRuntime>> Service::BuildPurposeRuntimeWithSkills(
    const core::Context& ctx, const std::string& session_id, const std::string& agent_id, const std::string& run_kind,
    std::shared_ptr<const skill::SkillStore> skill_override, const std::vector<std::string>& interaction_modes) {
  auto request = PurposeRequestFor(agent_id, run_kind, std::move(skill_override), interaction_modes);
  if (!request) return core::Fail(request.error());
  return builder_.BuildPurpose(ctx, session_id, agent_id, *request->first, request->second);
}

// Passes a null override, so planning, decision and recovery runs read the conversation's skills.
core::Result<std::shared_ptr<const SessionRuntime>> Service::BuildPurposeRuntime(
    const core::Context& ctx, const std::string& session_id, const std::string& agent_id, const std::string& run_kind,
    const std::vector<std::string>& interaction_modes) {
  return BuildPurposeRuntimeWithSkills(ctx, session_id, agent_id, run_kind, nullptr, interaction_modes);
}

// Loads the profile first, so an unknown agent fails with the lookup's own error before its mode
// is considered.
core::Result<std::pair<std::shared_ptr<const profile::Profile>, PurposeRequest>> Service::PurposeRequestFor(
    const std::string& agent_id, const std::string& run_kind, std::shared_ptr<const skill::SkillStore> skill_override,
    const std::vector<std::string>& interaction_modes) {
  auto profile = ProfileForAgent(agent_id);
  if (!profile) return core::Fail(profile.error());
  // The leader passes whatever its mode; any other agent must be a worker, or the call fails with
  // ErrInvalidState.
  if (agent_id != sessions_.LeaderID() && (*profile)->mode != "worker") {
    return core::Fail(
        core::Error::Wrap("Task Agent " + core::Quote(agent_id) + " 不是 worker", store::ErrInvalidState));
  }
  PurposeRequest request;
  request.choice = ChoosePurpose(run_kind, agent_id, interaction_modes);
  request.run_kind = run_kind;
  request.skill_override = std::move(skill_override);
  return std::pair{std::move(*profile), std::move(request)};
}

}  // namespace talveron::agent::runtime
