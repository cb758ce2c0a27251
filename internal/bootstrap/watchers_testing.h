// Folder watchers for tests of the wired server: every watcher the server
// makes (the skill store's, the configuration reloader's) is a fake kept
// here, so a test reports changes by hand and can still look at a watcher
// after its owner is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/fswatch/watcher_testing.h"

namespace talveron::bootstrap {

class FakeWatchers {
 public:
  // Makes watchers for a component: each a FakeWatcher kept by this object
  // (which must outlive the component's use of the factory).
  fswatch::NewWatcherFunc Factory() {
    return [this]() -> core::Result<std::unique_ptr<fswatch::Watcher>> {
      core::MutexLock lock(mu_);
      if (fail_next_) {
        core::Error err = *fail_next_;
        fail_next_.reset();
        return core::Fail(err);
      }
      auto fake = std::make_shared<fswatch::FakeWatcher>();
      made_.push_back(fake);
      return std::unique_ptr<fswatch::Watcher>(new Forwarder(fake));
    };
  }

  // Makes the next watcher fail to be made.
  void FailNext(core::Error err) {
    core::MutexLock lock(mu_);
    fail_next_ = std::move(err);
  }

  // The watchers made so far, in order.
  std::vector<std::shared_ptr<fswatch::FakeWatcher>> All() const {
    core::MutexLock lock(mu_);
    return made_;
  }

  // The last watcher made that watches folder; null when none does.
  std::shared_ptr<fswatch::FakeWatcher> Watching(const std::string& folder) const {
    core::MutexLock lock(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      for (const auto& f : (*it)->Folders()) {
        if (f == folder) return *it;
      }
    }
    return nullptr;
  }

 private:
  // What a component owns: its calls go to the kept fake.
  class Forwarder final : public fswatch::Watcher {
   public:
    explicit Forwarder(std::shared_ptr<fswatch::FakeWatcher> fake) : fake_(std::move(fake)) {}
    core::Status Add(const std::string& folder) override { return fake_->Add(folder); }
    core::Status Remove(const std::string& folder) override { return fake_->Remove(folder); }
    fswatch::WatchBatch Next(std::optional<TimePoint> until) override { return fake_->Next(until); }
    TimePoint Now() const override { return fake_->Now(); }
    void Close() override { fake_->Close(); }

   private:
    const std::shared_ptr<fswatch::FakeWatcher> fake_;
  };

  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<fswatch::FakeWatcher>> made_ GUARDED_BY(mu_);
  std::optional<core::Error> fail_next_ GUARDED_BY(mu_);
};

}  // namespace talveron::bootstrap
