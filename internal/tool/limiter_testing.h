// A call limiter for tests: limits pass when the test moves a fake clock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "internal/tool/limiter.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::tool {

class FakeCallLimiter final : public CallLimiter {
 public:
  // clock must outlive the limiter; limits are measured on it.
  explicit FakeCallLimiter(core::FakeClock& clock);

  // The returned context ends with parent, by its cancel function, or when
  // Advance moves the clock to limit past now; a context ended by its limit
  // reports "context canceled".
  std::pair<core::Context, core::CancelFunc> Limit(const core::Context& parent, core::Duration limit) override
      EXCLUDES(mu_);

  // Moves the clock on by d and ends every context whose limit has passed.
  void Advance(core::Duration d) EXCLUDES(mu_);

  // The limits asked for so far, in order.
  std::vector<core::Duration> Limits() const EXCLUDES(mu_);
  // Waits until at least n limits have been asked for; false when that
  // has not happened within a few seconds (a test failure, not a timing).
  bool WaitForLimits(size_t n) const EXCLUDES(mu_);

 private:
  struct Pending {
    core::Time deadline;
    core::CancelFunc cancel;
  };

  core::FakeClock& clock_;
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  std::vector<core::Duration> limits_ GUARDED_BY(mu_);
  std::vector<Pending> pending_ GUARDED_BY(mu_);
};

}  // namespace talveron::tool
