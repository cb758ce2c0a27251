/*
 * Judges two configuration sections without changing them. CheckLLMComponents gathers all its
 * problems into one error, while ValidateMCPServers stops at the first. EnabledMCPServerSpecs
 * filters and converts without repeating that validation. WarnEndpointsWithoutKey reads the model
 * registry instead of the configuration and returns nothing, so a missing key is logged but does
 * not fail the caller.
 */
#include "internal/bootstrap/config_checks.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "internal/bootstrap/tool_wiring.h"
#include "internal/mcpregistry/entry.h"
#include "pkg/config/config.h"
#include "pkg/core/text.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

namespace {

bool KnownComponent(std::string_view component) {
  return component == "mock" || component == "openai" || component == "claude";
}

// Keep these names a subset of those in KnownComponent; mock is left out, so it draws no key
// warning.
bool NeedsKey(std::string_view component) { return component == "openai" || component == "claude"; }

bool KnownRisk(std::string_view risk) {
  return risk.empty() || risk == "low" || risk == "medium" || risk == "high" || risk == "critical";
}

}  // namespace

core::Status CheckLLMComponents(const config::LLMConfig& llm) {
  std::vector<std::string> problems;
  for (const auto& [name, provider] : llm.Providers) {
    if (KnownComponent(provider.Component)) continue;
    problems.push_back("llm.providers." + name + ".component: unknown component " + core::Quote(provider.Component));
  }
  if (problems.empty()) return core::Ok();
  // Sorting whole texts makes the message independent of the order in Providers. Bytes decide:
  // endpoint a-b comes before a, since '-' is below the '.' that follows a.
  std::sort(problems.begin(), problems.end());
  std::string text = "配置校验失败:";
  for (const auto& problem : problems) text += "\n  - " + problem;
  return core::Fail(text);
}

core::Status ValidateMCPServers(const std::vector<config::MCPServerConfig>& servers) {
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < servers.size(); ++i) {
    const config::MCPServerConfig& server = servers[i];
    // Comes first because the later messages identify an entry by its name. The index counts from
    // 0 over the whole list, disabled entries included.
    if (server.Name.empty()) return core::Fail("mcp_servers[" + std::to_string(i) + "] 缺少 name");
    if (!seen.insert(server.Name).second) return core::Fail("mcp_servers 存在重名 server " + core::Quote(server.Name));
    if (!KnownRisk(server.Risk)) {
      return core::Fail("mcp_servers[" + server.Name + "].risk " + core::Quote(server.Risk) +
                        " 非法（low|medium|high|critical）");
    }
  }
  return core::Ok();
}

std::vector<mcpregistry::ServerSpec> EnabledMCPServerSpecs(const std::vector<config::MCPServerConfig>& servers) {
  std::vector<mcpregistry::ServerSpec> specs;
  for (const auto& server : servers) {
    if (server.Enabled) specs.push_back(MCPServerSpec(server));
  }
  return specs;
}

void WarnEndpointsWithoutKey(llm::Registry& models, const log::Logger& logger) {
  for (const std::string& name : models.Names()) {
    auto provider = models.Get(name);
    if (!provider || !NeedsKey(provider->Component)) continue;
    if (!models.APIKey(name).empty()) continue;
    logger.Warn("模型端点缺少 API key，该模型暂不可用",
                {{"provider", name}, {"component", provider->Component}, {"env", llm::APIKeyEnv(name)}});
  }
}

}  // namespace talveron::bootstrap
