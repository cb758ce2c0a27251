// The pause between two polls of a background watcher. Programs use
// SteadyPollTicker(); tests release each pause by hand
// (ManualPollTicker in poll_ticker_testing.h), so no test waits for an
// interval to pass.
#pragma once

#include "pkg/core/context.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

class PollTicker {
 public:
  virtual ~PollTicker() = default;
  // Blocks for interval; false when ctx ended first.
  virtual bool Wait(const core::Context& ctx, core::Duration interval) = 0;
};

// Waits on the monotonic clock; lives for the whole program.
PollTicker& SteadyPollTicker();

}  // namespace talveron::simulation
