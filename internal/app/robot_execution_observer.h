// What the robot service tells of its executions: every saved change of
// one, after it is stored and published. The robot service calls its
// observers itself, in the order the wiring gave them (the map checkpoint
// of simulated robots, then the workflow service); the workflow service
// and the map checkpoint implement it.
#pragma once

#include <string>

#include "internal/store/robots.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::app {

class RobotExecutionObserver {
 public:
  virtual ~RobotExecutionObserver() = default;
  // Told of a saved change; its error goes back to the caller of the
  // change and never undoes it.
  virtual core::Status OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                               const std::string& event_type, const core::Json& payload) = 0;
};

}  // namespace talveron::app
