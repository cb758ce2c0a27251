/*
 * Implements the blocking and waking of one item's waits. Flags set under the lock by Notify,
 * Cancel and Expire wake the waiter, which reads them in a fixed order. A wait starts with
 * BeginWait, whose ticket ties an expiry to that wait alone.
 */
#include "internal/mcpregistry/sync_timers.h"

#include "pkg/core/mutex.h"

namespace talveron::mcpregistry {

void ItemSignal::Notify() {
  {
    core::MutexLock lock(mu_);
    notified_ = true;
  }
  changed_.NotifyAll();
}

void ItemSignal::Cancel() {
  {
    core::MutexLock lock(mu_);
    cancelled_ = true;
  }
  changed_.NotifyAll();
}

bool ItemSignal::Cancelled() const {
  core::MutexLock lock(mu_);
  return cancelled_;
}

uint64_t ItemSignal::BeginWait() {
  core::MutexLock lock(mu_);
  // Drops an expiry left from an earlier wait, for instance one that arrived together with a
  // notice and was not consumed. A queued notice stays and ends the new wait at once.
  expired_ = false;
  return ++ticket_;
}

WakeReason ItemSignal::Wait(std::optional<core::Duration> limit) {
  core::MutexLock lock(mu_);
  auto woken = [this]() REQUIRES(mu_) { return cancelled_ || notified_ || expired_; };
  if (limit) {
    changed_.WaitFor(lock, *limit, woken);
  } else {
    changed_.Wait(lock, woken);
  }
  if (cancelled_) return WakeReason::kCancelled;
  if (notified_) {
    notified_ = false;
    return WakeReason::kNotified;
  }
  expired_ = false;
  return WakeReason::kElapsed;
}

void ItemSignal::Expire(uint64_t ticket) {
  {
    core::MutexLock lock(mu_);
    if (ticket != ticket_) return;
    expired_ = true;
  }
  changed_.NotifyAll();
}

namespace {

class SteadyTimers final : public SyncTimers {
 public:
  WakeReason Wait(core::Duration d, ItemSignal& signal) override {
    (void)signal.BeginWait();  // the limit ends this wait; nothing expires it
    return signal.Wait(d);
  }
};

}  // namespace

SyncTimers& SteadySyncTimers() {
  static SteadyTimers timers;
  return timers;
}

}  // namespace talveron::mcpregistry
