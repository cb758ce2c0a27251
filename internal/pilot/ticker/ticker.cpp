/*
 * Paces a periodic loop: Wait sleeps on the injected clock until the due instant, then moves that
 * instant on by whole intervals. It takes no lock, so one thread at a time may call it.
 */
#include "internal/pilot/ticker/ticker.h"

#include <chrono>

namespace talveron::pilot::ticker {

namespace {

class Steady final : public WaitClock {
 public:
  core::Time Now() const override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return core::Time::FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }

  bool SleepUntil(const core::Context& ctx, core::Time t) override {
    while (true) {
      if (ctx.Done()) return false;
      core::Duration left = t.Sub(Now());
      if (left <= core::Duration::zero()) return true;
      if (!ctx.SleepFor(left)) return false;
    }
  }
};

}  // namespace

WaitClock& SteadyClock() {
  static Steady clock;
  return clock;
}

Ticker::Ticker(WaitClock& clock, core::Duration interval)
    : clock_(clock), interval_(interval), next_(clock.Now().Add(interval)) {}

bool Ticker::Wait(const core::Context& ctx) {
  if (ctx.Done()) return false;
  core::Time now = clock_.Now();
  if (now < next_) {
    if (!clock_.SleepUntil(ctx, next_)) return false;
    now = clock_.Now();
  }
  // Take the tick at next_; the ones that fell since are dropped.
  const auto missed = now.Sub(next_) / interval_;
  // now is at or past next_ here, so missed is zero or more. With 2 s intervals, next_ at 4 s and
  // now at 7 s, missed is 1 and next_ becomes 8 s.
  next_ = next_.Add(interval_ * (missed + 1));
  return true;
}

}  // namespace talveron::pilot::ticker
