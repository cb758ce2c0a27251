// The robot deployment document (robot-deployment.yaml, "RobotDeployment"):
// one deployed robot for the programs beside it: the robot and its SDK, its
// ability framework, the ability roles it is to have, the robot skills it is
// to carry and its pilot's settings. Keys are snake case.
//
// The launcher reads an operator's document strictly (LoadRobotDeployment:
// unknown keys and values of the wrong type are errors outside the free
// maps) and writes the document of an instance (EncodeRobotDeployment).
// talveron-pilot reads the document of its instance leniently
// (LoadRobotDeploymentLeniently) into the same record; pilot_view.h derives
// what the pilot reports to the server from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::robotdeploy {

// robot.sdk. "Omitted when empty" keys are not written when empty.
struct SDK {
  std::string package;            // package: required
  std::string endpoint;           // endpoint: omitted when empty
  std::string backend_profile;    // backend_profile: defaults to robot.backend + "-v1"; omitted when empty
  std::string firmware_profile;   // firmware_profile
  std::string scene_instance_id;  // scene_instance_id: omitted when empty
  std::map<std::string, std::string> providers;  // providers: free; omitted when empty
  core::Json options;                            // options: free map of any values (or null); omitted when empty
};

// One entry of robot.tools; every key is always written.
struct Tool {
  std::string tool_ref;
  std::string side;
  std::string kind;
  std::string frame;
  std::string joint;
  double travel_m = 0;
  double normal_force_n = 0;
  double maximum_force_n = 0;
};

// robot.kinematics; omitted when all of its keys are empty.
struct Kinematics {
  std::string urdf_path;                                                    // omitted when empty
  std::vector<std::string> package_directories;                             // omitted when empty
  std::map<std::string, std::vector<std::string>> controlled_joint_groups;  // omitted when empty
  std::vector<std::vector<std::string>> disabled_collision_pairs;           // omitted when empty
  std::map<std::string, std::map<std::string, double>> named_postures;  // posture -> joint -> value; omitted when empty

  bool Empty() const;
};

// robot.
struct Robot {
  std::string id;            // id: required
  std::string display_name;  // display_name: defaults to id
  std::string model;         // model: required
  std::string backend;       // backend: required
  SDK sdk;
  core::Json frames;        // frames: free map (or null); omitted when empty
  std::vector<Tool> tools;  // tools: omitted when empty
  Kinematics kinematics;
  core::Json safety;  // safety: free map (or null); omitted when empty
};

// ability_framework.
struct AbilityFramework {
  std::string endpoint;              // endpoint: required; its HTTP base address
  bool managed_by_instance = false;  // managed_by_instance: the instance starts it
};

// pilot.
struct Pilot {
  std::string id;                          // id: defaults to "pilot-" + robot.id
  std::string robot_skill_directory;       // omitted when empty
  int64_t worker_timeout_seconds = 0;      // omitted when zero
  int64_t heartbeat_interval_seconds = 0;  // omitted when zero
  bool allow_ability_debug = false;
};

// One entry of robot_skills.
struct RobotSkill {
  std::string name;
  std::string version;
  bool enabled = false;
};

// The whole document.
struct RobotDeployment {
  int64_t api_version = 0;  // api_version: must be 1
  Robot robot;
  AbilityFramework ability_framework;
  // abilities: per ability role its settings (each an object); written as
  // {} when there is none. The pilot reads instance_id of each (the lenient
  // reading holds it as a text when present).
  std::map<std::string, core::Json> abilities;
  Pilot pilot;
  std::vector<RobotSkill> robot_skills;  // robot_skills: written as [] when there is none
};

inline constexpr int64_t kAPIVersion = 1;

// Reads the first YAML document of the file at path strictly, checks the
// required keys and fills the defaults. A read failure is returned
// unchanged; decoding failures (unknown keys, values of the wrong type,
// repeated keys, texts over 1 MiB, aliases that expand too far) read
// "解析 RobotDeployment: …"; a missing required value "RobotDeployment 缺少
// api_version、Robot、SDK package 或 AbilityFramework endpoint".
core::Result<RobotDeployment> LoadRobotDeployment(const std::string& path);
// The same for the document's text.
core::Result<RobotDeployment> DecodeRobotDeployment(std::string_view data);

// The environment variable whose value, trimmed and when not empty, replaces
// robot.sdk.endpoint in the pilot's reading.
inline constexpr std::string_view kSDKEndpointVariable = "TALVERON_ROBOT_SDK_ENDPOINT";

// The pilot's reading of the document at path: only the first YAML
// document counts, keys the record does not define are passed over, a value
// of the wrong type is a decoding failure, and values stay as written (no
// trimming, no defaults). A read failure is returned unchanged; then:
//   "解析 RobotDeployment 失败: …"               the text does not decode;
//   "不支持 RobotDeployment api_version %d"       api_version is not 1 (0 when absent);
//   "RobotDeployment robot.id 和 robot.model 必填" either is blank;
//   "RobotDeployment ability_framework.endpoint 无效: …" the endpoint is empty or
//                                                 neither an absolute URI nor an
//                                                 absolute path.
// Last, a non-blank TALVERON_ROBOT_SDK_ENDPOINT (trimmed) replaces
// robot.sdk.endpoint.
core::Result<RobotDeployment> LoadRobotDeploymentLeniently(const std::string& path);
// The same for the document's text.
core::Result<RobotDeployment> DecodeRobotDeploymentLeniently(std::string_view data);

// The document as YAML text, keys in the format's order, empty keys left
// out as the format says.
core::Result<std::string> EncodeRobotDeployment(const RobotDeployment& deployment);
// Its form as a JSON value (the same keys and omissions).
core::Json ToJson(const RobotDeployment& deployment);
// One tool entry (all eight keys).
core::Json ToJson(const Tool& tool);
// robot.kinematics, its empty keys left out.
core::Json ToJson(const Kinematics& kinematics);

}  // namespace talveron::robotdeploy
