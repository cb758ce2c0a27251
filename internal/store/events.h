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
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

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
  std::string id;          // given by the writer; unique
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

// The columns of events, in the order they are read.
inline constexpr auto kEventFields = core::Fields<Event>(
    "Event", core::Field("id", &Event::id), core::Field("project_id", &Event::project_id),
    core::Field("session_id", &Event::session_id), core::Field("resource_type", &Event::resource_type),
    core::Field("resource_id", &Event::resource_id), core::Field("revision", &Event::revision),
    core::Field("sequence", &Event::sequence), core::Field("channel", &Event::channel),
    core::Field("type", &Event::type), core::Field("importance", &Event::importance),
    core::Field("agent_id", &Event::agent_id), core::Field("agent_role", &Event::agent_role),
    core::Field("parent", &Event::parent), core::Field("payload", &Event::payload), core::Field("ts", &Event::ts));

// The project event journal.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Events {
 public:
  explicit Events(Store& store) : store_(store) {}

  // Stores the event, taking the conversation's project when it names
  // none, and gives a sequenced event (project set, Sequence 0, channel not
  // "trace") the project's next position in the same transaction. Returns
  // the event as stored.
  core::Result<Event> InsertProjectEvent(Event event);
  // InsertProjectEvent without the stored record.
  core::Status InsertEvent(Event event);
  // Stores the events in one transaction, so that a whole batch costs one
  // commit; each event as InsertProjectEvent would, in the given order. An
  // event that fails is rolled back alone and gets its error in the list;
  // the others are kept. The outer error: the transaction could not begin,
  // the projects' counters could not be moved, or the commit failed; none
  // of the events is stored.
  core::Result<std::vector<core::Result<Event>>> InsertProjectEvents(std::vector<Event> events);
  // The conversation's non-trace events with an id above after_event_id
  // (as text; empty: from the start), in id order; limit > 0 caps the
  // count. Only id, session, channel, type, importance, agent, role,
  // parent, payload and time are read.
  core::Result<std::vector<Event>> ListEventsAfter(const std::string& conversation_id,
                                                   const std::string& after_event_id, int64_t limit);
  // The non-trace events with neither a conversation nor a project whose id
  // is above after_event_id (as text), in id order; limit > 0 caps the
  // count. The same columns as ListEventsAfter are read.
  core::Result<std::vector<Event>> ListUnscopedEventsAfter(const std::string& after_event_id, int64_t limit);
  // The project's non-trace events above position after, in position
  // order; limit > 0 caps the count. ErrEventGap when after lies beyond
  // the project's latest position.
  core::Result<std::vector<Event>> ListProjectEventsAfter(const std::string& project_id, int64_t after, int64_t limit);
  // The project's highest position, 0 when it has no events.
  core::Result<int64_t> LatestProjectEventSequence(const std::string& project_id);
  // The project's non-trace events above after that belong to the run (its
  // payload or parent names the run and neither names another), in
  // position order. ErrInvalidState unless both ids are set, after >= 0 and
  // 1 <= limit <= 501.
  core::Result<std::vector<Event>> ListRunEventsAfter(const std::string& project_id, const std::string& run_id,
                                                      int64_t after, int64_t limit);

 private:
  Store& store_;
};

}  // namespace talveron::store
