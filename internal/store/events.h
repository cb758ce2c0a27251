// The project event journal (events, project_event_sequences): every event
// the server delivers to its clients, kept so that a reconnecting client
// can be given what it missed.
//
// Within a project every replayable event gets a position that counts 1,
// 2, 3 ... without gaps; the counter advances only together with a stored
// event. Events of the channel "trace" are stored without a position and no
// listing returns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// Channels.
inline constexpr std::string_view kEventChannelDialogue = "dialogue";
inline constexpr std::string_view kEventChannelInteraction = "interaction";
inline constexpr std::string_view kEventChannelSimulation = "simulation";
inline constexpr std::string_view kEventChannelTrace = "trace";
inline constexpr std::string_view kEventChannelArtifact = "artifact";
inline constexpr std::string_view kEventChannelAlert = "alert";

// Run replay accepts limits from 1 to this many rows (one more than the
// largest page, so that a caller learns whether more rows follow).
inline constexpr int kMaxRunEventsLimit = 501;

// One row of events. No JSON form of its own: the event aggregator builds
// the envelope that clients receive.
struct Event {
  std::string id;         // given by the writer; unique
  std::string project_id;  // empty when the event has no project
  std::string session_id;  // the conversation; empty when none
  std::string resource_type;
  std::string resource_id;
  int64_t revision = 0;  // revision of the reported record
  int64_t sequence = 0;  // position in the project's journal; 0 for none
  std::string channel;
  std::string type;  // dotted event type
  std::string importance;
  std::string agent_id;
  std::string agent_role;
  std::string parent;   // JSON text: {"run_id", "trace_id"} from the aggregator
  std::string payload;  // JSON text
  core::Time ts;
};

// The fifteen columns of an event in the order ScanEvent reads them.
inline constexpr std::string_view kEventColumns =
    "id, project_id, session_id, resource_type, resource_id, revision, sequence, channel, type, importance, "
    "agent_id, agent_role, parent, payload, ts";
// Reads an event from the fifteen columns starting at first.
Event ScanEvent(const Row& row, int first = 0);

}  // namespace talveron::store
