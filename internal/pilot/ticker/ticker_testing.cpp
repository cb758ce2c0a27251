/*
 * Lets a test drive waiting code by hand: SleepUntil records its instant and blocks, AwaitSleep
 * sees that record, and Advance then moves the time and wakes the sleepers. They share one
 * condition variable, so a woken waiter tests its own condition again.
 */
#include "internal/pilot/ticker/ticker_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::pilot::ticker::testing {

bool ManualClock::SleepUntil(const core::Context& ctx, core::Time t) {
  // Registered before the lock is taken (it may run at once) and dropped
  // after it is released.
  auto wake = ctx.OnDone([this] {
    // Taking the lock keeps this notice from falling between a sleeper's check of ctx and its
    // wait, where it would be lost.
    core::MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  core::MutexLock lock(mu_);
  sleeps_.push_back(t);
  changed_.NotifyAll();
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return ctx.Done() || time_.Now() >= t; });
  return !ctx.Done();
}

void ManualClock::Advance(core::Duration d) {
  core::MutexLock lock(mu_);
  time_.Advance(d);
  changed_.NotifyAll();
}

std::optional<core::Time> ManualClock::AwaitSleep(int64_t count, std::chrono::milliseconds limit) {
  core::MutexLock lock(mu_);
  if (!changed_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return static_cast<int64_t>(sleeps_.size()) >= count; })) {
    return std::nullopt;
  }
  return sleeps_[count - 1];
}

int64_t ManualClock::Sleeps() const {
  core::MutexLock lock(mu_);
  return static_cast<int64_t>(sleeps_.size());
}

}  // namespace talveron::pilot::ticker::testing
