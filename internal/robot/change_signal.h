// A counter of changes that waiters can sleep on: a waiter notes the count,
// reads what it watches, and sleeps until the count has moved past the one
// it noted or its stop is requested. No change made after the note is
// missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robot {

class ChangeSignal {
 public:
  // The number of changes so far.
  uint64_t Count() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return count_;
  }
  // Counts one change and wakes every waiter.
  void Notify() EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Sleeps until the count differs from seen (true) or stop is requested
  // first (false).
  bool WaitPast(uint64_t seen, std::stop_token stop) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return changed_.wait(lock, stop, [&]() REQUIRES(mu_) { return count_ != seen; });
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable_any changed_;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::robot
