// Registration of the robot tools in the tool registry, once at start-up
// after the robot service exists.
#pragma once

#include "pkg/core/error.h"

namespace talveron::store {
class Admission;
class RobotExecutions;
class Workflows;
}  // namespace talveron::store
namespace talveron::tool {
class Registry;
}

namespace talveron::robot {
class ToolPort;
}

namespace talveron::agent::robottools {

// The store areas robot.get and robot.stop read; all required, each
// outliving the registry.
struct StoreAreas {
  store::RobotExecutions* executions = nullptr;
  store::Admission* admission = nullptr;  // the work that holds a robot
  store::Workflows* workflows = nullptr;
};

// Registers "robot.get", "robot.run" and "robot.stop", in this order, on
// robots, reading the records they show from the store areas; stops at the
// first error of the registry and returns it unchanged, the tools
// registered before it staying registered. robots and the store areas
// must outlive the registry.
core::Status RegisterRobotTools(tool::Registry& registry, robot::ToolPort& robots, StoreAreas store);

}  // namespace talveron::agent::robottools
