// The mutexes and locks of this tree. They carry clang's capability
// attributes, so the lock rules written beside the members
// (pkg/core/thread_annotations.h) are checked by -Wthread-safety
// (scripts/check-thread-safety.sh); a plain std::mutex is invisible to it.
//
//   core::Mutex mu_;
//   core::CondVar changed_;
//   int count_ GUARDED_BY(mu_) = 0;
//
//   core::MutexLock lock(mu_);
//   changed_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// A lambda that reads guarded members under a lock its caller holds (a
// wait's predicate) says so with REQUIRES: the analysis sees its body as a
// function of its own. std::condition_variable_any takes a MutexLock as it
// is (waits with a std::stop_token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/core/thread_annotations.h"

namespace talveron::core {

class CondVar;
class MutexLock;

// An exclusive lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot
  // see it (a callback the lock holder runs). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer lock: many readers (ReaderLock) or one writer (MutexLock).
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, until destroyed. Unlock and
// Lock let go of it for a while (to call out, to wait) and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  explicit MutexLock(SharedMutex& mu) ACQUIRE(mu) : shared_(&mu) { mu.Lock(); }
  // Takes over a mutex the caller has just locked (Mutex::TryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(&mu) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) Release();
  }

  void Unlock() RELEASE() {
    Release();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    if (mu_ != nullptr) {
      mu_->Lock();
    } else {
      shared_->Lock();
    }
    held_ = true;
  }

  // The standard's names (BasicLockable), for std::condition_variable_any.
  void lock() ACQUIRE() { Lock(); }      // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { Unlock(); }  // NOLINT(readability-identifier-naming)

 private:
  friend class CondVar;
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) {
      mu_->Unlock();
    } else {
      shared_->Unlock();
    }
  }

  Mutex* mu_ = nullptr;
  SharedMutex* shared_ = nullptr;
  bool held_ = true;
};

// Holds a SharedMutex shared (with other readers) until destroyed.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu.LockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() RELEASE_GENERIC() {
    if (held_) mu_->UnlockShared();
  }

  void Unlock() RELEASE_GENERIC() {
    mu_->UnlockShared();
    held_ = false;
  }
  void Lock() ACQUIRE_SHARED() {
    mu_->LockShared();
    held_ = true;
  }

 private:
  SharedMutex* mu_;
  bool held_ = true;
};

// A condition variable waited on under a MutexLock of a Mutex. The waits
// with a predicate call it with the lock held; write its lambda
// `[&]() REQUIRES(mu_) { ... }`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(Native(lock), std::adopt_lock);
    cv_.wait(native);
    native.release();
  }

  template <class Predicate>
  void Wait(MutexLock& lock, Predicate stop_waiting) NO_THREAD_SAFETY_ANALYSIS {
    while (!stop_waiting()) Wait(lock);
  }

  template <class Clock, class Duration>
  std::cv_status WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(Native(lock), std::adopt_lock);
    std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status;
  }

  // False when the deadline passed with stop_waiting still false.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate stop_waiting) NO_THREAD_SAFETY_ANALYSIS {
    while (!stop_waiting()) {
      if (WaitUntil(lock, deadline) == std::cv_status::timeout) return stop_waiting();
    }
    return true;
  }

  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock<std::mutex> native(Native(lock), std::adopt_lock);
    std::cv_status status = cv_.wait_for(native, timeout);
    native.release();
    return status;
  }

  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate stop_waiting) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, std::move(stop_waiting));
  }

 private:
  static std::mutex& Native(MutexLock& lock) { return lock.mu_->mu_; }

  std::condition_variable cv_;
};

}  // namespace talveron::core
