/*
 * Builds the refusals of the robot tools. RobotToolError looks an error up in an ordered table and
 * hands the code it finds, with the error's full text, to Refuse, which marks it as not retryable.
 */
#include "internal/agent/robottools/errors.h"

#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/skill_detail.h"
#include "internal/tool/error.h"

namespace talveron::agent::robottools {

core::Error Refuse(std::string code, std::string message) {
  return tool::NewError(std::move(code), std::move(message), false);
}

core::Error RobotToolError(const core::Error& err) {
  struct Row {
    const core::Error& refusal;
    const char* code;
  };
  // Tested in this order: an error may wrap several of them.
  const Row rows[] = {
      {robot::ErrPilotOffline, "PILOT_OFFLINE"},
      {robot::ErrRobotBusy, "ROBOT_BUSY"},
      {robot::ErrSkillUnavailable, "ROBOT_SKILL_UNAVAILABLE"},
      {robot::ErrSkillVersionRequired, "ROBOT_SKILL_VERSION_REQUIRED"},
      {robot::ErrRequestConflict, "ROBOT_REQUEST_CONFLICT"},
      {robot::ErrSkillOutsideTask, "ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE"},
      {robot::ErrDirectRunScope, "ROBOT_RUN_SCOPE_INVALID"},
  };
  for (const Row& row : rows) {
    // The first match wins: an error joining ErrRobotBusy and ErrPilotOffline becomes
    // PILOT_OFFLINE, as that row comes first.
    if (core::Is(err, row.refusal)) return Refuse(row.code, err.Message());
  }
  return Refuse("ROBOT_OPERATION_FAILED", err.Message());
}

}  // namespace talveron::agent::robottools
