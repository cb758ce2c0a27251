/*
 * Holds each pause until a test releases it, using counters under one mutex and a condition
 * variable that wakes both sides.
 */
#include "internal/simulation/poll_ticker_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::simulation::testing {

bool ManualPollTicker::Wait(const core::Context& ctx, core::Duration interval) {
  // Registered before the lock is taken: it runs at once for an ended ctx.
  auto wake = ctx.OnDone([this] {
    core::MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  {
    core::MutexLock lock(mu_);
    // Pauses and releases are matched by number: after two early releases, pauses 1 and 2 return
    // at once and pause 3 blocks.
    const int64_t mine = ++begun_;
    changed_.NotifyAll();
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return released_ >= mine || ctx.Done(); });
    ++ended_;
    if (released_ < mine) return false;
  }
  // Reached only by released pauses, and after mu_ is free again.
  if (clock_ != nullptr) clock_->Advance(interval);
  return true;
}

bool ManualPollTicker::AwaitPause(int64_t count, std::chrono::milliseconds limit) {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return begun_ >= count; });
}

void ManualPollTicker::Release() {
  core::MutexLock lock(mu_);
  ++released_;
  changed_.NotifyAll();
}

int64_t ManualPollTicker::Ended() const {
  core::MutexLock lock(mu_);
  return ended_;
}

int64_t ManualPollTicker::Pauses() const {
  core::MutexLock lock(mu_);
  return begun_;
}

}  // namespace talveron::simulation::testing
