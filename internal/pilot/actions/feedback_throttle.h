// The thinning of an action's feedback stream. An item is recorded at once
// when it changes the status or phase of the last recorded one, when it is
// urgent (severity "error" or "critical") or when the action has no
// interval; any other item is held back, a newer one replacing it, and
// recorded by the first update at least one interval after the last
// recorded item, or when the action ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/pilot/records/action.h"
#include "pkg/core/timeutil.h"

namespace talveron::pilot::actions {

struct FeedbackThrottle {
  core::Duration interval{};   // zero or less: nothing is held back
  bool emitted = false;        // an item has been recorded
  core::Time last_emitted_at;  // when the last item was recorded
  std::string last_status;     // of the last recorded item
  std::string last_phase;
  std::optional<records::AbilityFeedback> pending;  // the newest held-back item
};

// Takes the reported items into the action at time now: each item above
// the action's FeedbackCursor moves the cursor and is recorded in
// action.feedback or held back in throttle, in the order reported (items
// at or below the cursor are skipped). A held-back item is recorded when
// the interval has passed since the last recorded one or the action's
// status is terminal.
void ApplyFeedback(FeedbackThrottle& throttle, records::ActionExecution& action,
                   const std::vector<records::AbilityFeedback>& items, core::Time now);

}  // namespace talveron::pilot::actions
