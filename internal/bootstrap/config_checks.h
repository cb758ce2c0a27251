// The checks of the configuration sections the server applies while it
// runs, shared by the start-up wiring, the configuration reload hooks and
// the settings changes: the model endpoints' components, the MCP server
// list, and the warning about endpoints that have no key.
#pragma once

#include <vector>

#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::config {
struct LLMConfig;
struct MCPServerConfig;
}  // namespace talveron::config
namespace talveron::llm {
class Registry;
}
namespace talveron::mcpregistry {
struct ServerSpec;
}

namespace talveron::bootstrap {

// Every endpoint's component must be exactly "mock", "openai" or "claude".
// Each other one is a problem "llm.providers.<name>.component: unknown
// component \"<component>\""; the problems, sorted, make one error
// "配置校验失败:\n  - <problem>\n  - <problem>…".
core::Status CheckLLMComponents(const config::LLMConfig& llm);

// The entries, enabled or not, in list order; the first problem is the
// error: "mcp_servers[<i>] 缺少 name", "mcp_servers 存在重名 server \"<name>\"",
// "mcp_servers[<name>].risk \"<risk>\" 非法（low|medium|high|critical）" (an
// empty risk passes).
core::Status ValidateMCPServers(const std::vector<config::MCPServerConfig>& servers);

// The catalog's definitions of the enabled entries, in list order.
std::vector<mcpregistry::ServerSpec> EnabledMCPServerSpecs(const std::vector<config::MCPServerConfig>& servers);

// Warns "模型端点缺少 API key，该模型暂不可用" (provider, component, env) for
// each endpoint, in name order, whose component needs a key ("openai",
// "claude") and that has none in the environment or the store.
void WarnEndpointsWithoutKey(llm::Registry& models, const log::Logger& logger);

}  // namespace talveron::bootstrap
