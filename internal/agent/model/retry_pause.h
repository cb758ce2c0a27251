// The pause the retry wrapper takes before its second call. Programs pass
// RealRetryPause(); tests pass one that returns at once and notes the
// pause, so that no test waits for it to pass.
#pragma once

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::model {

class RetryPause {
 public:
  virtual ~RetryPause() = default;
  // Waits d; fails with the context's error when it ends first.
  virtual core::Status Wait(const core::Context& ctx, core::Duration d) = 0;
};

// Waits on the context's timer; lives for the whole program.
RetryPause& RealRetryPause();

}  // namespace talveron::agent::model
