// The checks a robot debug command passes before it reaches the runtime.
#pragma once

#include <string>
#include <vector>

#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/simulation/wire.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// Checks command against the robot it is meant for: identity, timeout, a
// declared command type (ErrConflict otherwise) and exactly one well-formed
// target. Other failures are ErrInvalidArgument with their own text.
core::Status ValidateRobotDebugCommand(const RobotDebugCommand& command,
                                       const robotruntime::VirtualRobotDescriptor& robot);

// Checks trajectory points (numbered from 1 in messages): strictly rising
// finite times from 0, at least one finite named target each, and, when
// allowed is not empty, only names from it.
core::Status ValidateTrajectory(const std::vector<TrajectoryPoint>& points, const std::vector<std::string>& allowed);

}  // namespace talveron::simulation
