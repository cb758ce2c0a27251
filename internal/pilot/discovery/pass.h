// The pieces of one ability discovery pass: what the ability framework
// answers (heartbeat entries, manifests), the working record of one
// instance, the manifest check, the choice of one instance per role, the
// robot's bindings and the ability views. No I/O here; discovery.h runs a
// pass against the framework.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/pilot/bindings/catalog.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/pilotproto/records.h"
#include "pkg/robotdeploy/pilot_view.h"

namespace talveron::pilot::discovery {

// The task names every instance that serves a role must declare.
inline constexpr std::string_view kGetExecutionTask = "GetExecution";
inline constexpr std::string_view kStopExecutionTask = "StopExecution";

// One entry of the framework's heartbeat list (other keys are ignored).
struct AbilityHeartbeat {
  std::string id;  // the instance id
  std::string instance_name;
  std::string ability_name;
  std::string version;
  std::string state;
};
inline constexpr auto kAbilityHeartbeatFields = core::Fields<AbilityHeartbeat>(
    "AbilityHeartbeat", core::Field("id", &AbilityHeartbeat::id),
    core::Field("instanceName", &AbilityHeartbeat::instance_name),
    core::Field("abilityName", &AbilityHeartbeat::ability_name), core::Field("version", &AbilityHeartbeat::version),
    core::Field("state", &AbilityHeartbeat::state));
core::Json ToJson(const AbilityHeartbeat& rec);
core::Status FromJson(const core::Json& value, AbilityHeartbeat& out);

// One task declaration of a manifest. A task with a non-blank action_type
// carries out that robot action for the ability role ability_role.
struct ManifestTask {
  int64_t task_type = 0;
  std::string task_name;
  std::string ability_role;
  std::string action_type;
  int64_t schema_version = 0;
  bool physical = false;
  std::string input_model;
  core::Json input_fields;  // list of objects, or null
  core::Json returns;       // list of objects, or null
};
inline constexpr auto kManifestTaskFields = core::Fields<ManifestTask>(
    "ManifestTask", core::Field("taskType", &ManifestTask::task_type),
    core::Field("taskName", &ManifestTask::task_name), core::Field("abilityRole", &ManifestTask::ability_role),
    core::Field("actionType", &ManifestTask::action_type), core::Field("schemaVersion", &ManifestTask::schema_version),
    core::Field("physical", &ManifestTask::physical), core::Field("inputModel", &ManifestTask::input_model),
    core::Field("inputFields", &ManifestTask::input_fields).ObjectList(),
    core::Field("returns", &ManifestTask::returns).ObjectList());
core::Json ToJson(const ManifestTask& rec);
core::Status FromJson(const core::Json& value, ManifestTask& out);

// The manifest of one ability version: its configuration schema
// (schema.config.openAPIV3Schema) and its tasks.
struct AbilityManifest {
  core::Json config_schema;  // object, or null
  std::vector<ManifestTask> tasks;
};

// The heartbeat answer: a JSON list of entries (null reads as none).
core::Result<std::vector<AbilityHeartbeat>> DecodeHeartbeats(const core::Json& value);
// A manifest answer: a JSON object.
core::Result<AbilityManifest> DecodeManifest(const core::Json& value);

// One valid action declaration of a manifest.
struct AbilityActionSpec {
  std::string action_type;
  std::string task_name;
  int64_t schema_version = 0;
  bool physical = false;
};

// The working record of one heartbeat entry within one pass.
struct DiscoveredAbility {
  AbilityHeartbeat heartbeat;
  std::string role;                        // the role the manifest declares; "" until its first valid action
  std::map<std::string, int64_t> tasks;    // task name -> task type (non-empty names)
  std::vector<AbilityActionSpec> actions;  // valid action declarations in manifest order
  std::optional<AbilityManifest> manifest;
  std::string error_text;  // why the instance cannot be used; "" when it can
  bool selected = false;   // chosen for a desired role in this pass
};

// Walks the record's manifest: fills tasks, role and actions and sets
// error_text as the checks require (the last problem's text wins), then
// the two checks of the whole manifest ("Ability Manifest 未声明 Task",
// "Ability Manifest 未声明可路由的语义 Action"). True when the instance's
// task types go to the task client (it declared tasks and routable actions,
// even faulty ones).
bool WalkManifest(DiscoveredAbility& record);

// The instance that serves role: among the records whose role is role,
// whose state is running or standby (any letter case) and that have no
// error, the first whose id is configured_id; without a configured id, the
// only one. -1 for none.
int SelectRoleInstance(const std::vector<DiscoveredAbility>& records, const std::string& role,
                       const std::string& configured_id);

// The robot's bindings from the desired roles, visited in sorted order (a
// later role owns an action key that two chosen instances declare); marks
// the chosen records selected. ready: there is at least one desired role
// and every one is served by an instance without error that declares
// GetExecution, StopExecution and the task of every action it declares.
struct RoleBindings {
  std::map<std::string, bindings::AbilityBinding> bindings;
  bool ready = false;
};
RoleBindings BindRoles(std::vector<DiscoveredAbility>& records,
                       const std::map<std::string, robotdeploy::AbilityDeployment>& desired);

// One view per record, sorted by instance_id (byte order; records of one id
// keep their heartbeat order).
std::vector<pilotproto::AbilityView> AbilityViews(const std::vector<DiscoveredAbility>& records);

}  // namespace talveron::pilot::discovery
