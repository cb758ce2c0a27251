// Timers for tests: a timer fires only when the test says so.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/interaction/timers.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::interaction {

class ManualTimers final : public Timers {
 public:
  std::shared_ptr<void> Start(core::Duration d, std::function<void()> fire) override EXCLUDES(mu_);

  // Blocks until n timers are running (false after 20 s, so a test that
  // expects a timer that never comes fails instead of hanging).
  bool AwaitRunning(size_t n) EXCLUDES(mu_);
  // Fires every running timer once.
  void FireAll() EXCLUDES(mu_);
  // The durations of the running timers, oldest first.
  std::vector<core::Duration> Running() const EXCLUDES(mu_);

 private:
  struct Entry;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> running_ GUARDED_BY(mu_);
};

}  // namespace talveron::interaction
