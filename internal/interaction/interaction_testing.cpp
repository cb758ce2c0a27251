/*
 * Keeps started timers in a mutex-guarded list, so a test decides when they fire. Start adds an
 * entry and returns a handle whose destruction removes it again, and both changes wake
 * AwaitRunning.
 */
#include "internal/interaction/interaction_testing.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::interaction {

struct ManualTimers::Entry {
  core::Duration duration;
  std::function<void()> fire;
};

namespace {

// Removes its entry from the running list when the timer is stopped.
class Handle {
 public:
  explicit Handle(std::function<void()> stop) : stop_(std::move(stop)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

std::shared_ptr<void> ManualTimers::Start(core::Duration d, std::function<void()> fire) {
  auto entry = std::make_shared<Entry>(Entry{d, std::move(fire)});
  {
    core::MutexLock lock(mu_);
    running_.push_back(entry);
    changed_.NotifyAll();
  }
  // The handle's callback keeps a plain this pointer, so every handle must be released before the
  // ManualTimers object is destroyed.
  return std::make_shared<Handle>([this, entry] {
    core::MutexLock lock(mu_);
    std::erase(running_, entry);
    changed_.NotifyAll();
  });
}

bool ManualTimers::AwaitRunning(size_t n) {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, std::chrono::seconds(20), [&]() REQUIRES(mu_) { return running_.size() >= n; });
}

void ManualTimers::FireAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    core::MutexLock lock(mu_);
    entries = running_;
  }
  // Callbacks run from a copy and without mu_, because a woken request drops its handle, which
  // locks mu_. Firing does not remove an entry; only its handle does.
  for (const auto& entry : entries) entry->fire();
}

std::vector<core::Duration> ManualTimers::Running() const {
  core::MutexLock lock(mu_);
  std::vector<core::Duration> out;
  for (const auto& entry : running_) out.push_back(entry->duration);
  return out;
}

}  // namespace talveron::interaction
