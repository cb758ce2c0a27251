#include "internal/interaction/timers.h"

#include <utility>

#include "pkg/core/context.h"

namespace talveron::interaction {

namespace {

// Holds the deadline's context; destroying it unregisters fire, then
// cancels the deadline.
struct DeadlineTimer {
  core::CancelFunc cancel;
  std::shared_ptr<void> registration;
  ~DeadlineTimer() {
    registration.reset();
    if (cancel) cancel();
  }
};

class ContextTimers final : public Timers {
 public:
  std::shared_ptr<void> Start(core::Duration d, std::function<void()> fire) override {
    auto [deadline, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
    auto timer = std::make_shared<DeadlineTimer>();
    timer->cancel = cancel;
    // Only the deadline ends this context: a cancellation comes from the
    // destructor, after fire has been unregistered.
    timer->registration = deadline.OnDone(std::move(fire));
    return timer;
  }
};

}  // namespace

Timers& SystemTimers() {
  static ContextTimers timers;
  return timers;
}

}  // namespace talveron::interaction
