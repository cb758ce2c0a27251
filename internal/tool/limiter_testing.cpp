/*
 * Records each requested limit along with a cancellable child context, and cancels that context
 * once the fake clock reaches its deadline. Both lists change under one lock, and a waiter on the
 * count is woken after each request.
 */
#include "internal/tool/limiter_testing.h"

#include <chrono>

#include "pkg/core/mutex.h"

namespace talveron::tool {

FakeCallLimiter::FakeCallLimiter(core::FakeClock& clock) : clock_(clock) {}

std::pair<core::Context, core::CancelFunc> FakeCallLimiter::Limit(const core::Context& parent, core::Duration limit) {
  auto [ctx, cancel] = core::Context::WithCancel(parent);
  {
    core::MutexLock lock(mu_);
    limits_.push_back(limit);
    pending_.push_back(Pending{clock_.Now().Add(limit), cancel});
  }
  cv_.NotifyAll();
  return {ctx, cancel};
}

void FakeCallLimiter::Advance(core::Duration d) {
  std::vector<core::CancelFunc> due;
  {
    core::MutexLock lock(mu_);
    clock_.Advance(d);
    core::Time now = clock_.Now();
    std::erase_if(pending_, [&](Pending& p) {
      // A deadline equal to now is due: with a limit of 5s, Advance(5s) ends the context.
      if (p.deadline > now) return false;
      due.push_back(std::move(p.cancel));
      return true;
    });
  }
  // Cancelled after the lock is released, so work set off by a cancel can call Limit or Limits
  // without deadlocking on mu_.
  for (auto& cancel : due) cancel();
}

std::vector<core::Duration> FakeCallLimiter::Limits() const {
  core::MutexLock lock(mu_);
  return limits_;
}

bool FakeCallLimiter::WaitForLimits(size_t n) const {
  core::MutexLock lock(mu_);
  return cv_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return limits_.size() >= n; });
}

}  // namespace talveron::tool
