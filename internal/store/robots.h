// Robot records: published skill packages, pilots and the skills they
// report, robot executions with their numbered events, and the mapping of
// pilot artifacts to server artifacts.
//
// Each record is stored whole, in its JSON form, in the body column of its
// table; that form is also its wire form for pilots and API clients. Lists
// and objects that are "free-form" are carried as core::Json values (null
// while absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/robotruntime/records/types.h"
#include "internal/store/enrollments.h"
#include "pkg/core/error.h"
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
  std::string current_execution_id;               // omitted when empty
  core::Json abilities;                           // list of objects; omitted when empty
  core::Json sensors;                             // list of objects; omitted when empty
  core::Json configuration;                       // object; omitted when empty
  std::vector<RobotDesiredSkill> desired_skills;  // omitted when empty
  std::optional<robotruntime::RuntimeInstance> runtime_instance;  // omitted when absent
  int64_t revision = 0;
  core::Time last_seen_at;
};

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
  std::string stage;               // omitted when empty
  std::optional<double> progress;  // omitted when absent
  core::Json input;                // object, null when absent
  std::optional<std::vector<std::string>> artifact_refs;  // null when absent
  std::vector<RobotArtifactMapping> artifact_sync;        // omitted when empty; filled on read
  core::Json result;  // object; omitted when empty
  core::Json error;   // object; omitted when empty
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
};

// One numbered event of an execution.
struct RobotExecutionEvent {
  std::string execution_id;
  int64_t sequence = 0;  // from 1
  std::string type;
  core::Json payload;  // object, null when absent
  core::Time created_at;
};

// JSON forms (keys in field order) and their lenient readers (unknown keys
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
