// What the aggregator needs of the project event journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/events.h"
#include "pkg/core/error.h"

namespace talveron::aggregate {

class EventStore {
 public:
  virtual ~EventStore() = default;
  // Stores the events in order with one commit; each result is the stored
  // record (project filled from the conversation, project position given)
  // or that event's error. The outer error: nothing was stored.
  virtual core::Result<std::vector<core::Result<store::Event>>> InsertEvents(std::vector<store::Event> events) = 0;
  // The conversation's non-trace events after the id, in id order.
  virtual core::Result<std::vector<store::Event>> ListEventsAfter(const std::string& session_id,
                                                                  const std::string& last_event_id, int64_t limit) = 0;
  // The non-trace events with neither a conversation nor a project after
  // the id, in id order.
  virtual core::Result<std::vector<store::Event>> ListUnscopedEventsAfter(const std::string& last_event_id,
                                                                          int64_t limit) = 0;
  // The project's non-trace events after the position, in position order.
  virtual core::Result<std::vector<store::Event>> ListProjectEventsAfter(const std::string& project_id,
                                                                         int64_t after_sequence, int64_t limit) = 0;
};

// The server's journal: the store's events table. events must outlive
// this object.
class StoreEventStore final : public EventStore {
 public:
  explicit StoreEventStore(store::Events& events) : events_(events) {}

  core::Result<std::vector<core::Result<store::Event>>> InsertEvents(std::vector<store::Event> events) override;
  core::Result<std::vector<store::Event>> ListEventsAfter(const std::string& session_id,
                                                          const std::string& last_event_id, int64_t limit) override;
  core::Result<std::vector<store::Event>> ListUnscopedEventsAfter(const std::string& last_event_id,
                                                                  int64_t limit) override;
  core::Result<std::vector<store::Event>> ListProjectEventsAfter(const std::string& project_id, int64_t after_sequence,
                                                                 int64_t limit) override;

 private:
  store::Events& events_;
};

}  // namespace talveron::aggregate
