/*
 * Moves a subtask one step toward its stop by an optimistic write: the target follows from the
 * status last read, and a revision conflict leads to a fresh read and a new choice of target.
 */
#include "internal/workflow/stop_moves.h"

#include <string>

#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace talveron::workflow {
namespace {

constexpr int kStopMoveAttempts = 3;

// Where a stop moves a record of this status; empty when it stays.
std::string_view StopTarget(std::string_view status) {
  if (status == store::kWorkStatusPending) return store::kWorkStatusStopped;
  if (status == store::kWorkStatusRunning || status == store::kWorkStatusPaused) return store::kWorkStatusStopping;
  return {};
}

}  // namespace

core::Result<store::SubTask> MoveSubTaskTowardStop(store::Store& store, const core::Clock& clock,
                                                   const store::SubTask& subtask) {
  store::SubTask current = subtask;
  for (int attempt = 1;; ++attempt) {
    // Chosen again in each round: a subtask first seen as pending may be re-read as running, and
    // then goes to stopping instead of stopped.
    const std::string_view target = StopTarget(current.status);
    if (target.empty()) return current;
    auto moved = store::Workflows(store).TransitionSubTask(current.id, current.revision, std::string(target),
                                                           std::string(kReasonTaskStopped), core::Json(), clock.Now());
    if (moved) return moved;
    if (!core::Is(moved.error(), store::ErrRevisionConflict)) return moved;
    // The third conflict ends here, before another read, so there are at most three writes and two
    // re-reads.
    if (attempt == kStopMoveAttempts) return core::Fail(store::ErrRevisionConflict);
    auto reread = store::Workflows(store).GetSubTask(current.id);
    if (!reread) return reread;
    current = std::move(*reread);
  }
}

}  // namespace talveron::workflow
