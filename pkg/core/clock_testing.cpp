/*
 * Holds a settable time behind a mutex, so a test can move it while other threads read it; time
 * passes only through Set and Advance.
 */
#include "pkg/core/clock_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::core {

FakeClock::FakeClock() : FakeClock(Time::FromUnix(1767225600)) {}
FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  core::MutexLock lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  core::MutexLock lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  core::MutexLock lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace talveron::core
