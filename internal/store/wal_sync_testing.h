// A stand-in for fdatasync that the test holds until it lets it go, for
// the tests of the store's group syncs.
#pragma once

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::store {

// A sync the test holds until it lets it go, counting the syncs made.
class HeldSync {
 public:
  int Sync() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ++started_;
    changed_.NotifyAll();
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return released_ >= started_; });
    return 0;
  }
  // Waits until n syncs have started.
  void AwaitStarted(int n) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return started_ >= n; });
  }
  // Lets every sync started so far, and every later one, finish.
  void ReleaseAll() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    released_ = 1 << 20;
    changed_.NotifyAll();
  }
  // Lets the syncs started so far finish.
  void Release() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    released_ = started_;
    changed_.NotifyAll();
  }
  int started() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return started_;
  }

 private:
  core::Mutex mu_;
  core::CondVar changed_;
  int started_ GUARDED_BY(mu_) = 0;
  int released_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::store
