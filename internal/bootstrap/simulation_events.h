// The change events of the simulation routes on the event bus: one
// envelope of channel "simulation" on "agent.events" per event, which the
// aggregator numbers, stores and hands to the WebSocket hub.
#pragma once

#include "internal/server/simapi/handler.h"

namespace talveron::event {
class Bus;
}

namespace talveron::bootstrap {

class BusSimulationEventPublisher final : public server::simapi::SimulationEventPublisher {
 public:
  // The bus must outlive the publisher.
  explicit BusSimulationEventPublisher(event::Bus& bus) : bus_(bus) {}

  // An envelope without session, importance "normal", the event's project,
  // resource and revision, and a copy of payload.
  void PublishSimulationEvent(const server::simapi::SimulationEvent& event, const core::Json& payload) override;

 private:
  event::Bus& bus_;
};

}  // namespace talveron::bootstrap
