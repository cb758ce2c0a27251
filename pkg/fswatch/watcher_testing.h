// A watcher for tests: the test reports changes and moves the clock by
// hand, and can wait until the task that reads the watcher has handled
// everything so far.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/fswatch/watcher.h"

namespace talveron::fswatch {

class FakeWatcher final : public Watcher {
 public:
  // A watcher on a clock of its own.
  FakeWatcher();
  // A watcher whose clock is clock (which must outlive it), so that a test
  // reads the same time as the watch task. Move the clock through Advance:
  // a reader waiting for a deadline only looks again when told.
  explicit FakeWatcher(core::FakeClock& clock);

  core::Status Add(const std::string& folder) EXCLUDES(mu_) override;
  core::Status Remove(const std::string& folder) EXCLUDES(mu_) override;
  WatchBatch Next(std::optional<TimePoint> until) EXCLUDES(mu_) override;
  TimePoint Now() const EXCLUDES(mu_) override;
  void Close() EXCLUDES(mu_) override;

  // Reports a change of the entry name in folder (WatchOp bits); dir tells
  // that the entry is a folder. An empty name is the folder itself.
  void Change(const std::string& folder, const std::string& name, uint32_t ops = kWatchWrite, bool dir = false)
      EXCLUDES(mu_);
  // Reports trouble of the watcher.
  void Fail(core::Error err) EXCLUDES(mu_);
  // Makes a later Add of folder fail with err.
  void FailAdd(const std::string& folder, core::Error err) EXCLUDES(mu_);
  // Moves the clock forward.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);

  // Waits until a reader waits in Next with nothing to take: everything
  // reported so far has been handled and its deadline, if any, lies ahead.
  // False when that did not happen within a generous limit.
  [[nodiscard]] bool WaitIdle() EXCLUDES(mu_);

  // The folders watched now, in the order they were added.
  std::vector<std::string> Folders() const EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);

 private:
  TimePoint NowLocked() const REQUIRES(mu_);
  bool DueLocked() const REQUIRES(mu_) { return waiting_until_ && NowLocked() >= *waiting_until_; }

  mutable core::Mutex mu_;
  core::CondVar changed_;  // something to report, the clock moved, or closed
  core::CondVar idle_;     // a reader started waiting
  std::unique_ptr<core::FakeClock> own_clock_;
  core::FakeClock* const clock_;
  std::vector<std::string> folders_ GUARDED_BY(mu_);
  std::map<std::string, core::Error> add_failures_ GUARDED_BY(mu_);
  WatchBatch pending_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;                    // a reader waits in Next
  std::optional<TimePoint> waiting_until_ GUARDED_BY(mu_);  // and until when
};

}  // namespace talveron::fswatch
