// The tool-search link of an agent and the catalogue of the tool it adds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/kernel/agent_config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

// A tool that a framework link adds, as the agent runtime lists it.
struct MiddlewareToolInfo {
  std::string name;
  std::string description;
  std::string schema_json;  // the JSON Schema of its parameters (a short display form)
};

// The tool of the tool-search link: "tool_search".
std::vector<MiddlewareToolInfo> ToolSearchCatalog();

// None when tool_search is off or dynamic_tools is empty; otherwise the
// framework's tool-search link over dynamic_tools (framework/tool_search.h):
// they leave the model's tool list and are found through "tool_search".
// A failure is "构建 toolsearch middleware 失败: <cause>".
core::Result<std::shared_ptr<framework::Middleware>> BuildToolSearchMiddleware(const core::Context& ctx,
                                                                               const AgentConfig& config);

}  // namespace talveron::agent::kernel
