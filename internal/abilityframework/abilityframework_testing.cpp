/*
 * Counts each pause and advances the fake clock by its length; the lock covers the counter alone
 * and is released before the clock moves.
 */
#include "internal/abilityframework/abilityframework_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::abilityframework::testing {

bool ClockPacer::Sleep(const core::Context& ctx, core::Duration d) {
  if (ctx.Done()) return false;
  {
    core::MutexLock lock(mu_);
    ++pauses_;
  }
  clock_.Advance(d);
  return true;
}

int64_t ClockPacer::Pauses() const {
  core::MutexLock lock(mu_);
  return pauses_;
}

}  // namespace talveron::abilityframework::testing
