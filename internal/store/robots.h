// Robot records: published skill packages, pilots and the skills they
// report, robot executions with their numbered events, and the mapping of
// pilot artifacts to server artifacts.
//
// Each record is stored whole, in its JSON form, in the body column of its
// table; that form is also its wire form for pilots and API clients. Lists
// and objects that are "free-form" are carried as core::Json values (null
// while absent). The field table beside each record gives that form: keys
// in table order, the ones marked "omitted when empty" left out when empty.
// A few fields are copied into columns of their own for look-ups; those
// copies are written by the area's statements, the records are read from
// the body alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/robotruntime/records/types.h"
#include "internal/store/enrollments.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// Execution statuses.
inline constexpr std::string_view kExecutionQueued = "queued";
inline constexpr std::string_view kExecutionStarting = "starting";
inline constexpr std::string_view kExecutionRunning = "running";
inline constexpr std::string_view kExecutionWaitingAgent = "waiting_agent";
inline constexpr std::string_view kExecutionStopping = "stopping";
inline constexpr std::string_view kExecutionCompleted = "completed";
inline constexpr std::string_view kExecutionFailed = "failed";
inline constexpr std::string_view kExecutionStopped = "stopped";
inline constexpr std::string_view kExecutionCancelled = "cancelled";
inline constexpr std::string_view kExecutionInterrupted = "interrupted";

// Artifact mapping statuses.
inline constexpr std::string_view kArtifactPending = "pending";
inline constexpr std::string_view kArtifactSynced = "synced";

// The prefix of an artifact reference ("artifact://" + artifact id).
inline constexpr std::string_view kArtifactRefPrefix = "artifact://";

// A published robot skill package.
struct RobotSkillPackage {
  std::string name;
  std::string version;
  std::string description;
  std::string category;
  std::string package_path;
  std::vector<std::string> applicable_models;  // omitted when empty
  core::Json required_actions;                 // list of objects, null when absent
  core::Json stop_actions;                     // list of objects, null when absent
  core::Time published_at;
};
inline constexpr auto kRobotSkillPackageFields = core::Fields<RobotSkillPackage>(
    "RobotSkillPackage", core::Field("name", &RobotSkillPackage::name),
    core::Field("version", &RobotSkillPackage::version), core::Field("description", &RobotSkillPackage::description),
    core::Field("category", &RobotSkillPackage::category),
    core::Field("package_path", &RobotSkillPackage::package_path),
    core::Field("applicable_models", &RobotSkillPackage::applicable_models).OmitEmpty(),
    core::Field("required_actions", &RobotSkillPackage::required_actions).ObjectList(),
    core::Field("stop_actions", &RobotSkillPackage::stop_actions).ObjectList(),
    core::Field("published_at", &RobotSkillPackage::published_at));

// One pilot instance and the robot it serves.
struct RobotPilot {
  std::string pilot_instance_id;
  std::string robot_id;
  std::string display_name;  // omitted when empty
  std::string robot_model;
  std::string backend;
  std::string pilot_version;
  std::string status;  // "online" / "offline"
  std::string robot_status;
  std::string ability_framework_status;
  int64_t skill_catalog_revision = 0;
  int64_t ability_catalog_revision = 0;
  std::string current_execution_id;                               // omitted when empty
  core::Json abilities;                                           // list of objects; omitted when empty
  core::Json sensors;                                             // list of objects; omitted when empty
  core::Json configuration;                                       // object; omitted when empty
  std::vector<RobotDesiredSkill> desired_skills;                  // omitted when empty
  std::optional<robotruntime::RuntimeInstance> runtime_instance;  // omitted when absent
  int64_t revision = 0;
  core::Time last_seen_at;
};
inline constexpr auto kRobotPilotFields = core::Fields<RobotPilot>(
    "RobotPilot", core::Field("pilot_instance_id", &RobotPilot::pilot_instance_id),
    core::Field("robot_id", &RobotPilot::robot_id), core::Field("display_name", &RobotPilot::display_name).OmitEmpty(),
    core::Field("robot_model", &RobotPilot::robot_model), core::Field("backend", &RobotPilot::backend),
    core::Field("pilot_version", &RobotPilot::pilot_version), core::Field("status", &RobotPilot::status),
    core::Field("robot_status", &RobotPilot::robot_status),
    core::Field("ability_framework_status", &RobotPilot::ability_framework_status),
    core::Field("skill_catalog_revision", &RobotPilot::skill_catalog_revision),
    core::Field("ability_catalog_revision", &RobotPilot::ability_catalog_revision),
    core::Field("current_execution_id", &RobotPilot::current_execution_id).OmitEmpty(),
    core::Field("abilities", &RobotPilot::abilities).ObjectList().OmitEmpty(),
    core::Field("sensors", &RobotPilot::sensors).ObjectList().OmitEmpty(),
    core::Field("configuration", &RobotPilot::configuration).Object().OmitEmpty(),
    core::Field("desired_skills", &RobotPilot::desired_skills).OmitEmpty(),
    core::Field("runtime_instance", &RobotPilot::runtime_instance).OmitEmpty(),
    core::Field("revision", &RobotPilot::revision), core::Field("last_seen_at", &RobotPilot::last_seen_at));

