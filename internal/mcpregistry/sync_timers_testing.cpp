/*
 * Runs sync waits on a fake clock. Wait lists a sleeper with its end time and blocks without a
 * limit; Advance moves the clock and expires the sleepers that are due.
 */
#include "internal/mcpregistry/sync_timers_testing.h"

#include <algorithm>
#include <chrono>

#include "pkg/core/mutex.h"

namespace talveron::mcpregistry {

WakeReason ManualSyncTimers::Wait(core::Duration d, ItemSignal& signal) {
  // The ticket is taken before the sleeper is listed, so an Advance that comes before signal.Wait
  // still leaves its mark and the wait returns at once.
  const uint64_t ticket = signal.BeginWait();
  {
    core::MutexLock lock(mu_);
    pending_.push_back(Sleeper{clock_.Now().Add(d), d, &signal, ticket});
    ++waits_;
  }
  changed_.NotifyAll();
  const WakeReason reason = signal.Wait(std::nullopt);
  {
    core::MutexLock lock(mu_);
    std::erase_if(pending_, [&](const Sleeper& s) { return s.signal == &signal && s.ticket == ticket; });
  }
  return reason;
}

void ManualSyncTimers::Advance(core::Duration d) {
  core::MutexLock lock(mu_);
  clock_.Advance(d);
  const core::Time now = clock_.Now();
  for (const Sleeper& s : pending_) {
    // An end equal to now counts as reached: a 30 s wait ends after steps of 29 s and 1 s.
    if (!now.Before(s.end)) s.signal->Expire(s.ticket);
  }
}

bool ManualSyncTimers::AwaitWaits(int n) {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return waits_ >= n; });
}

int ManualSyncTimers::Waits() const {
  core::MutexLock lock(mu_);
  return waits_;
}

std::vector<core::Duration> ManualSyncTimers::Pending() const {
  core::MutexLock lock(mu_);
  std::vector<core::Duration> out;
  for (const Sleeper& s : pending_) out.push_back(s.length);
  return out;
}

}  // namespace talveron::mcpregistry
