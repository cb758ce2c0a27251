/*
 * Counts free places in free_ under mu_; Acquire sleeps on cv_ until Release or the end of its
 * context wakes it.
 */
#include "pkg/mcp/slots.h"

#include "pkg/core/mutex.h"

namespace talveron::mcp {

core::Result<Slots::Hold> Slots::Acquire(const core::Context& ctx) {
  auto cancelled = [&]() -> core::Result<Hold> {
    return core::Fail(core::Error::Wrap("等待建连额度时被取消", ctx.Err().value_or(core::ErrCanceled)));
  };
  if (ctx.Done()) return cancelled();
  auto wake = ctx.OnDone([this] {
    core::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  core::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return free_ > 0 || ctx.Done(); });
  // If a place is free, it is taken even when ctx ended during the wait.
  if (free_ == 0) {
    lock.Unlock();
    return cancelled();
  }
  --free_;
  return Hold(this);
}

int Slots::Free() const {
  core::MutexLock lock(mu_);
  return free_;
}

void Slots::Release() {
  core::MutexLock lock(mu_);
  ++free_;
  cv_.NotifyOne();
}

}  // namespace talveron::mcp
