// A saved change of a runtime instance, as the orchestrator reports it, and
// the outlet that receives it.
#pragma once

#include <string>

#include "internal/robotruntime/records/types.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::robotruntime {

struct Event {
  std::string type;  // "robot.runtime." + the new state
  std::string robot_id;
  std::string project_id;  // empty for an instance of no project
  RuntimeInstance runtime_instance;
};

// Receives every saved change of an instance.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual core::Status PublishRuntimeEvent(const core::Context& ctx, const Event& event) = 0;
};

}  // namespace talveron::robotruntime
