// The records of the simulation runtime API: request and answer bodies.
//
// Reading ignores unknown keys, leaves missing keys empty and matches keys
// exactly or, failing that, without regard to case. Optional keys are left
// out of a body when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

struct SceneStartRequest {
  std::string request_id;
  std::string runtime_profile_id;       // optional
  std::string runtime_installation_id;  // optional; never sent to a runtime
  std::string runtime_bundle_id;        // optional
  std::string layout;
  int64_t seed = 0;
  bool headless = false;
  std::string render_backend;
};

struct SceneInstance {
  std::string instance_id;
  std::string runtime_id;  // optional
  std::string runtime_profile_id;
  std::string runtime_bundle_id;  // optional
  std::string scene_key;
  std::string layout;
  int64_t seed = 0;
  bool headless = false;
  std::string render_backend;
  int64_t generation = 0;
  std::string state;
  double progress = 0;  // optional
  double sim_time = 0;
  int64_t step_count = 0;
  std::string request_id;
  core::Time created_at;
  core::Time updated_at;
  std::string failure_reason;  // optional
};

struct SceneDescriptor {
  std::string scene_key;
  std::string name;
  std::string scene_kind;
  std::vector<std::string> layouts;
  std::vector<std::string> robot_models;
  std::vector<std::string> compatible_runtime_profiles;
  bool read_only = false;
};

struct RuntimeInfo {
  std::string runtime_installation_id;  // optional
  std::string runtime_id;               // optional
  std::string runtime_profile_id;
  std::string state;
  std::string engine;
  std::string version;             // optional
  std::string api_version;         // optional
  std::string active_instance_id;  // optional
  RuntimeCapability capabilities;
  bool managed = false;
  std::string endpoint;  // never exchanged: the client's endpoint
};

struct ValidationIssue {
  std::string level;
  std::string node_id;  // optional
  std::string field;    // optional
  std::string message;
};

struct RuntimeBundleResult {
  std::string runtime_bundle_id;
  std::string scene_key;
  std::string runtime_profile_id;
  std::string runtime_scene_key;
  bool valid = false;
  std::vector<ValidationIssue> issues;
  std::optional<SceneDescriptor> descriptor;  // optional
};

// The runtime's view of the scene content. The four lists hold each item's
// JSON text: as received when read with DecodeSceneSnapshot, compacted when
// read from a JSON value.
struct SceneSnapshot {
  std::string scene_key;
  std::string instance_id;
  int64_t generation = 0;
  std::string coordinate_frame;
  std::vector<std::string> robots;
  std::vector<std::string> objects;
  std::vector<std::string> regions;
  std::vector<std::string> sensors;
  core::Time observed_at;
};

struct SceneEvaluation {
  std::string scene_key;
  std::string instance_id;
  int64_t generation = 0;
  std::string runtime_profile_id;
  double reward = 0;
  bool success = false;
  bool terminated = false;
  std::string language;  // optional
  std::string metrics;   // a JSON object as text ("" for none)
  core::Time observed_at;
};

struct SensorDescriptor {
  std::string sensor_id;
  std::string kind;
  std::string frame_id;
  std::string encoding;  // optional
};

struct PoseSnapshot {
  std::vector<double> position;
  std::vector<double> quaternion_xyzw;
  std::string frame_id;
};

struct JointStateSnapshot {
  double position = 0;
  double velocity = 0;
  std::optional<double> effort;
};

struct RobotStateSnapshot {
  std::string robot_id;
  int64_t generation = 0;
  core::Time observed_at;
  std::optional<PoseSnapshot> base_pose;
  std::map<std::string, JointStateSnapshot> joints;
  std::map<std::string, PoseSnapshot> end_effectors;
  std::map<std::string, double> grippers;
  std::string holding_object;  // optional
  bool in_hold = false;
};

struct TrajectoryPoint {
  double time_from_start_seconds = 0;
  std::map<std::string, double> positions;
  std::map<std::string, double> velocities;  // optional
};

