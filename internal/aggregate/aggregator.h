// The aggregator: the one subscriber of "agent.events", the only writer of
// the project event journal and the only caller of the hub's Publish. For
// every envelope, in the bus's order, it gives the final identifier, fills
// defaults, decides the importance, stores the event and only then
// delivers it; an event that cannot be stored is not delivered.
//
// The envelopes waiting at one moment are stored together with one commit
// (group commit), then delivered in order as one batch. A batch begins at
// least kBatchGap after the one before it began, so that while events keep
// coming they gather into batches instead of going one by one; an event
// that comes after a quiet gap goes at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/aggregate/batch_gap.h"
#include "internal/aggregate/classify.h"
#include "internal/aggregate/event_store.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/log/log.h"

namespace talveron::aggregate {

// The most envelopes stored with one commit.
inline constexpr size_t kMaxBatch = 256;
// The least time from the start of one batch to the start of the next
// (none after a full one: more are waiting).
inline constexpr core::Duration kBatchGap = std::chrono::milliseconds(3);

class Aggregator final : public event::EventReplayer, public event::ProjectEventReplayer {
 public:
  // Subscribes to "agent.events" at once, so that nothing published from
  // now on is lost: it waits in the subscription until Run.
  // gap makes the pause between batches.
  Aggregator(event::Bus& bus, event::EventSink& hub, EventStore& events, log::Logger logger, const core::Clock& clock,
             BatchGap& gap);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Handles envelopes until ctx ends, then unsubscribes. Run it once.
  void Run(const core::Context& ctx);

  // The conversation's stored events after last_event_id, without "trace";
  // without project, resource, revision and sequence, and with the agent id
  // as the agent's name. An empty session id gives the events that have
  // neither a conversation nor a project.
  core::Result<std::vector<event::Envelope>> ReplayEvents(const std::string& session_id,
                                                          const std::string& last_event_id) override;
  // The project's stored events above after_sequence, without "trace".
  core::Result<std::vector<event::Envelope>> ReplayProjectEvents(const std::string& project_id,
                                                                 int64_t after_sequence) override;

 private:
  struct Pending;
  // Checks and numbers one bus item; false when it is dropped.
  bool Prepare(const event::Event& item, Pending& out);
  void Normalize(event::Envelope& envelope);
  void HandleBatch(std::vector<event::Event> items);

  event::Bus& bus_;
  event::EventSink& hub_;
  EventStore& events_;
  const log::Logger logger_;
  const core::Clock& clock_;
  BatchGap& gap_;
  Sequencer seq_;
  event::Receiver inbox_;
};

}  // namespace talveron::aggregate
