/*
 * Passes one execution change to the observers synchronously, on the caller's thread, so a slow
 * observer delays those after it as well as the caller. Failures are gathered along the way, and
 * an empty or all-null list counts as success.
 */
#include "internal/bootstrap/execution_observer_chain.h"

#include <optional>

namespace talveron::bootstrap {

core::Status ExecutionObserverChain::OnRobotExecutionChanged(const core::Context& ctx,
                                                             const store::RobotExecution& execution,
                                                             const std::string& event_type, const core::Json& payload) {
  std::optional<core::Error> first;
  for (robot::ExecutionObserver* observer : observers_) {
    if (observer == nullptr) continue;
    auto observed = observer->OnRobotExecutionChanged(ctx, execution, event_type, payload);
    if (observed) continue;
    logger_.Warn("Execution 观察者处理失败",
                 {{"execution_id", execution.id}, {"event_type", event_type}, {"error", observed.error()}});
    // If two observers fail, the second error is only logged and the caller gets the first.
    if (!first) first = observed.error();
  }
  if (first) return core::Fail(*first);
  return core::Ok();
}

}  // namespace talveron::bootstrap
