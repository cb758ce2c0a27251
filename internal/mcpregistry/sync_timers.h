// The waits of the synchroniser's items between two syncs of a server.
//
// Each item blocks on its own ItemSignal: the one-place queue of
// tools-changed notices and its stop. How long a wait lasts is measured by
// SyncTimers: programs use SteadySyncTimers(); tests move time by hand
// (sync_timers_testing.h), so no test waits for an interval to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::mcpregistry {

// Why a wait ended.
enum class WakeReason { kElapsed, kNotified, kCancelled };

class ItemSignal {
 public:
  // Queues a notice without waiting; a notice already queued absorbs it.
  void Notify() EXCLUDES(mu_);
  // Ends the current wait and every later one with kCancelled.
  void Cancel() EXCLUDES(mu_);
  bool Cancelled() const EXCLUDES(mu_);

  // Starts a new wait and returns its ticket; Expire with an older ticket
  // no longer affects it.
  uint64_t BeginWait() EXCLUDES(mu_);
  // Blocks until the item is cancelled, a notice is queued (and takes it),
  // the current wait is expired, or limit has passed (none: no limit).
  // Cancellation comes first, then a notice.
  WakeReason Wait(std::optional<core::Duration> limit) EXCLUDES(mu_);
  // Ends the wait of this ticket with kElapsed, if it is still the current one.
  void Expire(uint64_t ticket) EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  core::CondVar changed_;
  bool notified_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool expired_ GUARDED_BY(mu_) = false;
  uint64_t ticket_ GUARDED_BY(mu_) = 0;
};

class SyncTimers {
 public:
  virtual ~SyncTimers() = default;
  // Blocks until d has passed (kElapsed), or the signal is notified or
  // cancelled first.
  virtual WakeReason Wait(core::Duration d, ItemSignal& signal) = 0;
};

// Waits on the monotonic system clock; lives for the whole program.
SyncTimers& SteadySyncTimers();

}  // namespace talveron::mcpregistry
