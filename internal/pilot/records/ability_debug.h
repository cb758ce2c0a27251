// One ability debug run. Its JSON form (snake case keys) is the body kept in
// the local store, the payload of the server's "ability.debug.start" and the
// "debug" object of "ability.debug.status". Copies are deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pilot/records/action.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilot::records {

struct AbilityDebugExecution {
  std::string id;        // chosen by the server: "debug-" + UUID
  std::string robot_id;  // set to the pilot's robot when the run starts
  std::string ability_instance_id;
  std::string task_name;
  std::string invocation_id;              // equal to id
  std::string framework_task_id;          // left out when empty
  std::string status;                     // kDebug* of status.h
  core::Json input;                       // object; left out when empty
  std::vector<AbilityFeedback> feedback;  // left out when empty
  core::Json observations;                // list of objects; left out when empty
  core::Json result;                      // object; left out when empty
  core::Json error;                       // object; left out when empty
  int64_t revision = 0;                   // 1 when created, raised by 1 on every saved change
  core::Time started_at;
  core::Time updated_at;
};
inline constexpr auto kAbilityDebugExecutionFields = core::Fields<AbilityDebugExecution>(
    "AbilityDebugExecution", core::Field("id", &AbilityDebugExecution::id),
    core::Field("robot_id", &AbilityDebugExecution::robot_id),
    core::Field("ability_instance_id", &AbilityDebugExecution::ability_instance_id),
    core::Field("task_name", &AbilityDebugExecution::task_name),
    core::Field("invocation_id", &AbilityDebugExecution::invocation_id),
    core::Field("framework_task_id", &AbilityDebugExecution::framework_task_id).OmitEmpty(),
    core::Field("status", &AbilityDebugExecution::status),
    core::Field("input", &AbilityDebugExecution::input).Object().OmitEmpty(),
    core::Field("feedback", &AbilityDebugExecution::feedback).OmitEmpty(),
    core::Field("observations", &AbilityDebugExecution::observations).ObjectList().OmitEmpty(),
    core::Field("result", &AbilityDebugExecution::result).Object().OmitEmpty(),
    core::Field("error", &AbilityDebugExecution::error).Object().OmitEmpty(),
    core::Field("revision", &AbilityDebugExecution::revision),
    core::Field("started_at", &AbilityDebugExecution::started_at),
    core::Field("updated_at", &AbilityDebugExecution::updated_at));
core::Json ToJson(const AbilityDebugExecution& rec);
core::Status FromJson(const core::Json& value, AbilityDebugExecution& out);

}  // namespace talveron::pilot::records
