// Moving work toward "stopped": a pending subtask stops at once, a running
// or paused one becomes "stopping" until what carries it has ended.
#pragma once

#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Store;
}

namespace talveron::workflow {

// Reason of subtasks moved toward stopped with their task.
inline constexpr std::string_view kReasonTaskStopped = "task_stopped";

// A "pending" subtask becomes "stopped", a "running" or "paused" one
// "stopping", both with "task_stopped" and no result; any other is answered
// unchanged. A revision conflict re-reads the subtask and tries again, three
// times in all (then the store's ErrRevisionConflict).
core::Result<store::SubTask> MoveSubTaskTowardStop(store::Store& store, const core::Clock& clock,
                                                   const store::SubTask& subtask);

}  // namespace talveron::workflow
