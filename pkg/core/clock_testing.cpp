#include "pkg/core/clock_testing.h"

namespace talveron::core {

FakeClock::FakeClock() : FakeClock(Time::FromUnix(1767225600)) {}
FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace talveron::core
