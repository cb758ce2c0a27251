/*
 * Supplies one shared pause, built on first use, that reads the steady clock and sleeps until the
 * gap passes or the context ends.
 */
#include "internal/aggregate/batch_gap.h"

namespace talveron::aggregate {
namespace {

class SteadyGap final : public BatchGap {
 public:
  Moment Now() override { return std::chrono::steady_clock::now(); }
  bool Wait(const core::Context& ctx, core::Duration gap) override { return ctx.SleepFor(gap); }
};

}  // namespace

BatchGap& SteadyBatchGap() {
  static SteadyGap gap;
  return gap;
}

}  // namespace talveron::aggregate
