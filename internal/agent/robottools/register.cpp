/*
 * Creates the three robot tools over the shared robot port and store areas and registers them one
 * by one, giving up at the first refusal.
 */
#include "internal/agent/robottools/register.h"

#include <memory>

#include "internal/agent/robottools/robot_get_tool.h"
#include "internal/agent/robottools/robot_run_tool.h"
#include "internal/agent/robottools/robot_stop_tool.h"
#include "internal/tool/registry.h"

namespace talveron::agent::robottools {

core::Status RegisterRobotTools(tool::Registry& registry, robot::ToolPort& robots, StoreAreas store) {
  // The store pointers are dereferenced here, so none may be null.
  const std::shared_ptr<tool::Tool> tools[] = {
      std::make_shared<RobotGetTool>(robots, *store.executions, *store.admission, *store.workflows),
      std::make_shared<RobotRunTool>(robots),
      std::make_shared<RobotStopTool>(robots, *store.executions),
  };
  for (const auto& t : tools) {
    // Tools registered earlier in the loop stay registered; nothing is rolled back.
    if (auto registered = registry.Register(t); !registered) return registered;
  }
  return core::Ok();
}

}  // namespace talveron::agent::robottools
