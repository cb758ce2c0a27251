// A waiting clock that stands still until the test moves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::ticker::testing {

class ManualClock final : public WaitClock {
 public:
  ManualClock() = default;
  explicit ManualClock(core::Time start) : time_(start) {}

  core::Time Now() const override { return time_.Now(); }
  // Counts the sleep, then blocks until Advance reaches t or ctx ends.
  bool SleepUntil(const core::Context& ctx, core::Time t) override EXCLUDES(mu_);

  // Moves the time on and wakes the sleepers whose instant it reached.
  void Advance(core::Duration d) EXCLUDES(mu_);

  // Blocks until the count-th sleep (counted from 1) has begun and returns
  // the instant it waits for; nothing when it has not begun within limit (a
  // test failure, never a timing).
  std::optional<core::Time> AwaitSleep(int64_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
      EXCLUDES(mu_);
  // The number of sleeps begun so far.
  int64_t Sleeps() const EXCLUDES(mu_);

 private:
  core::FakeClock time_;
  mutable core::Mutex mu_;
  core::CondVar changed_;
  std::vector<core::Time> sleeps_ GUARDED_BY(mu_);  // the instant of every sleep begun
};

}  // namespace talveron::pilot::ticker::testing
