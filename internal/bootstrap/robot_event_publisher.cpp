/*
 * Turns one robot event into a bus envelope: the clock and payload go in when the envelope is
 * created, the project and resource fields are filled in afterwards, and the finished envelope is
 * handed to the bus.
 */
#include "internal/bootstrap/robot_event_publisher.h"

#include <utility>

#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {

void RobotEventPublisher::PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                                            const std::string& resource_id, const std::string& event_type,
                                            int64_t revision, const core::Json& payload) {
  event::Envelope envelope = event::NewEnvelope("", event::kChannelDialogue, event_type, event::kImportanceNormal,
                                                event::MakePayload(payload), clock_);
  // Set these before Publish: the envelope is moved into the bus there and must not be used
  // afterwards.
  envelope.project_id = project_id;
  envelope.resource_type = resource_type;
  envelope.resource_id = resource_id;
  envelope.revision = revision;
  bus_.Publish(event::kTopicAgentEvents, std::move(envelope));
}

}  // namespace talveron::bootstrap
