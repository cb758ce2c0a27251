// Records that a pilot puts into its RobotPilot record (register and
// heartbeat) and that the server keeps: the skills a robot is to have, the
// device configuration taken from the robot deployment document, and one
// view per ability instance that the robot's ability framework reported.
//
// The JSON forms are the field tables' (keys in table order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilotproto {

// A skill a robot is meant to have. The server stores these as rows of
// robot_desired_skills (the table's columns are the field names); a pilot
// sends them as "desired_skills" with updated_at left at the zero time.
struct RobotDesiredSkill {
  std::string robot_id;
  std::string name;
  std::string version;
  bool enabled = false;
  core::Time updated_at;
};
inline constexpr auto kRobotDesiredSkillFields = core::Fields<RobotDesiredSkill>(
    "RobotDesiredSkill", core::Field("robot_id", &RobotDesiredSkill::robot_id),
    core::Field("name", &RobotDesiredSkill::name), core::Field("version", &RobotDesiredSkill::version),
    core::Field("enabled", &RobotDesiredSkill::enabled), core::Field("updated_at", &RobotDesiredSkill::updated_at));
core::Json ToJson(const RobotDesiredSkill& rec);
core::Status FromJson(const core::Json& value, RobotDesiredSkill& out);

// "sdk" of the device configuration: every key always written.
struct DeviceSDK {
  std::string package;
  std::string endpoint;
  std::string backend_profile;
  std::string firmware_profile;
  std::string scene_instance_id;
  core::Json providers;  // object of texts, or null when the document has none
  core::Json options;    // object, or null
};
inline constexpr auto kDeviceSDKFields = core::Fields<DeviceSDK>(
    "DeviceSDK", core::Field("package", &DeviceSDK::package), core::Field("endpoint", &DeviceSDK::endpoint),
    core::Field("backend_profile", &DeviceSDK::backend_profile),
    core::Field("firmware_profile", &DeviceSDK::firmware_profile),
    core::Field("scene_instance_id", &DeviceSDK::scene_instance_id),
    core::Field("providers", &DeviceSDK::providers).Object(), core::Field("options", &DeviceSDK::options).Object());
core::Json ToJson(const DeviceSDK& rec);
core::Status FromJson(const core::Json& value, DeviceSDK& out);

// "ability_framework" of the device configuration.
struct DeviceAbilityFramework {
  bool managed_by_instance = false;
};
inline constexpr auto kDeviceAbilityFrameworkFields = core::Fields<DeviceAbilityFramework>(
    "DeviceAbilityFramework", core::Field("managed_by_instance", &DeviceAbilityFramework::managed_by_instance));
core::Json ToJson(const DeviceAbilityFramework& rec);
core::Status FromJson(const core::Json& value, DeviceAbilityFramework& out);

// "pilot" of the device configuration.
struct DevicePilot {
  bool allow_ability_debug = false;
};
inline constexpr auto kDevicePilotFields =
    core::Fields<DevicePilot>("DevicePilot", core::Field("allow_ability_debug", &DevicePilot::allow_ability_debug));
core::Json ToJson(const DevicePilot& rec);
core::Status FromJson(const core::Json& value, DevicePilot& out);

// The robot's device configuration: the "configuration" of the RobotPilot
// record. Always exactly these seven keys; a map or list that the robot
// deployment document does not have is null. The ability framework's
// endpoint is not part of it.
struct DeviceConfiguration {
  DeviceSDK sdk;
  core::Json frames;      // object or null
  core::Json tools;       // list of objects or null
  core::Json kinematics;  // object or null
  core::Json safety;      // object or null
  DeviceAbilityFramework ability_framework;
  DevicePilot pilot;
};
inline constexpr auto kDeviceConfigurationFields =
    core::Fields<DeviceConfiguration>("DeviceConfiguration", core::Field("sdk", &DeviceConfiguration::sdk),
                                      core::Field("frames", &DeviceConfiguration::frames).Object(),
                                      core::Field("tools", &DeviceConfiguration::tools).ObjectList(),
                                      core::Field("kinematics", &DeviceConfiguration::kinematics).Object(),
                                      core::Field("safety", &DeviceConfiguration::safety).Object(),
                                      core::Field("ability_framework", &DeviceConfiguration::ability_framework),
                                      core::Field("pilot", &DeviceConfiguration::pilot));
core::Json ToJson(const DeviceConfiguration& rec);
core::Status FromJson(const core::Json& value, DeviceConfiguration& out);