// A skill as one pilot reports it.
struct RobotPilotSkill {
  std::string pilot_instance_id;
  std::string name;
  std::string version;
  bool enabled = false;
  std::string status;
  std::string error;  // omitted when empty
  core::Time updated_at;
};
inline constexpr auto kRobotPilotSkillFields = core::Fields<RobotPilotSkill>(
    "RobotPilotSkill", core::Field("pilot_instance_id", &RobotPilotSkill::pilot_instance_id),
    core::Field("name", &RobotPilotSkill::name), core::Field("version", &RobotPilotSkill::version),
    core::Field("enabled", &RobotPilotSkill::enabled), core::Field("status", &RobotPilotSkill::status),
    core::Field("error", &RobotPilotSkill::error).OmitEmpty(), core::Field("updated_at", &RobotPilotSkill::updated_at));

// An artifact produced on a pilot and its server counterpart.
struct RobotArtifactMapping {
  std::string pilot_instance_id;
  std::string local_artifact_id;
  std::string server_artifact_id;  // omitted when empty
  std::string execution_id;
  std::string action_id;       // omitted when empty
  std::string observation_id;  // omitted when empty
  std::string media_type;
  std::string summary;
  int64_t size_bytes = 0;
  std::string status;  // "pending" / "synced"
  core::Time updated_at;
};
inline constexpr auto kRobotArtifactMappingFields = core::Fields<RobotArtifactMapping>(
    "RobotArtifactMapping", core::Field("pilot_instance_id", &RobotArtifactMapping::pilot_instance_id),
    core::Field("local_artifact_id", &RobotArtifactMapping::local_artifact_id),
    core::Field("server_artifact_id", &RobotArtifactMapping::server_artifact_id).OmitEmpty(),
    core::Field("execution_id", &RobotArtifactMapping::execution_id),
    core::Field("action_id", &RobotArtifactMapping::action_id).OmitEmpty(),
    core::Field("observation_id", &RobotArtifactMapping::observation_id).OmitEmpty(),
    core::Field("media_type", &RobotArtifactMapping::media_type),
    core::Field("summary", &RobotArtifactMapping::summary),
    core::Field("size_bytes", &RobotArtifactMapping::size_bytes), core::Field("status", &RobotArtifactMapping::status),
    core::Field("updated_at", &RobotArtifactMapping::updated_at));

