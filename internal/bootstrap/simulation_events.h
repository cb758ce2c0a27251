// The change events of the simulation routes on the event bus: one
// envelope of channel "simulation" on "agent.events" per event, which the
// aggregator numbers, stores and hands to the WebSocket hub.
#pragma once

#include "internal/server/simapi/handler.h"
#include "pkg/core/clock.h"

namespace talveron::event {
class Bus;
}

namespace talveron::bootstrap {

class BusSimulationEventPublisher final : public server::simapi::SimulationEventPublisher {
 public:
  // The bus and the clock must outlive the publisher.
  BusSimulationEventPublisher(event::Bus& bus, const core::Clock& clock) : bus_(bus), clock_(clock) {}

  // An envelope without session, importance "normal", the event's project,
  // resource and revision, and a copy of payload.
  void PublishSimulationEvent(const server::simapi::SimulationEvent& event, const core::Json& payload) override;

 private:
  event::Bus& bus_;
  const core::Clock& clock_;
};

}  // namespace talveron::bootstrap
