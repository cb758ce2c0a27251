/*
 * Converts the pilot records to and from JSON by handing each one to its constexpr field table in
 * the header. Both directions of a record use the same table, so a key added, renamed or given
 * another rule there changes writing and reading together. Nothing is stored here, and a reading
 * failure comes back as the table's status.
 */
#include "pkg/pilotproto/records.h"

namespace talveron::pilotproto {

core::Json ToJson(const RobotDesiredSkill& rec) { return kRobotDesiredSkillFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, RobotDesiredSkill& out) {
  return kRobotDesiredSkillFields.FromJson(value, out);
}

core::Json ToJson(const DeviceSDK& rec) { return kDeviceSDKFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, DeviceSDK& out) { return kDeviceSDKFields.FromJson(value, out); }

core::Json ToJson(const DeviceAbilityFramework& rec) { return kDeviceAbilityFrameworkFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, DeviceAbilityFramework& out) {
  return kDeviceAbilityFrameworkFields.FromJson(value, out);
}

core::Json ToJson(const DevicePilot& rec) { return kDevicePilotFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, DevicePilot& out) { return kDevicePilotFields.FromJson(value, out); }

core::Json ToJson(const DeviceConfiguration& rec) { return kDeviceConfigurationFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, DeviceConfiguration& out) {
  return kDeviceConfigurationFields.FromJson(value, out);
}

core::Json ToJson(const AbilityActionDetail& rec) { return kAbilityActionDetailFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityActionDetail& out) {
  return kAbilityActionDetailFields.FromJson(value, out);
}

core::Json ToJson(const AbilityDebugTask& rec) { return kAbilityDebugTaskFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityDebugTask& out) {
  return kAbilityDebugTaskFields.FromJson(value, out);
}

core::Json ToJson(const AbilityView& rec) { return kAbilityViewFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityView& out) { return kAbilityViewFields.FromJson(value, out); }

// Starts from an explicit array, so no views give [] and not null. The views keep the order they
// come in; sorting them by instance_id is up to the caller.
core::Json AbilityViewsJson(const std::vector<AbilityView>& views) {
  core::Json out = core::Json::array();
  for (const auto& view : views) out.push_back(ToJson(view));
  return out;
}

}  // namespace talveron::pilotproto
