// Ability debugging: one task of one ability instance run on a robot by
// hand, outside any robot execution. The server holds no debug state: the
// robot service checks the robot and the task, sends the pilot
// "ability.debug.start" or "ability.debug.stop" and turns the pilot's
// "ability.debug.status" reports into device events. These are the rules
// it applies to the pilot's records and reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/json_fwd.h"

namespace talveron::robot {

// Device events of debug tasks: resource type, and the type prefix that the
// task's status follows.
inline constexpr const char* kAbilityDebugResource = "ability_debug";
inline constexpr const char* kAbilityDebugEventPrefix = "ability_debug.";

// The tasks through which the pilot follows and stops a started task; never
// debugged themselves.
inline constexpr const char* kAbilityTaskGetExecution = "GetExecution";
inline constexpr const char* kAbilityTaskStopExecution = "StopExecution";

// The tasks an ability entry's "tasks" value declares: a list of texts
// taken whole, or the non-empty texts of a list of mixed values; any other
// value declares none.
std::vector<std::string> DeclaredAbilityTasks(const core::Json& tasks);

// The resource revision of a pilot's debug report: the integer part of
// "revision" when it is a number within the signed 64-bit range, else 0,
// raised to 1 when below 1.
int64_t AbilityDebugRevision(const core::Json& revision);

}  // namespace talveron::robot
