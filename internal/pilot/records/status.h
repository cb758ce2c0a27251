// The status values of the pilot's records and which of them end a record.
//
// Which statuses are final differs per record: a skill execution and an
// action end in four statuses each, an ability debug run in three ("interrupted"
// keeps a debug run listed as active until something rewrites it).
#pragma once

#include <array>
#include <string_view>

namespace talveron::pilot::records {

// Skill executions. Active: starting, running, waiting_agent, stopping.
inline constexpr std::string_view kSkillStarting = "starting";
inline constexpr std::string_view kSkillRunning = "running";
inline constexpr std::string_view kSkillWaitingAgent = "waiting_agent";
inline constexpr std::string_view kSkillStopping = "stopping";
inline constexpr std::string_view kSkillCompleted = "completed";
inline constexpr std::string_view kSkillFailed = "failed";
// The skill confirmed a safe stop.
inline constexpr std::string_view kSkillStopped = "stopped";
// The robot's physical state is not confirmed; a person has to check it.
inline constexpr std::string_view kSkillInterrupted = "interrupted";
inline constexpr std::array<std::string_view, 4> kTerminalSkillStatuses = {kSkillCompleted, kSkillFailed, kSkillStopped,
                                                                           kSkillInterrupted};

// Robot action runs. Active: accepted (recorded, task not yet confirmed
// started), running, stopping.
inline constexpr std::string_view kActionAccepted = "accepted";
inline constexpr std::string_view kActionRunning = "running";
inline constexpr std::string_view kActionStopping = "stopping";
inline constexpr std::string_view kActionSucceeded = "succeeded";
inline constexpr std::string_view kActionFailed = "failed";
inline constexpr std::string_view kActionStopped = "stopped";
// Ended without a confirmed outcome; a person has to inspect the robot.
inline constexpr std::string_view kActionInterrupted = "interrupted";
inline constexpr std::array<std::string_view, 4> kTerminalActionStatuses = {kActionSucceeded, kActionFailed,
                                                                            kActionStopped, kActionInterrupted};

// Ability debug runs. Open: starting (accepted by the pilot, task not yet
// started), accepted, running, stopping.
inline constexpr std::string_view kDebugStarting = "starting";
inline constexpr std::string_view kDebugAccepted = "accepted";
inline constexpr std::string_view kDebugRunning = "running";
inline constexpr std::string_view kDebugStopping = "stopping";
inline constexpr std::string_view kDebugSucceeded = "succeeded";
inline constexpr std::string_view kDebugFailed = "failed";
inline constexpr std::string_view kDebugStopped = "stopped";
// Ended without a confirmed outcome; still listed as active.
inline constexpr std::string_view kDebugInterrupted = "interrupted";
inline constexpr std::array<std::string_view, 3> kFinishedDebugStatuses = {kDebugSucceeded, kDebugFailed,
                                                                           kDebugStopped};

// True for completed, failed, stopped and interrupted; every other status
// (also one this build does not know) leaves the execution recoverable.
bool IsTerminalSkillStatus(std::string_view status);
// True for succeeded, failed, stopped and interrupted.
bool IsTerminalActionStatus(std::string_view status);
// True for succeeded, failed and stopped; an interrupted run is not finished.
bool IsFinishedDebugStatus(std::string_view status);

}  // namespace talveron::pilot::records
