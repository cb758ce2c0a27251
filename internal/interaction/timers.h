// The timers of waiting approval requests. Programs use SystemTimers();
// tests start and fire timers by hand (interaction_testing.h), so that an
// expiry never waits for real time.
#pragma once

#include <functional>
#include <memory>

#include "pkg/core/timeutil.h"

namespace talveron::interaction {

class Timers {
 public:
  virtual ~Timers() = default;
  // Calls fire once, on another thread, after d has passed, unless the
  // returned handle has been destroyed before. fire may still run while
  // the handle is being destroyed: it must only touch state it shares.
  virtual std::shared_ptr<void> Start(core::Duration d, std::function<void()> fire) = 0;
};

// Timers on the deadlines of core::Context; lives for the whole program.
Timers& SystemTimers();

}  // namespace talveron::interaction
