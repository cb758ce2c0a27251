/*
 * Builds the vector of links an agent runs in, appending them in a fixed order that decides which
 * link wraps which. The links for skills, project files and tool search come before the guards
 * because they fill the set of tool names that the safety guard is told to let through. The first
 * builder to fail ends the call, and the links gathered so far are dropped with the local vector.
 * Summarisation and reduction take their limits from the same threshold function.
 */
#include "internal/agent/runner/middleware_stack.h"

#include <set>
#include <string>
#include <utility>

#include "internal/agent/framework/patch_tool_calls.h"
#include "internal/agent/framework/reduction.h"
#include "internal/agent/framework/summarization.h"
#include "internal/agent/framework/tool_search.h"
#include "internal/agent/runner/context_prompt.h"
#include "internal/agent/runner/context_summary.h"
#include "internal/agent/runner/delegation_input.h"
#include "internal/agent/runner/guard_links.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "internal/agent/runner/project_filesystem.h"
#include "internal/agent/runner/reduction_backend.h"
#include "internal/agent/runner/skill_link.h"
#include "internal/agent/runner/tool_search_link.h"
#include "internal/skill/skill_store.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace {

using Links = std::vector<std::shared_ptr<framework::Middleware>>;

// The store test comes first because BuildSummarization dereferences config.store.contexts as soon
// as this returns true.
bool StoresSummaries(const AgentConfig& config) {
  return config.store && !config.agent_tool_input &&
         (config.purpose == "chat" || config.purpose == "task_planning" || config.purpose == "task_execution");
}

core::Result<std::shared_ptr<framework::Middleware>> BuildSummarization(const AgentConfig& config,
                                                                        const log::Logger& logger) {
  framework::SummarizationConfig settings;
  settings.model = config.model;
  // A budget of 120000 gives a trigger of 72000. A budget of 1 gives 0, which the framework
  // refuses, so the failure surfaces through the check on link below.
  settings.trigger_tokens = ContextThreshold(config.context_tokens);
  // Without a finalizer the history is still summarised within the run; the summary is just not
  // written to the store.
  if (StoresSummaries(config)) settings.finalize = PersistentSummaryFinalizer(*config.store.contexts, logger);
  auto link = framework::NewSummarizationMiddleware(std::move(settings));
  if (!link) return core::Fail(core::Error::Wrap("构建 summarization middleware 失败", link.error()));
  return link;
}

core::Result<std::shared_ptr<framework::Middleware>> BuildReduction(const AgentConfig& config,
                                                                    const log::Logger& logger) {
  framework::ReductionConfig settings;
  settings.backend = NewReductionBackend(*config.store.artifacts);
  settings.generate_path = GenArtifactOffloadPath;
  settings.read_tool = std::string(kArtifactReadTool);
  settings.max_length_for_trunc = kMaxToolResultBytes;
  // A store without a budget is a valid setup. The field is then left untouched, since writing a
  // threshold of 0 would replace the framework's default.
  if (config.context_tokens > 0) settings.clear_threshold_tokens = ContextThreshold(config.context_tokens);
  // Logger and name are captured by value: the link outlives this call, so references to the
  // caller's local logger or to config could dangle.
  settings.on_failure = [logger, agent = config.name](const framework::OffloadFailure& failure) {
    logger.Warn(failure.clearing ? "旧工具结果卸载失败，保留完整结果" : "工具结果卸载失败，保留完整结果",
                {{"agent", agent},
                 {"tool", failure.tool.tool_name},
                 {"call_id", failure.tool.call_id},
                 {"artifact_id", failure.path},
                 {"error", failure.err}});
  };
  auto link = framework::NewReductionMiddleware(std::move(settings));
  if (!link) return core::Fail(core::Error::Wrap("构建 reduction middleware 失败", link.error()));
  return link;
}

}  // namespace

// The cast comes before the multiplication, as 6 times an int overflows from 357913942 upwards.
// The division truncates, so 1 gives 0 and 2 gives 1.
int64_t ContextThreshold(int context_tokens) { return static_cast<int64_t>(context_tokens) * 6 / 10; }

core::Result<Links> BuildMiddlewareStack(const core::Context& ctx, const AgentConfig& config) {
  const log::Logger logger = AgentLogger(config);
  Links links;
  std::set<std::string> exempt;  // tools the links add, never put to the safety guard

  // 1. Tool-call patching.
  links.push_back(framework::NewPatchToolCallsMiddleware());
  // 2. Delegation input (sub-agents).
  if (config.agent_tool_input) links.push_back(NewDelegationInputMiddleware(config.store.artifacts));
  // 3. Skills.
  auto skills = BuildSkillMiddleware(ctx, config.skill_store, logger);
  if (!skills) return core::Fail(skills.error());
  // A successful result can still hold a null pointer, which means there is no link to add;
  // pushing it would put a null into the chain.
  if (*skills) {
    links.push_back(std::move(*skills));
    exempt.insert("skill");
    logger.Debug("skill middleware 已启用", {{"agent", config.name}, {"skills", config.skill_store->List().size()}});
  }

  // 4. Project files.
  if (!config.workspace_root.empty()) {
    auto files = BuildFilesystemMiddleware(ctx, config.workspace_root, logger);
    if (!files) return core::Fail(files.error());
    links.push_back(std::move(*files));
    // The names come from the display catalogue, so a tool missing there would be put to the
    // safety guard.
    for (const auto& tool : FilesystemToolCatalog()) exempt.insert(tool.name);
  }

  // 5. Tool search.
  auto search = BuildToolSearchMiddleware(ctx, config);
  if (!search) return core::Fail(search.error());
  if (*search) {
    links.push_back(std::move(*search));
    exempt.insert(std::string(framework::kToolSearchName));
    logger.Debug("toolsearch middleware 已启用",
                 {{"agent", config.name}, {"dynamic_tools", config.dynamic_tools.size()}});
  }

  // 6. Tool policy guard, 7. safety guard.
  if (config.tool_policy) links.push_back(NewGuardMiddleware(config.tool_policy, ToolNameMap(config)));
  // The exempt set goes to the safety guard alone; the policy guard above gets none. This is its
  // last use, so it can be moved.
  if (config.safety) links.push_back(NewGuardMiddleware(config.safety, ToolNameMap(config), std::move(exempt)));

  // 8. History summarisation.
  if (config.context_tokens > 0) {
    auto link = BuildSummarization(config, logger);
    if (!link) return core::Fail(link.error());
    links.push_back(std::move(*link));
    logger.Debug("summarization middleware 已启用",
                 {{"agent", config.name}, {"threshold", ContextThreshold(config.context_tokens)}});
  }

  // 9. Tool-result reduction.
  if (config.store) {
    // Reduction is added after the guards and so sits inside them: on the way out they see the
    // result already cut.
    auto link = BuildReduction(config, logger);
    if (!link) return core::Fail(link.error());
    links.push_back(std::move(*link));
    logger.Debug("reduction middleware 已启用",
                 {{"agent", config.name}, {"max_length_for_trunc", kMaxToolResultBytes}});
  }

  // 10. Context prompt, always last: every earlier link works on the
  // history without the agent's system prompt.
  links.push_back(NewContextMiddleware(config.instruction, config.safety_doc));
  return links;
}

}  // namespace talveron::agent::runner
