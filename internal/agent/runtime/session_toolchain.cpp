/*
 * Builds the tool set of one agent from what its profile grants. Build drives the rest: Collect
 * gathers the definitions and rejects a clash with an MCP name, SplitToolDefs and
 * ShouldUseToolSearch decide which are offered directly and which wait behind search, and Adapt
 * turns both lists into kernel tools. The gate comes last, over the granted and delegation
 * definitions together. The output is filled only once the steps that can fail are done, so an
 * error leaves no half-built toolchain.
 */
#include "internal/agent/runtime/session_toolchain.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/agent/runner/mcp_tool_adapter.h"
#include "internal/agent/runner/tool_adapter.h"
#include "internal/mcpregistry/registry.h"
#include "internal/security/middleware.h"
#include "internal/store/session_settings.h"
#include "internal/tool/registry.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kHostTool = "execute_host";
// Takes the place of a server's name in Collect's owner map, so a clash with a registry tool reads
// "与内置工具重名".
constexpr std::string_view kBuiltinLabel = "内置工具";

// Code points of valid UTF-8; every other byte counts as one.
int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (two bytes) counts
    // once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Starts from an explicit array, so no items give [] and not null.
core::Json StringList(const std::vector<std::string>& items) {
  core::Json list = core::Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

SplitTools SplitToolDefs(const std::vector<tool::Definition>& definitions, const std::vector<std::string>& pinned,
                         const log::Logger& logger) {
  SplitTools out;
  if (pinned.empty()) {
    out.dynamic = definitions;
    return out;
  }
  // A name pinned twice collapses here and cannot be reported as missing after its one match.
  std::set<std::string, std::less<>> wanted(pinned.begin(), pinned.end());
  for (const auto& def : definitions) {
    if (auto it = wanted.find(def.name); it != wanted.end()) {
      out.pinned.push_back(def);
      // Erasing each match leaves just the unmatched names for the warning. A second definition of
      // the same name would therefore go to dynamic.
      wanted.erase(it);
    } else {
      out.dynamic.push_back(def);
    }
  }
  if (!wanted.empty()) {
    // The set is ordered: the names are sorted.
    logger.Warn("pinned 工具不在命名空间命中集，已忽略",
                {{"tools", StringList(std::vector<std::string>(wanted.begin(), wanted.end()))}});
  }
  return out;
}

int64_t EstimateToolSchemaTokens(const std::vector<tool::Definition>& definitions) {
  int64_t sum = 0;
  for (const auto& def : definitions) {
    // The two added ones are the separators, counted even when the description or schema is empty:
    // a bare name "n" gives 1 + 1 + 0 + 1 + 0 = 3.
    sum += CodePoints(def.name) + 1 + CodePoints(def.description) + 1 + CodePoints(def.parameters_json);
  }
  // Rounds half up, so a sum of 3 gives 2, while no definitions give 1 / 2 = 0.
  return (sum + 1) / 2;
}

bool ShouldUseToolSearch(bool enabled, const std::vector<tool::Definition>& budget,
                         const std::vector<tool::Definition>& dynamic, int context_tokens) {
  if (!enabled || dynamic.empty()) return false;
  // The division drops the remainder and the comparison is strict: with 120000 tokens an estimate
  // of 12000 stays direct and 12001 turns search on.
  if (context_tokens > 0) return EstimateToolSchemaTokens(budget) > context_tokens / 10;
  return dynamic.size() > 10;
}

SessionToolchain::SessionToolchain(ToolSources sources, store::SessionSettings& settings,
                                   std::function<bool()> host_allowed, log::Logger logger)
    : sources_(std::move(sources)),
      settings_(settings),
      host_allowed_(std::move(host_allowed)),
      logger_(std::move(logger)) {}

core::Result<std::vector<tool::Definition>> SessionToolchain::FilterExecutionTools(
    const std::string& session_id, std::vector<tool::Definition> definitions) const {
  bool host_visible = false;
  // An unset host_allowed_ counts as off. The policy is read last, so a failing settings store
  // cannot fail the call while the switch is off or the session id is empty.
  if (!session_id.empty() && host_allowed_ && host_allowed_()) {
    auto policy = settings_.GetSessionExecutionPolicy(session_id);
    if (!policy) return core::Fail(policy.error());
    host_visible = policy->host_execution_enabled;
  }
  if (!host_visible) std::erase_if(definitions, [](const tool::Definition& d) { return d.name == kHostTool; });
  return definitions;
}

core::Result<GrantedTools> SessionToolchain::Collect(const std::string& session_id,
                                                     const profile::Profile& profile) const {
  GrantedTools out;
  const auto& patterns = profile.tools.namespaces;
  if (sources_.registry) {
    auto filtered = FilterExecutionTools(session_id, sources_.registry->MatchNamespaces(patterns));
    if (!filtered) return core::Fail(filtered.error());
    out.definitions = std::move(*filtered);
  }
  if (!sources_.mcp) return out;

  // Healthy entries only, sorted by full name.
  std::vector<mcpregistry::Entry> entries = sources_.mcp->MatchNamespaces(patterns);
  // Maps each name taken so far to the words that describe its owner in the error.
  std::map<std::string, std::string, std::less<>> owners;
  for (const auto& def : out.definitions) owners.emplace(def.name, std::string(kBuiltinLabel));
  for (auto& entry : entries) {
    tool::Definition def = entry.Definition();
    // Earlier MCP entries are in owners too, so two servers offering the same full name clash just
    // like a server and a built-in tool.
    if (auto it = owners.find(def.name); it != owners.end()) {
      return core::Fail("工具名冲突: MCP server " + core::Quote(entry.server) + " 的工具 " + core::Quote(def.name) +
                        " 与" + it->second + "重名");
    }
    // Must come before the moves below, which empty def and entry.
    owners.emplace(def.name, "MCP server " + core::Quote(entry.server));
    out.definitions.push_back(std::move(def));
    out.mcp_entries.push_back(std::move(entry));
  }
  return out;
}

core::Result<std::vector<std::shared_ptr<framework::Tool>>> SessionToolchain::Adapt(
    const std::vector<tool::Definition>& definitions, const std::vector<mcpregistry::Entry>& mcp_entries) const {
  std::vector<std::shared_ptr<framework::Tool>> tools;
  if (definitions.empty()) return tools;
  std::map<std::string, const mcpregistry::Entry*, std::less<>> by_name;
  // The pointers refer into the caller's mcp_entries, which outlives this map. The lookup below
  // needs an entry's definition to carry its full_name as name.
  for (const auto& entry : mcp_entries) by_name.emplace(entry.full_name, &entry);
  std::vector<tool::Definition> builtin;
  std::vector<mcpregistry::Entry> mcp;
  for (const auto& def : definitions) {
    if (auto it = by_name.find(def.name); it != by_name.end()) {
      mcp.push_back(*it->second);
    } else {
      // A name without an entry is taken for a registry tool, so callers must pass the entries of
      // all MCP definitions in the list. Surplus entries do no harm, which lets Build pass the
      // full set for both lists.
      builtin.push_back(def);
    }
  }
  if (!builtin.empty()) {
    auto adapted = runner::AdaptTools(builtin, sources_.executor);
    if (!adapted) return core::Fail(adapted.error());
    tools = std::move(*adapted);
  }
  if (!mcp.empty()) {
    auto adapted = runner::AdaptMCPTools(mcpregistry::MCPToolsOf(mcp), sources_.mcp);
    if (!adapted) return core::Fail(adapted.error());
    tools.insert(tools.end(), adapted->begin(), adapted->end());
  }
  return tools;
}

core::Result<Toolchain> SessionToolchain::Build(const std::string& session_id, const profile::Profile& profile,
                                                const std::string& agent_id,
                                                const std::vector<tool::Definition>& delegation) const {
  Toolchain out;
  if (!sources_.registry && !sources_.mcp) {
    out.tools = sources_.extra;
    return out;
  }
  auto granted = Collect(session_id, profile);
  if (!granted) return core::Fail(granted.error());
  SplitTools split = SplitToolDefs(granted->definitions, profile.tools.pinned, logger_);

  // A copy, because the granted definitions are needed again for the gate.
  std::vector<tool::Definition> budget = granted->definitions;
  budget.insert(budget.end(), delegation.begin(), delegation.end());

  std::vector<tool::Definition> injected;
  std::vector<tool::Definition> dynamic;
  // The whole budget is weighed, pinned and delegation definitions included, though only the
  // dynamic ones can move behind search.
  if (ShouldUseToolSearch(profile.tools.tool_search, budget, split.dynamic, profile.limits.context_tokens)) {
    logger_.Info("ToolSearch 动态检索已启用", {{"role", profile.name},
                                               {"pinned", static_cast<int64_t>(split.pinned.size())},
                                               {"dynamic", static_cast<int64_t>(split.dynamic.size())},
                                               {"schema_tokens_estimate", EstimateToolSchemaTokens(budget)},
                                               {"context_tokens", profile.limits.context_tokens}});
    // The log call above reads the sizes of split, so these moves have to follow it.
    injected = std::move(split.pinned);
    dynamic = std::move(split.dynamic);
  } else {
    injected = std::move(split.pinned);
    injected.insert(injected.end(), split.dynamic.begin(), split.dynamic.end());
  }

  auto adapted = Adapt(injected, granted->mcp_entries);
  if (!adapted) return core::Fail(adapted.error());
  // Copies the shared pointers, leaving sources_ as it is for the next build.
  std::vector<std::shared_ptr<framework::Tool>> tools = sources_.extra;
  tools.insert(tools.end(), adapted->begin(), adapted->end());
  std::vector<std::shared_ptr<framework::Tool>> dynamic_tools;
  if (!dynamic.empty()) {
    auto adapted_dynamic = Adapt(dynamic, granted->mcp_entries);
    if (!adapted_dynamic) return core::Fail(adapted_dynamic.error());
    dynamic_tools = std::move(*adapted_dynamic);
  }

  // Dynamic definitions are included, so a tool reached through search is known to the gate as
  // well. Nothing below reads granted->definitions, so it can be moved.
  std::vector<tool::Definition> guarded = std::move(granted->definitions);
  guarded.insert(guarded.end(), delegation.begin(), delegation.end());
  if (!guarded.empty()) {
    auto gate = security::NewMiddleware(guarded, profile.interrupt.approval_required, agent_id, &logger_);
    if (!gate) return core::Fail(gate.error());
    out.guard = std::move(*gate);
  }
  out.tools = std::move(tools);
  out.dynamic_tools = std::move(dynamic_tools);
  return out;
}

}  // namespace talveron::agent::runtime
