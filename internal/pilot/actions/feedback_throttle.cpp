/*
 * Thins a feedback stream: new items pass the cursor check, then go into the action's feedback or
 * wait in a single pending slot. The throttle carries that slot and the last recorded status,
 * phase and time from one call to the next, so each action needs its own.
 */
#include "internal/pilot/actions/feedback_throttle.h"

#include "internal/pilot/records/status.h"

namespace talveron::pilot::actions {

namespace {

void Record(FeedbackThrottle& throttle, records::ActionExecution& action, records::AbilityFeedback item,
            core::Time now) {
  // Status and phase are copied before the move below empties the item.
  throttle.emitted = true;
  throttle.last_emitted_at = now;
  throttle.last_status = item.status;
  throttle.last_phase = item.phase;
  action.feedback.push_back(std::move(item));
}

}  // namespace

void ApplyFeedback(FeedbackThrottle& throttle, records::ActionExecution& action,
                   const std::vector<records::AbilityFeedback>& items, core::Time now) {
  for (const auto& item : items) {
    if (item.sequence <= action.feedback_cursor) continue;
    action.feedback_cursor = item.sequence;
    // Nothing recorded yet counts as a change.
    const bool change = !throttle.emitted || item.status != throttle.last_status || item.phase != throttle.last_phase;
    const bool urgent = item.severity == "error" || item.severity == "critical";
    if (throttle.interval <= core::Duration::zero() || change || urgent) {
      // The held item is older than this one; keeping it would record it later, out of sequence.
      throttle.pending.reset();
      Record(throttle, action, item, now);
    } else {
      throttle.pending = item;
    }
  }
  // Runs even when items is empty. With a 1 s interval and a record at 0 ms, an item held at 400
  // ms is recorded by a call at 1000 ms, and the next interval counts from there. The caller must
  // set a terminal status before the call for the last item to come out.
  if (throttle.pending &&
      (records::IsTerminalActionStatus(action.status) || now.Sub(throttle.last_emitted_at) >= throttle.interval)) {
    records::AbilityFeedback item = std::move(*throttle.pending);
    throttle.pending.reset();
    Record(throttle, action, std::move(item), now);
  }
}

}  // namespace talveron::pilot::actions
