/*
 * Turns a start request into a comparable text and translates ability statuses into action
 * statuses. Both are pure functions of their arguments, so the same request gives the same text.
 */
#include "internal/pilot/actions/request.h"

#include "internal/pilot/records/status.h"
#include "pkg/core/canonical_json.h"

namespace talveron::pilot::actions {

core::Result<std::string> NormalizeActionRequest(const ActionRequest& request) {
  if (!request.input.is_null() && !request.input.is_object()) {
    return core::Fail("action input must be a JSON object");
  }
  // The outer members are joined by hand, which fixes their order; changing it would make equal
  // requests differ from texts built before.
  std::string text = R"({"robot_id":)";
  text += core::Marshal(core::Json(request.robot_id));
  text += R"(,"action":)";
  text += core::Marshal(records::ToJson(request.action));
  text += R"(,"input":)";
  // A missing input gives null and an empty object gives {}, so these two count as different
  // actions.
  text += request.input.is_null() ? "null" : core::MarshalCanonical(request.input);
  text += "}";
  return text;
}

std::string_view MapAbilityStatus(std::string_view ability_status) {
  if (ability_status == "accepted") return records::kActionAccepted;
  if (ability_status == "running") return records::kActionRunning;
  if (ability_status == "stopping") return records::kActionStopping;
  if (ability_status == "stopped" || ability_status == "cancelled") return records::kActionStopped;
  if (ability_status == "completed" || ability_status == "succeeded") return records::kActionSucceeded;
  if (ability_status == "failed") return records::kActionFailed;
  // An unrecognised status must not pass for success or failure, so it ends as interrupted.
  return records::kActionInterrupted;
}

}  // namespace talveron::pilot::actions
