/*
 * Decides whether an agent gets the tool-search link and, if so, builds it over its dynamic tools.
 */
#include "internal/agent/runner/tool_search_link.h"

#include "internal/agent/framework/tool_search.h"

namespace talveron::agent::runner {

core::Result<std::shared_ptr<framework::Middleware>> BuildToolSearchMiddleware(const core::Context& ctx,
                                                                               const AgentConfig& config) {
  (void)ctx;
  // No link is a success with a null pointer, so callers must check for both an error and null.
  if (!config.tool_search || config.dynamic_tools.empty()) return std::shared_ptr<framework::Middleware>();
  auto link = framework::NewToolSearchMiddleware(config.dynamic_tools);
  if (!link) return core::Fail(core::Error::Wrap("构建 toolsearch middleware 失败", link.error()));
  return link;
}

}  // namespace talveron::agent::runner
