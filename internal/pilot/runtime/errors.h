// The error values and record error codes of the skill runtime.
#pragma once

#include <string_view>

#include "internal/pilot/actions/errors.h"
#include "pkg/core/error.h"

namespace talveron::pilot::runtime {

// "robot already has a foreground physical action": another execution
// claims the robot.
inline const core::Error& ErrRobotBusy = actions::ErrRobotBusy;
// "pilot execution not found": from the store.
inline const core::Error& ErrExecutionNotFound = actions::ErrExecutionNotFound;
// "physical state requires manual confirmation".
inline const core::Error& ErrManualCheckRequired = actions::ErrManualCheckRequired;
// "artifact service is unavailable": an artifact request without an
// artifact service (the local skill run).
extern const core::Error ErrArtifactServiceUnavailable;
// "Agent Gateway 未装配": an agent request with no decision flow or gateway.
extern const core::Error ErrAgentGatewayMissing;

// The codes the runtime writes into an execution's Error as {"code",
// "message"}.
inline constexpr std::string_view kCodeWorkerStartFailed = "WORKER_START_FAILED";                // -> "failed"
inline constexpr std::string_view kCodeSkillUnavailable = "SKILL_UNAVAILABLE";                   // -> "interrupted"
inline constexpr std::string_view kCodeRobotLockConflict = "ROBOT_LOCK_CONFLICT";                // -> "interrupted"
inline constexpr std::string_view kCodeWorkerRecoveryFailed = "WORKER_RECOVERY_FAILED";          // -> "interrupted"
inline constexpr std::string_view kCodeArtifactWorkspaceFailed = "ARTIFACT_WORKSPACE_FAILED";    // -> "interrupted"
inline constexpr std::string_view kCodeWorkerExited = "WORKER_EXITED";                           // -> "failed"/"interrupted"
inline constexpr std::string_view kCodeWorkerTerminalInvalid = "WORKER_TERMINAL_INVALID";        // -> "interrupted"

// The message of a recovery that finds the robot claimed by another
// execution.
inline constexpr std::string_view kRobotLockConflictMessage = "Robot 已被另一 Execution 占用";

}  // namespace talveron::pilot::runtime
