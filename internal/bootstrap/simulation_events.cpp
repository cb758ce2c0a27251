/*
 * Builds one envelope per simulation event with the publisher's clock and publishes it on the
 * agent events topic; the empty first argument leaves it without a session.
 */
#include "internal/bootstrap/simulation_events.h"

#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {

void BusSimulationEventPublisher::PublishSimulationEvent(const server::simapi::SimulationEvent& event,
                                                         const core::Json& payload) {
  event::Envelope envelope = event::NewEnvelope("", event::kChannelSimulation, event.type, event::kImportanceNormal,
                                                event::MakePayload(payload), clock_);
  // Set before the envelope is moved into Publish, after which it must not be touched.
  envelope.project_id = event.project_id;
  envelope.resource_type = event.resource_type;
  envelope.resource_id = event.resource_id;
  envelope.revision = event.revision;
  bus_.Publish(event::kTopicAgentEvents, std::move(envelope));
}

}  // namespace talveron::bootstrap
