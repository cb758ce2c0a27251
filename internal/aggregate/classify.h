// Numbering and classification of events, and their journal form.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/event/envelope.h"
#include "internal/store/events.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::aggregate {

// Final event identifiers: "evt-" + the time in nanoseconds since 1970,
// zero-padded to 19 digits + "-" + a counter zero-padded to 9 digits. The
// counter starts at 0 with each sequencer and is only ever incremented
// atomically, so Next is safe from any thread.
class Sequencer {
 public:
  explicit Sequencer(const core::Clock& clock) : clock_(clock) {}
  std::string Next();

 private:
  const core::Clock& clock_;
  std::atomic<uint64_t> counter_{0};
};

// "critical" for "interaction", the payload's level for "alert", "low" for
// "trace", "normal" otherwise.
std::string_view Classify(std::string_view channel, const event::Payload& payload);
// The importance of an alert payload's "level": a number cut toward zero
// (>= 3 critical, 1 or 2 low, else normal) or a word (critical, fatal, high;
// warning, warn, medium; info, low, debug; any letter case); anything else
// normal.
std::string_view ClassifyAlert(const event::Payload& payload);

// The journal record of an envelope; fails when parent or payload cannot be
// written as JSON (text that is not valid UTF-8, a number that is not
// finite).
core::Result<store::Event> ToRecord(const event::Envelope& envelope);
// The envelope of a stored record: the agent's name is its id, the payload
// the stored text itself.
core::Result<event::Envelope> FromRecord(const store::Event& record);

}  // namespace talveron::aggregate
