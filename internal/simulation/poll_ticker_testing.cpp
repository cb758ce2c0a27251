#include "internal/simulation/poll_ticker_testing.h"

namespace talveron::simulation::testing {

bool ManualPollTicker::Wait(const core::Context& ctx, core::Duration interval) {
  // Registered before the lock is taken: it runs at once for an ended ctx.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    const int64_t mine = ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine || ctx.Done(); });
    ++ended_;
    if (released_ < mine) return false;
  }
  if (clock_ != nullptr) clock_->Advance(interval);
  return true;
}

bool ManualPollTicker::AwaitPause(int64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return begun_ >= count; });
}

void ManualPollTicker::Release() {
  std::lock_guard lock(mu_);
  ++released_;
  changed_.notify_all();
}

int64_t ManualPollTicker::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int64_t ManualPollTicker::Pauses() const {
  std::lock_guard lock(mu_);
  return begun_;
}

}  // namespace talveron::simulation::testing
