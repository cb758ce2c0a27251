// A pacer for tests of the client's waits: each pause moves a fake clock on
// by its length at once, so a wait of seconds runs through its polls
// without waiting and gives up exactly when its clock says so.
#pragma once

#include <cstdint>

#include "internal/abilityframework/client.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::abilityframework::testing {

class ClockPacer final : public Pacer {
 public:
  explicit ClockPacer(core::FakeClock& clock) : clock_(clock) {}

  // Advances the clock by d; false (without advancing) when ctx has ended.
  bool Sleep(const core::Context& ctx, core::Duration d) override EXCLUDES(mu_);

  // The pauses taken so far.
  int64_t Pauses() const EXCLUDES(mu_);

 private:
  core::FakeClock& clock_;
  mutable core::Mutex mu_;
  int64_t pauses_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::abilityframework::testing
