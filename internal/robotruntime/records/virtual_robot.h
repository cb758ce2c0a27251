// The description of one virtual robot inside a simulated scene, as a
// simulation runtime reports it.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robotruntime {

struct RobotTool {
  std::string tool_ref;
  std::string side;
  std::string kind;
  std::string frame;
  std::string joint;
  double travel_m = 0;
  double normal_force_n = 0;
  double maximum_force_n = 0;
};

struct RobotCapability {
  std::vector<std::string> commands;  // "joint_trajectory", "base_trajectory", "gripper_command"
  std::vector<std::string> sensors;
  std::vector<std::string> frames;
};

struct VirtualRobotDescriptor {
  std::string robot_id;
  std::string scene_instance_id;  // optional
  std::string model;
  std::string backend;
  std::string kind;
  std::string coordinate_frame;
  std::string sdk_package;
  std::string backend_profile;
  std::string endpoint;                          // optional
  std::string urdf_path;                         // optional
  std::vector<std::string> package_directories;  // optional
  std::vector<std::string> joint_names;
  std::vector<std::string> end_effectors;
  std::vector<std::string> grippers;  // optional
  std::vector<RobotTool> tools;       // optional
  RobotCapability capabilities;
  std::string configuration;  // optional: a JSON object as text ("" for none)
};

// JSON forms; reading ignores unknown keys and matches keys exactly or,
// failing that, without regard to case.
core::Json ToJson(const RobotTool& rec);
core::Status FromJson(const core::Json& value, RobotTool& out);
core::Json ToJson(const RobotCapability& rec);
core::Status FromJson(const core::Json& value, RobotCapability& out);
core::Json ToJson(const VirtualRobotDescriptor& rec);
core::Status FromJson(const core::Json& value, VirtualRobotDescriptor& out);

}  // namespace talveron::robotruntime
