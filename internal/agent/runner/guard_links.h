// The guard links of the middleware chain: they put every tool call to a
// ToolCallGuard (tool_call_guard.h).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/runner/agent_config.h"
#include "internal/agent/runner/tool_call_guard.h"

namespace talveron::agent::runner {

// Model-side name -> dotted name, for every tool of config.tools and then
// of config.dynamic_tools that has a dotted name (ToolNamed, tool_adapter.h);
// a later tool replaces an earlier one of the same key.
std::map<std::string, std::string> ToolNameMap(const AgentConfig& config);

// A link whose tool-call wrapper hands each call, except those of the exempt
// model-side names, to guard with the meta name name_map[model-side name]
// (the model-side name when it has no entry) and the call's identifier.
// next runs the rest of the chain with the context and arguments the guard
// gives it.
std::shared_ptr<framework::Middleware> NewGuardMiddleware(std::shared_ptr<ToolCallGuard> guard,
                                                          std::map<std::string, std::string> name_map,
                                                          std::set<std::string> exempt = {});

}  // namespace talveron::agent::runner
