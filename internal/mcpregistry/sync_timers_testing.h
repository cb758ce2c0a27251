// Sync waits for tests: a wait ends only when the test moves the clock past
// its end (or the item is notified or stopped), never by itself.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/mcpregistry/sync_timers.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::mcpregistry {

class ManualSyncTimers final : public SyncTimers {
 public:
  // clock may be shared with the components under test (the pool's
  // circuits); it must outlive the timers.
  explicit ManualSyncTimers(core::FakeClock& clock) : clock_(clock) {}

  WakeReason Wait(core::Duration d, ItemSignal& signal) override EXCLUDES(mu_);

  // Moves the clock on and ends every wait whose end has come.
  void Advance(core::Duration d) EXCLUDES(mu_);
  // Blocks until at least n waits have begun since the timers were made
  // (each item begins one after every sync); false after 10 s.
  bool AwaitWaits(int n) EXCLUDES(mu_);
  // The waits begun so far.
  int Waits() const EXCLUDES(mu_);
  // The durations of the waits pending now.
  std::vector<core::Duration> Pending() const EXCLUDES(mu_);

 private:
  struct Sleeper {
    core::Time end;
    core::Duration length;
    ItemSignal* signal;
    uint64_t ticket;
  };

  core::FakeClock& clock_;
  mutable core::Mutex mu_;
  core::CondVar changed_;
  std::vector<Sleeper> pending_ GUARDED_BY(mu_);
  int waits_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::mcpregistry
