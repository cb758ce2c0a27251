// A clock for tests: it stands still until the test moves it.
#pragma once

#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::core {

class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable core::Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace talveron::core
