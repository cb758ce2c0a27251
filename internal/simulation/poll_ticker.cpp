/*
 * Pauses polling by sleeping on the caller's context, through one stateless ticker that is created
 * on first use and shared.
 */
#include "internal/simulation/poll_ticker.h"

namespace talveron::simulation {
namespace {

class SteadyTicker final : public PollTicker {
 public:
  bool Wait(const core::Context& ctx, core::Duration interval) override { return ctx.SleepFor(interval); }
};

}  // namespace

PollTicker& SteadyPollTicker() {
  static SteadyTicker ticker;
  return ticker;
}

}  // namespace talveron::simulation
