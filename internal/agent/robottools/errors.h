// How the robot tools refuse a call: tool errors with upper-case codes,
// never retryable, and the robot service's refusals translated to codes.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::agent::robottools {

// A tool error with code and message, not retryable.
core::Error Refuse(std::string code, std::string message);

// The robot service's refusal as a tool error: the code of the first of
// these err is or wraps, the message always err's own full text.
//   robot::ErrPilotOffline          PILOT_OFFLINE
//   robot::ErrRobotBusy             ROBOT_BUSY
//   robot::ErrSkillUnavailable      ROBOT_SKILL_UNAVAILABLE
//   robot::ErrSkillVersionRequired  ROBOT_SKILL_VERSION_REQUIRED
//   robot::ErrRequestConflict       ROBOT_REQUEST_CONFLICT
//   robot::ErrSkillOutsideTask      ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE
//   robot::ErrDirectRunScope        ROBOT_RUN_SCOPE_INVALID
//   anything else                   ROBOT_OPERATION_FAILED
core::Error RobotToolError(const core::Error& err);

}  // namespace talveron::agent::robottools
