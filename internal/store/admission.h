// Robot admission: who holds a robot, and the admission of a new robot
// execution.
//
// A robot does one piece of work at a time. Four kinds of holder keep it:
// an open workflow task that has it assigned, an active agent run bound to
// it, an active robot execution on it, and its pilot when that reports a
// current execution or a busy robot. Every refusal because of a holder is
// ErrRobotReserved wrapped with the holder behind it:
//
//   "Robot 已被其他工作占用: Task <task id>"
//   "Robot 已被其他工作占用: Run <run id>"
//   "Robot 已被其他工作占用: Execution <execution id>"
//   "Robot 已被其他工作占用: Pilot <pilot id> / Execution <current execution id>"
//
// The admission writes no record of its own: it checks the request against
// these holders, its task or run, the pilot and the robot's runtime
// instance, binds a direct run to the robot and inserts the execution, all
// in one transaction.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "pkg/core/error.h"

namespace talveron::store {

// The required role of a task whose work runs on a robot.
inline constexpr std::string_view kRobotTaskRole = "robot";
// A direct execution's requesting agent is this prefix and the robot id.
inline constexpr std::string_view kRobotAgentPrefix = "robot:";

// The holder parts behind ErrRobotReserved.
inline constexpr std::string_view kHolderTaskPrefix = "Task ";
inline constexpr std::string_view kHolderRunPrefix = "Run ";

// What AdmitRobotExecution answers: the stored execution and whether this
// call inserted it (false when the same project and request key was already
// stored; the stored execution is then returned as it is).
struct RobotAdmission {
  RobotExecution execution;
  bool inserted = false;
};

// Whether the pilot's report holds its robot: a current execution, or the
// robot status "busy", "stopping" or "interrupted".
bool PilotHoldsRobot(const RobotPilot& pilot);

// ErrRobotReserved with the holder part behind it ("<text>: <holder>").
core::Error RobotReservedBy(std::string_view holder);

}  // namespace talveron::store
