// What a skill asks of the action runner, the normalised form that decides
// whether two starts are the same action, and how an ability's status maps
// to an action status.
#pragma once

#include <string>
#include <string_view>

#include "internal/pilot/records/action.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"  // the request holds its input
#include "pkg/core/timeutil.h"

namespace talveron::pilot::actions {

// One action start, built by the skill runtime's action bridge; never
// stored.
struct ActionRequest {
  std::string skill_execution_id;  // the skill execution that asks
  std::string key;                 // the skill's key for the action; unique within the execution
  std::string robot_id;            // the robot to act on
  records::ActionRef action;
  core::Json input;                    // object, or null when the skill gave none
  core::Duration timeout{};            // asked for by the skill; used by the caller only
  core::Duration feedback_interval{};  // least spacing of recorded feedback; zero or less: every item
  bool stop_action = false;            // one of the skill's stop actions; used by the caller only
};

// The compact JSON text {"robot_id":...,"action":{"type":...,"schema_version":...},"input":...}
// with the members of every object inside the input in sorted key order
// (core::MarshalCanonical) and null for a missing input. Two requests are the
// same action exactly when these texts are equal byte for byte; the skill
// execution id, key, time-out, feedback interval and stop flag take no part.
// An input that is neither an object nor null fails.
core::Result<std::string> NormalizeActionRequest(const ActionRequest& request);

// The action status for a status the ability reports for an invocation:
// accepted, running and stopping as they are; stopped and cancelled ->
// "stopped"; completed and succeeded -> "succeeded"; failed -> "failed";
// unknown, interrupted and every other text -> "interrupted".
std::string_view MapAbilityStatus(std::string_view ability_status);

}  // namespace talveron::pilot::actions
