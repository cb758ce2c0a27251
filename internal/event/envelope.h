// The event record that services publish on the bus topic "agent.events" and
// that WebSocket clients receive, one JSON object per text frame.
//
// An envelope is a plain value: publishing copies it, and every holder keeps
// a copy of its own. The payload is shared by those copies and must not be
// changed after publishing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::event {

// The bus topic every envelope is published on.
inline constexpr std::string_view kTopicAgentEvents = "agent.events";

// Channels: the stream an event belongs to.
inline constexpr std::string_view kChannelDialogue = "dialogue";
inline constexpr std::string_view kChannelInteraction = "interaction";
inline constexpr std::string_view kChannelSimulation = "simulation";
inline constexpr std::string_view kChannelTrace = "trace";
inline constexpr std::string_view kChannelArtifact = "artifact";
inline constexpr std::string_view kChannelAlert = "alert";

// Importance, decided by the aggregator.
inline constexpr std::string_view kImportanceCritical = "critical";
inline constexpr std::string_view kImportanceNormal = "normal";
inline constexpr std::string_view kImportanceLow = "low";

// The agent an event comes from. All three keys are always written.
struct AgentRef {
  std::string id;
  std::string role;
  std::string name;
};

// The run and trace an event belongs to; each key is left out when empty.
struct ParentRef {
  std::string run_id;
  std::string trace_id;
};

// Shared, never changed after publishing; nullptr is "no payload" (null).
using Payload = std::shared_ptr<const core::Json>;

struct Envelope {
  std::string id;
  std::string project_id;     // left out when empty
  std::string session_id;     // left out when empty
  std::string resource_type;  // left out when empty
  std::string resource_id;    // left out when empty
  int64_t revision = 0;       // left out when 0
  int64_t sequence = 0;       // left out when 0
  core::Time ts;
  AgentRef agent;
  std::string channel;
  std::string type;
  std::string importance;
  ParentRef parent;
  Payload payload;
};

// Wraps a JSON value as a shared payload.
Payload MakePayload(core::Json value);

// A provisional identifier: "evt-<unix milliseconds>-<16 random hex digits>".
std::string NewEventID(const core::Clock& clock);

// An envelope with a provisional id, the session, the current instant in
// UTC, the channel, type, importance and payload; every other field empty.
Envelope NewEnvelope(std::string session_id, std::string_view channel, std::string type, std::string_view importance,
                     Payload payload, const core::Clock& clock);

// The envelope's JSON object, keys in field order.
core::Json EnvelopeJson(const Envelope& envelope);
// The parent reference's JSON object ({} when both ids are empty).
core::Json ParentJson(const ParentRef& parent);

// Compact JSON text of value (<, > and & escaped), refused when a text
// inside is not valid UTF-8 or a number is not finite.
core::Result<std::string> MarshalStrict(const core::Json& value);

// Where stored events are delivered: the hub.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Returns once every target has queued the envelope, was closed, or (for
  // a "trace" event) had no room.
  virtual void Publish(const Envelope& envelope) = 0;
  // Publish for each envelope in turn, as one delivery: a sink may queue
  // them all before it wakes its writers.
  virtual void PublishAll(std::span<const Envelope> envelopes) {
    for (const Envelope& envelope : envelopes) Publish(envelope);
  }
};

// Stored events of one conversation after a given event: the aggregator.
class EventReplayer {
 public:
  virtual ~EventReplayer() = default;
  virtual core::Result<std::vector<Envelope>> ReplayEvents(const std::string& session_id,
                                                           const std::string& last_event_id) = 0;
};

// Stored events of one project after a given position: the aggregator.
class ProjectEventReplayer {
 public:
  virtual ~ProjectEventReplayer() = default;
  virtual core::Result<std::vector<Envelope>> ReplayProjectEvents(const std::string& project_id,
                                                                  int64_t after_sequence) = 0;
};

}  // namespace talveron::event
