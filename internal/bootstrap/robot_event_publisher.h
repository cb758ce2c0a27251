// The robot service's project event stream: each robot event becomes an
// envelope on the bus topic "agent.events", which the aggregator stores and
// delivers.
#pragma once

#include <cstdint>
#include <string>

#include "internal/robot/sinks.h"
#include "pkg/core/clock.h"

namespace talveron::event {
class Bus;
}

namespace talveron::bootstrap {

class RobotEventPublisher final : public robot::EventSink {
 public:
  // bus and clock must outlive the publisher.
  RobotEventPublisher(event::Bus& bus, const core::Clock& clock) : bus_(bus), clock_(clock) {}

  // An envelope without conversation, channel "dialogue", importance
  // "normal", with the project, resource, revision and payload given;
  // published as a reliable event (never dropped).
  void PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                         const std::string& resource_id, const std::string& event_type, int64_t revision,
                         const core::Json& payload) override;

 private:
  event::Bus& bus_;
  const core::Clock& clock_;
};

}  // namespace talveron::bootstrap
