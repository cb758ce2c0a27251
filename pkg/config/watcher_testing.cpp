/*
 * Stands in for a real folder watcher so that a test can script events, errors, time and closing.
 * One thread blocks in Next while the test changes state under the shared mutex. Two condition
 * variables run in opposite directions: changed_ wakes the reader, and idle_ tells the test that
 * the reader is waiting again. Calling WaitIdle between steps keeps one change from merging into
 * the batch of the next.
 */
#include "pkg/config/watcher_testing.h"

namespace talveron::config {

namespace {
// Long enough for any reader on a loaded machine; only a broken test waits
// this long.
constexpr auto kIdleLimit = std::chrono::seconds(10);
}  // namespace

core::Status FakeWatcher::Add(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (auto it = add_failures_.find(folder); it != add_failures_.end()) return core::Fail(it->second);
  folders_.push_back(folder);
  return core::Ok();
}

WatchBatch FakeWatcher::Next(std::optional<TimePoint> until) {
  std::unique_lock lock(mu_);
  waiting_ = true;
  waiting_until_ = until;
  idle_.notify_all();
  // The predicate is checked before sleeping, so changes queued ahead of this call are returned at
  // once.
  changed_.wait(lock,
                [&] { return pending_.closed || !pending_.events.empty() || !pending_.errors.empty() || DueLocked(); });
  waiting_ = false;
  waiting_until_.reset();
  WatchBatch batch;
  batch.events.swap(pending_.events);
  batch.errors.swap(pending_.errors);
  // closed is copied rather than cleared, so later calls return immediately too.
  batch.closed = pending_.closed;
  return batch;
}

FakeWatcher::TimePoint FakeWatcher::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeWatcher::Close() {
  {
    std::lock_guard lock(mu_);
    pending_.closed = true;
  }
  changed_.notify_all();
}

void FakeWatcher::Change(const std::string& folder, const std::string& name, uint32_t ops) {
  {
    std::lock_guard lock(mu_);
    pending_.events.push_back({folder, name, ops});
  }
  changed_.notify_all();
}

void FakeWatcher::Fail(core::Error err) {
  {
    std::lock_guard lock(mu_);
    pending_.errors.push_back(std::move(err));
  }
  changed_.notify_all();
}

void FakeWatcher::FailAdd(const std::string& folder, core::Error err) {
  std::lock_guard lock(mu_);
  add_failures_.insert_or_assign(folder, std::move(err));
}

void FakeWatcher::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Clock::duration>(d);
  }
  changed_.notify_all();
}

bool FakeWatcher::WaitIdle() {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, kIdleLimit, [&] {
    // waiting_ alone is not enough: a notified reader still counts as waiting until it gets the
    // lock back, so undelivered input must be ruled out as well.
    return waiting_ && pending_.events.empty() && pending_.errors.empty() && !pending_.closed && !DueLocked();
  });
}

std::vector<std::string> FakeWatcher::Folders() const {
  std::lock_guard lock(mu_);
  return folders_;
}

bool FakeWatcher::Closed() const {
  std::lock_guard lock(mu_);
  return pending_.closed;
}

}  // namespace talveron::config
