// The ways a conversation run ends early or is cleaned up after: a user's
// cancellation (of the conversation's run or of a run by its id), the
// eviction of a deleted conversation, the server's shutdown, and at start-up
// the settling of the runs an earlier process left unfinished. The
// operations are methods of Service (run_cancellation.cpp).
//
// None of them waits for a run while holding a lock: a cancellation reaches
// a run only through its run context, and the run loop ends it "cancelled"
// and publishes "run.cancelled" and "message.done".
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/core/timeutil.h"

namespace talveron::agent::runtime {

// Published when a run has been moved to "cancelling".
inline constexpr std::string_view kEventRunCancelling = "run.cancelling";

// How long Shutdown waits for the cancelled runs, all of them together.
inline constexpr core::Duration kRunShutdownLimit = std::chrono::seconds(5);

}  // namespace talveron::agent::runtime
