/*
 * Implements a watcher driven by hand, with its state guarded by mu_. The test's calls fill
 * pending_ or move the clock and then signal changed_; Next sleeps on changed_, takes what is
 * pending and hands it out as one batch. In the other direction, Next signals idle_ when it begins
 * to wait, which lets WaitIdle see that the reader has caught up.
 */
#include "pkg/fswatch/watcher_testing.h"

#include <algorithm>

#include "pkg/core/mutex.h"

namespace talveron::fswatch {

namespace {
// Long enough for any reader on a loaded machine; only a broken test waits
// this long.
constexpr auto kIdleLimit = std::chrono::seconds(10);
}  // namespace

FakeWatcher::FakeWatcher() : own_clock_(std::make_unique<core::FakeClock>()), clock_(own_clock_.get()) {}
FakeWatcher::FakeWatcher(core::FakeClock& clock) : clock_(&clock) {}

core::Status FakeWatcher::Add(const std::string& folder) {
  core::MutexLock lock(mu_);
  if (auto it = add_failures_.find(folder); it != add_failures_.end()) return core::Fail(it->second);
  // A folder added twice is kept once, so a single Remove takes it off.
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
  return core::Ok();
}

core::Status FakeWatcher::Remove(const std::string& folder) {
  core::MutexLock lock(mu_);
  auto it = std::find(folders_.begin(), folders_.end(), folder);
  if (it == folders_.end()) return core::Fail("未监听目录 " + folder);
  folders_.erase(it);
  return core::Ok();
}

WatchBatch FakeWatcher::Next(std::optional<TimePoint> until) {
  core::MutexLock lock(mu_);
  // Both fields are set before the wait because DueLocked reads waiting_until_ and WaitIdle reads
  // waiting_.
  waiting_ = true;
  waiting_until_ = until;
  idle_.NotifyAll();
  changed_.Wait(lock, [&]() REQUIRES(mu_) {
    return pending_.closed || !pending_.events.empty() || !pending_.errors.empty() || DueLocked();
  });
  waiting_ = false;
  waiting_until_.reset();
  WatchBatch batch;
  // Swapping with the empty batch also clears pending_, so nothing is reported twice. closed is
  // copied instead and stays set for later calls.
  batch.events.swap(pending_.events);
  batch.errors.swap(pending_.errors);
  batch.closed = pending_.closed;
  return batch;
}

FakeWatcher::TimePoint FakeWatcher::Now() const {
  core::MutexLock lock(mu_);
  return NowLocked();
}

FakeWatcher::TimePoint FakeWatcher::NowLocked() const {
  // The count starts from the fake clock's Unix time, so these points must not be compared with
  // steady_clock::now().
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(clock_->Now().UnixNano())));
}

void FakeWatcher::Close() {
  {
    core::MutexLock lock(mu_);
    pending_.closed = true;
  }
  changed_.NotifyAll();
}

void FakeWatcher::Change(const std::string& folder, const std::string& name, uint32_t ops, bool dir) {
  {
    core::MutexLock lock(mu_);
    pending_.events.push_back({folder, name, ops, dir});
  }
  changed_.NotifyAll();
}

void FakeWatcher::Fail(core::Error err) {
  {
    core::MutexLock lock(mu_);
    pending_.errors.push_back(std::move(err));
  }
  changed_.NotifyAll();
}

void FakeWatcher::FailAdd(const std::string& folder, core::Error err) {
  core::MutexLock lock(mu_);
  add_failures_.insert_or_assign(folder, std::move(err));
}

void FakeWatcher::Advance(std::chrono::nanoseconds d) {
  {
    core::MutexLock lock(mu_);
    clock_->Advance(d);
  }
  changed_.NotifyAll();
}

bool FakeWatcher::WaitIdle() {
  core::MutexLock lock(mu_);
  return idle_.WaitFor(lock, kIdleLimit, [&]() REQUIRES(mu_) {
    // waiting_ alone is not enough: after a Change it stays true until the reader wakes and takes
    // the lock, so pending items and a passed deadline are checked too.
    return waiting_ && pending_.events.empty() && pending_.errors.empty() && !pending_.closed && !DueLocked();
  });
}

std::vector<std::string> FakeWatcher::Folders() const {
  core::MutexLock lock(mu_);
  return folders_;
}

bool FakeWatcher::Closed() const {
  core::MutexLock lock(mu_);
  return pending_.closed;
}

}  // namespace talveron::fswatch
