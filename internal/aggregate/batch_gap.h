// The pause the aggregator takes after delivering a batch, so that the
// events arriving meanwhile go out together: one commit, and one wake-up
// and one write per connection, for all of them. Programs use
// SteadyBatchGap(); tests release each pause by hand, so no test waits
// for the gap to pass.
#pragma once

#include "pkg/core/context.h"
#include "pkg/core/timeutil.h"

namespace talveron::aggregate {

class BatchGap {
 public:
  virtual ~BatchGap() = default;
  // Blocks for gap; false when ctx ended first.
  virtual bool Wait(const core::Context& ctx, core::Duration gap) = 0;
};

// Waits on the monotonic clock; lives for the whole program.
BatchGap& SteadyBatchGap();

}  // namespace talveron::aggregate
