/*
 * Passes the aggregator's journal calls straight on to the store's events table, one call for one.
 * It adds no locking, retry or check of its own, so limits, ordering and errors are the table's.
 */
#include "internal/aggregate/event_store.h"

#include <utility>

namespace talveron::aggregate {

core::Result<std::vector<core::Result<store::Event>>> StoreEventStore::InsertEvents(std::vector<store::Event> events) {
  // The vector is moved, not copied, into the store. An event's own error stays in its element of
  // the result, so an outer success does not mean that each event was stored.
  return events_.InsertProjectEvents(std::move(events));
}

core::Result<std::vector<store::Event>> StoreEventStore::ListEventsAfter(const std::string& session_id,
                                                                         const std::string& last_event_id,
                                                                         int64_t limit) {
  return events_.ListEventsAfter(session_id, last_event_id, limit);
}

core::Result<std::vector<store::Event>> StoreEventStore::ListUnscopedEventsAfter(const std::string& last_event_id,
                                                                                 int64_t limit) {
  return events_.ListUnscopedEventsAfter(last_event_id, limit);
}

core::Result<std::vector<store::Event>> StoreEventStore::ListProjectEventsAfter(const std::string& project_id,
                                                                                int64_t after_sequence, int64_t limit) {
  return events_.ListProjectEventsAfter(project_id, after_sequence, limit);
}

}  // namespace talveron::aggregate