// One execution of one robot skill on one robot.
struct RobotExecution {
  std::string id;  // "rex-" + UUID
  std::string project_id;
  std::string workflow_id;  // omitted when empty
  std::string task_id;      // omitted when empty
  std::string subtask_id;   // omitted when empty
  std::string run_id;       // omitted when empty
  std::string robot_id;
  std::string pilot_instance_id;
  std::string skill_name;
  std::string skill_version;
  std::string request_key;
  std::string request_digest;  // omitted when empty
  std::string status;
  std::string stage;                                      // omitted when empty
  std::optional<double> progress;                         // omitted when absent
  core::Json input;                                       // object, null when absent
  std::optional<std::vector<std::string>> artifact_refs;  // null when absent
  std::vector<RobotArtifactMapping> artifact_sync;        // omitted when empty; filled on read
  core::Json result;                                      // object; omitted when empty
  core::Json error;                                       // object; omitted when empty
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
};
inline constexpr auto kRobotExecutionFields = core::Fields<RobotExecution>(
    "RobotExecution", core::Field("id", &RobotExecution::id), core::Field("project_id", &RobotExecution::project_id),
    core::Field("workflow_id", &RobotExecution::workflow_id).OmitEmpty(),
    core::Field("task_id", &RobotExecution::task_id).OmitEmpty(),
    core::Field("subtask_id", &RobotExecution::subtask_id).OmitEmpty(),
    core::Field("run_id", &RobotExecution::run_id).OmitEmpty(), core::Field("robot_id", &RobotExecution::robot_id),
    core::Field("pilot_instance_id", &RobotExecution::pilot_instance_id),
    core::Field("skill_name", &RobotExecution::skill_name),
    core::Field("skill_version", &RobotExecution::skill_version),
    core::Field("request_key", &RobotExecution::request_key),
    core::Field("request_digest", &RobotExecution::request_digest).OmitEmpty(),
    core::Field("status", &RobotExecution::status), core::Field("stage", &RobotExecution::stage).OmitEmpty(),
    core::Field("progress", &RobotExecution::progress).OmitEmpty(),
    core::Field("input", &RobotExecution::input).Object(), core::Field("artifact_refs", &RobotExecution::artifact_refs),
    core::Field("artifact_sync", &RobotExecution::artifact_sync).OmitEmpty(),
    core::Field("result", &RobotExecution::result).Object().OmitEmpty(),
    core::Field("error", &RobotExecution::error).Object().OmitEmpty(),
    core::Field("revision", &RobotExecution::revision), core::Field("created_at", &RobotExecution::created_at),
    core::Field("updated_at", &RobotExecution::updated_at));

// A record the workflow writes into an execution's log, next to the
// pilot's events: one attempt at the decision the robot asked for.
inline constexpr std::string_view kExecutionRecordDecisionAttempted = "agent.decision_attempted";

// One numbered event of an execution.
struct RobotExecutionEvent {
  std::string execution_id;
  int64_t sequence = 0;  // from 1
  std::string type;
  core::Json payload;  // object, null when absent
  core::Time created_at;
};
inline constexpr auto kRobotExecutionEventFields = core::Fields<RobotExecutionEvent>(
    "RobotExecutionEvent", core::Field("execution_id", &RobotExecutionEvent::execution_id),
    core::Field("sequence", &RobotExecutionEvent::sequence), core::Field("type", &RobotExecutionEvent::type),
    core::Field("payload", &RobotExecutionEvent::payload).Object(),
    core::Field("created_at", &RobotExecutionEvent::created_at));

// JSON forms (the field tables) and their lenient readers (unknown keys
// ignored, a value of the wrong type fails).
core::Json ToJson(const RobotSkillPackage& p);
core::Json ToJson(const RobotPilot& p);
core::Json ToJson(const RobotPilotSkill& s);
core::Json ToJson(const RobotArtifactMapping& m);
core::Json ToJson(const RobotExecution& e);
core::Json ToJson(const RobotExecutionEvent& e);
core::Status FromJson(const core::Json& value, RobotSkillPackage& out);
core::Status FromJson(const core::Json& value, RobotPilot& out);
core::Status FromJson(const core::Json& value, RobotPilotSkill& out);
core::Status FromJson(const core::Json& value, RobotArtifactMapping& out);
core::Status FromJson(const core::Json& value, RobotExecution& out);
core::Status FromJson(const core::Json& value, RobotExecutionEvent& out);

}  // namespace talveron::store
