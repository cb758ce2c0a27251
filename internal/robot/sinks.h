// What the robot service tells the rest of the server (its execution
// changes go to app::RobotExecutionObserver).
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/robots.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robot {

// The project event stream: every client-visible change of a pilot, an
// execution or a project's runtime instance. Must not block and must not
// call back into the robot service.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                                 const std::string& resource_id, const std::string& event_type, int64_t revision,
                                 const core::Json& payload) = 0;
};

// Told, on a task of its own, that a robot has become available for work.
class AvailabilityObserver {
 public:
  virtual ~AvailabilityObserver() = default;
  virtual void OnRobotAvailabilityChanged(const core::Context& ctx, const std::string& robot_id) = 0;
};

}  // namespace talveron::robot
