// Ticks of a periodic loop (ability discovery every 2 s, and the like) on an
// injected clock that can wait. The program passes SteadyClock(); tests pass
// a ManualClock (ticker_testing.h) and move it by hand, so no test waits for
// an interval to pass.
#pragma once

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/timeutil.h"

namespace talveron::pilot::ticker {

// A clock that can also wait for one of its own instants.
class WaitClock : public core::Clock {
 public:
  // Blocks until Now() has reached t or ctx ends; false when ctx ended.
  virtual bool SleepUntil(const core::Context& ctx, core::Time t) = 0;
};

// The machine's monotonic clock: its times count from an arbitrary start and
// never step back. Lives for the whole program.
WaitClock& SteadyClock();

// Ticks every interval, counted from the Ticker's creation. A tick that
// falls while its owner is busy waits for the next Wait, which then returns
// at once; one tick waits at most and later ones are dropped, so a loop that
// overran gets one pass at once and then keeps to the schedule.
class Ticker {
 public:
  // interval must be positive.
  Ticker(WaitClock& clock, core::Duration interval);

  // Blocks until the next tick; false when ctx has ended (then no tick is
  // taken).
  bool Wait(const core::Context& ctx);

 private:
  WaitClock& clock_;
  core::Duration interval_;
  core::Time next_;  // the earliest tick not yet taken
};

}  // namespace talveron::pilot::ticker
