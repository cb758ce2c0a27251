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
// "agent gateway is unavailable": an agent request without a gateway.
extern const core::Error ErrAgentGatewayMissing;
// "artifact workspace is unavailable": an execution summary without an
// artifact service that offers workspaces (the local skill run).
extern const core::Error ErrArtifactWorkspaceUnavailable;
// "agent reply does not match execution, stage or decision revision".
extern const core::Error ErrAgentReplyMismatch;

// The codes the runtime writes into an execution's Error as {"code",
// "message"}.
inline constexpr std::string_view kCodeWorkerStartFailed = "WORKER_START_FAILED";              // -> "failed"
inline constexpr std::string_view kCodeSkillUnavailable = "SKILL_UNAVAILABLE";                 // -> "interrupted"
inline constexpr std::string_view kCodeRobotLockConflict = "ROBOT_LOCK_CONFLICT";              // -> "interrupted"
inline constexpr std::string_view kCodeWorkerRecoveryFailed = "WORKER_RECOVERY_FAILED";        // -> "interrupted"
inline constexpr std::string_view kCodeArtifactWorkspaceFailed = "ARTIFACT_WORKSPACE_FAILED";  // -> "interrupted"
inline constexpr std::string_view kCodeWorkerExited = "WORKER_EXITED";                     // -> "failed"/"interrupted"
inline constexpr std::string_view kCodeWorkerTerminalInvalid = "WORKER_TERMINAL_INVALID";  // -> "interrupted"
// The codes of the safe stop; each sets "interrupted".
inline constexpr std::string_view kCodeWorkerNotFound = "WORKER_NOT_FOUND";
inline constexpr std::string_view kCodeAbilityStopUnconfirmed = "ABILITY_STOP_UNCONFIRMED";
inline constexpr std::string_view kCodeWorkerStopUnconfirmed = "WORKER_STOP_UNCONFIRMED";
inline constexpr std::string_view kCodePhysicalStopUnconfirmed = "PHYSICAL_STOP_UNCONFIRMED";
inline constexpr std::string_view kWorkerNotFoundMessage = "无法确认 Worker 和当前物理动作状态";
inline constexpr std::string_view kPhysicalStopUnconfirmedMessage = "Skill 未形成安全停止证据";

// The message of a recovery that finds the robot claimed by another
// execution.
inline constexpr std::string_view kRobotLockConflictMessage = "Robot 已被另一 Execution 占用";

}  // namespace talveron::pilot::runtime
