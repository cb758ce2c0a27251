// The routes of the agents and of what they use and leave behind: the
// roster and agent models, the skills, the tools and the recorded traces.
// Each family is a handler over the agent runtime, the skill store in
// force, the tool catalogs, or an application service over its store
// areas.
#pragma once

#include <memory>
#include <vector>

#include "internal/server/api/router.h"
#include "pkg/log/log.h"

namespace talveron::agent::runtime {
class Service;
}
namespace talveron::tool {
class Registry;
}
namespace talveron::mcpregistry {
class Registry;
}

namespace talveron::bootstrap {

struct StoreAreas;

class AgentRoutes {
 public:
  // Everything given must outlive the routes; mcp may be null (no MCP
  // catalog). The skills routes ask runtime for its skill store on every
  // request, so a store made by a configuration reload is seen at once.
  AgentRoutes(StoreAreas& areas, agent::runtime::Service& runtime, const tool::Registry& tools,
              const mcpregistry::Registry* mcp, log::Logger logger);
  ~AgentRoutes();
  AgentRoutes(const AgentRoutes&) = delete;
  AgentRoutes& operator=(const AgentRoutes&) = delete;

  // The agent, skill, tool and trace route modules.
  std::vector<server::api::RouteModule> Modules();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