// One valid action declaration of an ability instance's manifest, with the
// input model, input fields and returns of the manifest task of that name.
struct AbilityActionDetail {
  std::string type;
  std::string task_name;
  int64_t schema_version = 0;
  bool physical = false;
  std::string input_model;
  core::Json input_fields;  // list of objects, or null
  core::Json returns;       // list of objects, or null

  bool operator==(const AbilityActionDetail&) const = default;
};
inline constexpr auto kAbilityActionDetailFields =
    core::Fields<AbilityActionDetail>("AbilityActionDetail", core::Field("type", &AbilityActionDetail::type),
                                      core::Field("task_name", &AbilityActionDetail::task_name),
                                      core::Field("schema_version", &AbilityActionDetail::schema_version),
                                      core::Field("physical", &AbilityActionDetail::physical),
                                      core::Field("input_model", &AbilityActionDetail::input_model),
                                      core::Field("input_fields", &AbilityActionDetail::input_fields).ObjectList(),
                                      core::Field("returns", &AbilityActionDetail::returns).ObjectList());
core::Json ToJson(const AbilityActionDetail& rec);
core::Status FromJson(const core::Json& value, AbilityActionDetail& out);

// One task of an ability instance that can be run for debugging (every task
// but "GetExecution" and "StopExecution").
struct AbilityDebugTask {
  std::string name;
  int64_t task_type = 0;
  std::string input_model;
  core::Json input_fields;  // list of objects, or null
  core::Json returns;       // list of objects, or null

  bool operator==(const AbilityDebugTask&) const = default;
};
inline constexpr auto kAbilityDebugTaskFields = core::Fields<AbilityDebugTask>(
    "AbilityDebugTask", core::Field("name", &AbilityDebugTask::name),
    core::Field("task_type", &AbilityDebugTask::task_type), core::Field("input_model", &AbilityDebugTask::input_model),
    core::Field("input_fields", &AbilityDebugTask::input_fields).ObjectList(),
    core::Field("returns", &AbilityDebugTask::returns).ObjectList());
core::Json ToJson(const AbilityDebugTask& rec);
core::Status FromJson(const core::Json& value, AbilityDebugTask& out);

// One ability instance as the robot's ability framework reported it and as
// its manifest declares it: an entry of the RobotPilot record's
// "abilities", which lists them sorted by instance_id.
struct AbilityView {
  std::string instance_id;
  std::string instance_name;
  std::string ability_name;
  std::string version;
  std::string state;   // as the framework sent it
  std::string role;    // the role the manifest declares; "" when none
  std::string status;  // "ready" when healthy, else the state in lower case
  std::string health;  // "healthy" or "degraded"
  bool healthy = false;
  bool selected = false;                            // serves a desired role
  std::vector<std::string> tasks;                   // sorted; [] without a manifest
  std::vector<std::string> actions;                 // sorted action types
  std::vector<AbilityActionDetail> action_details;  // sorted by type
  std::vector<AbilityDebugTask> debug_tasks;        // sorted by name
  core::Json config_schema;                         // object, or null without a manifest
  std::string error;                                // left out when empty

  bool operator==(const AbilityView&) const = default;
};
inline constexpr auto kAbilityViewFields = core::Fields<AbilityView>(
    "AbilityView", core::Field("instance_id", &AbilityView::instance_id),
    core::Field("instance_name", &AbilityView::instance_name), core::Field("ability_name", &AbilityView::ability_name),
    core::Field("version", &AbilityView::version), core::Field("state", &AbilityView::state),
    core::Field("role", &AbilityView::role), core::Field("status", &AbilityView::status),
    core::Field("health", &AbilityView::health), core::Field("healthy", &AbilityView::healthy),
    core::Field("selected", &AbilityView::selected), core::Field("tasks", &AbilityView::tasks),
    core::Field("actions", &AbilityView::actions), core::Field("action_details", &AbilityView::action_details),
    core::Field("debug_tasks", &AbilityView::debug_tasks),
    core::Field("config_schema", &AbilityView::config_schema).Object(),
    core::Field("error", &AbilityView::error).OmitEmpty());
core::Json ToJson(const AbilityView& rec);
core::Status FromJson(const core::Json& value, AbilityView& out);

// The views as the JSON list of "abilities".
core::Json AbilityViewsJson(const std::vector<AbilityView>& views);

}  // namespace talveron::pilotproto