struct JointTrajectory {
  std::vector<std::string> resources;
  std::string frame_id;
  std::vector<TrajectoryPoint> points;
};

struct BaseTrajectory {
  std::string frame_id;
  std::vector<TrajectoryPoint> points;
};

struct GripperCommand {
  std::string gripper_id;
  double position = 0;
  std::optional<double> max_effort;
};

inline constexpr const char* kCommandJointTrajectory = "joint_trajectory";
inline constexpr const char* kCommandBaseTrajectory = "base_trajectory";
inline constexpr const char* kCommandGripper = "gripper_command";

struct RobotDebugCommand {
  std::string command_id;
  int64_t scene_generation = 0;
  std::string type;
  double timeout_seconds = 0;  // optional
  std::optional<JointTrajectory> joint_trajectory;
  std::optional<BaseTrajectory> base_trajectory;
  std::optional<GripperCommand> gripper_command;
};

struct RobotCommandRecord {
  std::string command_id;
  std::string robot_id;
  int64_t scene_generation = 0;
  std::string type;
  std::string status;
  double progress = 0;  // optional
  std::string message;  // optional
  std::string details;  // optional: any JSON value as text ("" for none)
  core::Time updated_at;
};

struct ViewerSceneCamera {
  std::string camera_id;
  std::string name;
  std::vector<double> position;
  std::vector<double> quaternion_xyzw;
  double fovy = 0;
};

struct ViewerScene {
  int64_t generation = 0;
  std::string scene_revision;
  std::string coordinate_frame;
  std::string content_url;
  std::string pose_stream_url;
  std::vector<std::string> dynamic_node_order;
  std::vector<ViewerSceneCamera> cameras;
};

// A SceneSnapshot from its JSON text, the four lists keeping each item's
// text as received.
core::Result<SceneSnapshot> DecodeSceneSnapshot(std::string_view text);

#define TALVERON_SIMULATION_WIRE_RECORD(T) \
  core::Json ToJson(const T& rec);         \
  core::Status FromJson(const core::Json& value, T& out);

TALVERON_SIMULATION_WIRE_RECORD(SceneStartRequest)
TALVERON_SIMULATION_WIRE_RECORD(SceneInstance)
TALVERON_SIMULATION_WIRE_RECORD(SceneDescriptor)
TALVERON_SIMULATION_WIRE_RECORD(RuntimeInfo)
TALVERON_SIMULATION_WIRE_RECORD(ValidationIssue)
TALVERON_SIMULATION_WIRE_RECORD(RuntimeBundleResult)
TALVERON_SIMULATION_WIRE_RECORD(SceneSnapshot)
TALVERON_SIMULATION_WIRE_RECORD(SceneEvaluation)
TALVERON_SIMULATION_WIRE_RECORD(SensorDescriptor)
TALVERON_SIMULATION_WIRE_RECORD(PoseSnapshot)
TALVERON_SIMULATION_WIRE_RECORD(JointStateSnapshot)
TALVERON_SIMULATION_WIRE_RECORD(RobotStateSnapshot)
TALVERON_SIMULATION_WIRE_RECORD(TrajectoryPoint)
TALVERON_SIMULATION_WIRE_RECORD(JointTrajectory)
TALVERON_SIMULATION_WIRE_RECORD(BaseTrajectory)
TALVERON_SIMULATION_WIRE_RECORD(GripperCommand)
TALVERON_SIMULATION_WIRE_RECORD(RobotDebugCommand)
TALVERON_SIMULATION_WIRE_RECORD(RobotCommandRecord)
TALVERON_SIMULATION_WIRE_RECORD(ViewerSceneCamera)
TALVERON_SIMULATION_WIRE_RECORD(ViewerScene)

#undef TALVERON_SIMULATION_WIRE_RECORD

}  // namespace talveron::simulation
