// The error values of the pilot's stores, compared with core::Is (also
// through wrapping).
#pragma once

#include "pkg/core/error.h"

namespace talveron::pilot::store {

// "pilot execution not found": no skill execution, debug run or agent
// request is stored under the id; also UpdateSkillStopOutcome of an id that
// is not stored.
extern const core::Error ErrExecutionNotFound;
// "pilot journal record not found": no action is stored under the id or the
// (skill execution id, key) pair; the action runner takes it as the sign to
// start a new action.
extern const core::Error ErrJournalRecordNotFound;
// "action key is already bound to different content": the memory journal's
// refusal of a new action id under a (skill execution id, key) pair that
// another action holds.
extern const core::Error ErrActionKeyConflict;

}  // namespace talveron::pilot::store
