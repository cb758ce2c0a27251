// The error values of the action runner, compared with core::Is through
// every wrap. Three of them belong to neighbours and are the same values
// under the runner's names: ErrRobotBusy (the robot slots),
// ErrExecutionNotFound and ErrActionKeyConflict (the local store). The
// runner also passes on the binding errors of the catalog
// (bindings::ErrRobotNotFound, ErrActionNotBound, ErrInterfaceMismatch)
// unchanged.
#pragma once

#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/store/errors.h"
#include "pkg/core/error.h"

namespace talveron::pilot::actions {

// "robot already has a foreground physical action".
inline const core::Error& ErrRobotBusy = robotslots::ErrRobotBusy;
// "pilot execution not found": the journal holds no action with the id (or
// could not be read).
inline const core::Error& ErrExecutionNotFound = store::ErrExecutionNotFound;
// "action key is already bound to different content": a start repeats a
// skill execution id and key with another robot, action or input.
inline const core::Error& ErrActionKeyConflict = store::ErrActionKeyConflict;
// "interrupted physical action cannot be replayed": the action under the
// key ended "interrupted"; it is never started again.
extern const core::Error ErrReplayForbidden;
// "physical state requires manual confirmation": ConfirmInterrupted of an
// action that is not "interrupted".
extern const core::Error ErrManualCheckRequired;

// The codes the runner writes into an action's Error as {"code", "message"}.
inline constexpr std::string_view kCodeAbilityStartRejected = "ABILITY_START_REJECTED";        // -> "failed"
inline constexpr std::string_view kCodeAbilityStartUnconfirmed = "ABILITY_START_UNCONFIRMED";  // -> "interrupted"
inline constexpr std::string_view kCodeAbilityUnavailable = "ABILITY_UNAVAILABLE";             // -> "interrupted"
inline constexpr std::string_view kCodeStopUnconfirmed = "STOP_UNCONFIRMED";                   // -> "interrupted"

}  // namespace talveron::pilot::actions
