// Waits of the WebSocket connections, measured on an injectable clock.
//
// Programs use SteadyTimers(); tests drive a ManualTimers (timers_testing.h)
// by hand so that heartbeats and write limits expire without waiting.
// Included only by the connection code and its tests (Asio).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "pkg/core/timeutil.h"

namespace talveron::ws {

class Timers {
 public:
  virtual ~Timers() = default;
  // Completes with true once d has passed. Supports per-operation
  // cancellation: a cancelled wait completes early with false.
  virtual boost::asio::awaitable<bool> Sleep(core::Duration d) = 0;
};

// Waits on the monotonic system clock; lives for the whole program.
Timers& SteadyTimers();

}  // namespace talveron::ws
