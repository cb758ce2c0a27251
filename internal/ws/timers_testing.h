// Timers for tests: a wait completes when the test moves the clock past
// its end, never by itself.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/ws/timers.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::ws {

class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(core::FakeClock& clock) : clock_(clock) {}

  boost::asio::awaitable<bool> Sleep(core::Duration d) override EXCLUDES(mu_);

  // Moves the clock on and completes every wait whose end has come.
  void Advance(core::Duration d) EXCLUDES(mu_);
  // Blocks until at least n waits are pending (false after 10 s, so a test
  // that expects a wait that never comes fails instead of hanging).
  bool AwaitSleepers(size_t n) EXCLUDES(mu_);
  // Blocks until a wait of exactly d is pending (false after 10 s).
  bool AwaitSleeperOf(core::Duration d) EXCLUDES(mu_);
  // The same, or until done() holds; done is asked whenever a wait begins
  // or ends (a connection that closes ends its waits), under the timers'
  // lock, so it must not call back into them.
  bool AwaitSleeperOf(core::Duration d, const std::function<bool()>& done) EXCLUDES(mu_);
  size_t Sleepers() const EXCLUDES(mu_);

 private:
  struct Entry;

  core::FakeClock& clock_;
  mutable core::Mutex mu_;
  core::CondVar changed_;
  std::vector<std::shared_ptr<Entry>> pending_ GUARDED_BY(mu_);
};

}  // namespace talveron::ws
