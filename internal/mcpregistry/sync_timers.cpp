#include "internal/mcpregistry/sync_timers.h"

namespace talveron::mcpregistry {

void ItemSignal::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  changed_.notify_all();
}

void ItemSignal::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool ItemSignal::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

uint64_t ItemSignal::BeginWait() {
  std::lock_guard lock(mu_);
  expired_ = false;
  return ++ticket_;
}

WakeReason ItemSignal::Wait(std::optional<core::Duration> limit) {
  std::unique_lock lock(mu_);
  auto woken = [this]() REQUIRES(mu_) { return cancelled_ || notified_ || expired_; };
  if (limit) {
    changed_.wait_for(lock, *limit, woken);
  } else {
    changed_.wait(lock, woken);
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
    std::lock_guard lock(mu_);
    if (ticket != ticket_) return;
    expired_ = true;
  }
  changed_.notify_all();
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
