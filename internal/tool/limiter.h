// The hard limit of a tool call: the call's context is derived from the
// caller's and ends when the limit has passed.
#pragma once

#include <memory>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/timeutil.h"

namespace talveron::tool {

class CallLimiter {
 public:
  virtual ~CallLimiter() = default;
  // A context that ends with parent or once limit has passed, whichever
  // comes first, and the function that ends it early.
  virtual std::pair<core::Context, core::CancelFunc> Limit(const core::Context& parent, core::Duration limit) = 0;
};

// Limits on the system clock (core::Context::WithTimeout).
std::shared_ptr<CallLimiter> SystemCallLimiter();

}  // namespace talveron::tool
