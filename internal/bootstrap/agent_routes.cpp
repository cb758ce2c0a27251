/*
 * Makes one handler for each family of routes and keeps them together behind a pointer, so that
 * the header needs none of their types. The constructor builds the handlers, and Modules wraps
 * each one in its route module for the server's router. The modules are made over handlers owned
 * here, so the object has to stay alive while the router serves them.
 */
#include "internal/bootstrap/agent_routes.h"

#include <utility>

#include "internal/agent/runtime/service.h"
#include "internal/app/traces.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/server/agentapi/agents_handler.h"
#include "internal/server/agentapi/skills_handler.h"
#include "internal/server/agentapi/tools_handler.h"
#include "internal/server/traceapi/traces_handler.h"
#include "internal/skill/store.h"

namespace talveron::bootstrap {

struct AgentRoutes::Parts {
  Parts(StoreAreas& areas, agent::runtime::Service& runtime, const tool::Registry& tools,
        const mcpregistry::Registry* mcp, const log::Logger& logger)
      : traces(areas.spans, areas.runs, areas.project_access),
        agents_handler(runtime),
        skills_handler([&runtime]() -> std::shared_ptr<const skill::SkillStore> { return runtime.SkillStore(); }),
        tools_handler(tools, mcp),
        traces_handler(traces, logger) {}

  // Declared before traces_handler, which is built over it: members are initialised in the order
  // of their declaration and destroyed in reverse.
  app::Traces traces;
  server::agentapi::AgentsHandler agents_handler;
  server::agentapi::SkillsHandler skills_handler;
  server::agentapi::ToolsHandler tools_handler;
  server::traceapi::TracesHandler traces_handler;
};

AgentRoutes::AgentRoutes(StoreAreas& areas, agent::runtime::Service& runtime, const tool::Registry& tools,
                         const mcpregistry::Registry* mcp, log::Logger logger)
    : parts_(std::make_unique<Parts>(areas, runtime, tools, mcp, logger)) {}

// Defaulted here, where Parts is complete: unique_ptr cannot delete a type that is only declared.
AgentRoutes::~AgentRoutes() = default;

std::vector<server::api::RouteModule> AgentRoutes::Modules() {
  return {server::agentapi::AgentRoutes(parts_->agents_handler), server::agentapi::SkillRoutes(parts_->skills_handler),
          server::agentapi::ToolRoutes(parts_->tools_handler), server::traceapi::TraceRoutes(parts_->traces_handler)};
}

}  // namespace talveron::bootstrap
