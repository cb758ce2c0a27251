// The pause the aggregator takes between batches, so that the events
// arriving meanwhile go out together: one commit, and one wake-up and one
// write per connection, for all of them. The pause counts from the start
// of the batch before it, so that storing and delivering a batch overlap
// the gathering of the next one. Programs use SteadyBatchGap(); tests
// release each pause by hand and set its clock, so no test waits for the
// gap to pass.
#pragma once

#include <chrono>

#include "pkg/core/context.h"
#include "pkg/core/timeutil.h"

namespace talveron::aggregate {

class BatchGap {
 public:
  using Moment = std::chrono::steady_clock::time_point;

  virtual ~BatchGap() = default;
  // The present moment on the clock the pauses are measured by.
  virtual Moment Now() = 0;
  // Blocks for gap; false when ctx ended first.
  virtual bool Wait(const core::Context& ctx, core::Duration gap) = 0;
};

// Waits on the monotonic clock; lives for the whole program.
BatchGap& SteadyBatchGap();

}  // namespace talveron::aggregate
