/*
 * Sleeps on the context and turns a sleep cut short into the context's own error, through one
 * stateless object shared by all callers.
 */
#include "internal/agent/model/retry_pause.h"

namespace talveron::agent::model {

namespace {

class SleepingRetryPause final : public RetryPause {
 public:
  core::Status Wait(const core::Context& ctx, core::Duration d) override {
    if (ctx.SleepFor(d)) return core::Ok();
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Ok();
  }
};

}  // namespace

RetryPause& RealRetryPause() {
  static SleepingRetryPause pause;
  return pause;
}

}  // namespace talveron::agent::model
