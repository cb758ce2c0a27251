// The tool-search link of an agent (its catalogue: ToolSearchCatalog,
// middleware_catalog.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/runner/agent_config.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// None when tool_search is off or dynamic_tools is empty; otherwise the
// framework's tool-search link over dynamic_tools (framework/tool_search.h):
// they leave the model's tool list and are found through "tool_search".
// A failure is "构建 toolsearch middleware 失败: <cause>".
core::Result<std::shared_ptr<framework::Middleware>> BuildToolSearchMiddleware(const core::Context& ctx,
                                                                               const AgentConfig& config);

}  // namespace talveron::agent::runner
