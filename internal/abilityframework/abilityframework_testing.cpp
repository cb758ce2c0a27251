#include "internal/abilityframework/abilityframework_testing.h"

namespace talveron::abilityframework::testing {

bool ClockPacer::Sleep(const core::Context& ctx, core::Duration d) {
  if (ctx.Done()) return false;
  {
    std::lock_guard lock(mu_);
    ++pauses_;
  }
  clock_.Advance(d);
  return true;
}

int64_t ClockPacer::Pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

}  // namespace talveron::abilityframework::testing
