// A poll ticker whose pauses end only when the test says so.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/simulation/poll_ticker.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation::testing {

class ManualPollTicker final : public PollTicker {
 public:
  // Each released pause moves clock (may be null) on by its interval.
  explicit ManualPollTicker(core::FakeClock* clock) : clock_(clock) {}

  bool Wait(const core::Context& ctx, core::Duration interval) override EXCLUDES(mu_);

  // Blocks until the count-th pause (counted from 1) has begun; false when
  // it has not begun within limit (a test failure, never a timing).
  bool AwaitPause(int64_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) EXCLUDES(mu_);
  // Ends one pause (the current one, or the next that begins).
  void Release() EXCLUDES(mu_);
  // The number of pauses begun so far.
  int64_t Pauses() const EXCLUDES(mu_);
  // The number of pauses that have ended, released or cut short by their
  // context.
  int64_t Ended() const EXCLUDES(mu_);

 private:
  core::FakeClock* clock_;
  mutable core::Mutex mu_;
  core::CondVar changed_;
  int64_t begun_ GUARDED_BY(mu_) = 0;
  int64_t released_ GUARDED_BY(mu_) = 0;
  int64_t ended_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::simulation::testing
