#include "internal/pilot/ticker/ticker_testing.h"

namespace talveron::pilot::ticker::testing {

bool ManualClock::SleepUntil(const core::Context& ctx, core::Time t) {
  // Registered before the lock is taken (it may run at once) and dropped
  // after it is released.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  sleeps_.push_back(t);
  changed_.notify_all();
  changed_.wait(lock, [&] { return ctx.Done() || time_.Now() >= t; });
  return !ctx.Done();
}

void ManualClock::Advance(core::Duration d) {
  std::lock_guard lock(mu_);
  time_.Advance(d);
  changed_.notify_all();
}

std::optional<core::Time> ManualClock::AwaitSleep(int64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return static_cast<int64_t>(sleeps_.size()) >= count; })) {
    return std::nullopt;
  }
  return sleeps_[count - 1];
}

int64_t ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(sleeps_.size());
}

}  // namespace talveron::pilot::ticker::testing
