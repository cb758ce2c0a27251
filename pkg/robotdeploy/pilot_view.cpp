/*
 * Turns a decoded deployment record into what the pilot works with: the roles it looks for, the
 * device configuration and the skills it reports. The three functions are independent of each
 * other, keep no state and copy out of the record, so their results may outlive it.
 */
#include "pkg/robotdeploy/pilot_view.h"

#include <utility>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::robotdeploy {

// A role is kept whatever its settings hold; a missing or non-text instance_id leaves it "".
std::map<std::string, AbilityDeployment> DesiredAbilities(const RobotDeployment& deployment) {
  std::map<std::string, AbilityDeployment> out;
  for (const auto& [role, settings] : deployment.abilities) {
    AbilityDeployment ability;
    if (settings.is_object()) {
      if (auto it = settings.find("instance_id"); it != settings.end() && it->is_string()) {
        ability.instance_id = it->get<std::string>();
      }
    }
    out.emplace(role, std::move(ability));
  }
  return out;
}

pilotproto::DeviceConfiguration DeviceConfiguration(const RobotDeployment& deployment) {
  const Robot& robot = deployment.robot;
  pilotproto::DeviceConfiguration out;
  out.sdk.package = robot.sdk.package;
  out.sdk.endpoint = robot.sdk.endpoint;
  out.sdk.backend_profile = robot.sdk.backend_profile;
  out.sdk.firmware_profile = robot.sdk.firmware_profile;
  out.sdk.scene_instance_id = robot.sdk.scene_instance_id;
  // The object is created just when there is a provider to put in it; creating it earlier would
  // report {} where null is expected. The same holds for tools and kinematics below.
  if (!robot.sdk.providers.empty()) {
    out.sdk.providers = core::Json::object();
    for (const auto& [name, provider] : robot.sdk.providers) out.sdk.providers[name] = provider;
  }
  out.sdk.options = robot.sdk.options;
  out.frames = robot.frames;
  if (!robot.tools.empty()) {
    out.tools = core::Json::array();
    for (const auto& tool : robot.tools) out.tools.push_back(ToJson(tool));
  }
  if (!robot.kinematics.Empty()) out.kinematics = ToJson(robot.kinematics);
  out.safety = robot.safety;
  out.ability_framework.managed_by_instance = deployment.ability_framework.managed_by_instance;
  out.pilot.allow_ability_debug = deployment.pilot.allow_ability_debug;
  return out;
}

std::vector<pilotproto::RobotDesiredSkill> DesiredSkills(const RobotDeployment& deployment) {
  std::vector<pilotproto::RobotDesiredSkill> out;
  for (const auto& skill : deployment.robot_skills) {
    // Trimming serves this check alone: " pick " passes and is copied with its blanks, while a
    // version of two blanks drops the entry.
    if (core::TrimUnicodeSpace(skill.name).empty() || core::TrimUnicodeSpace(skill.version).empty()) continue;
    pilotproto::RobotDesiredSkill desired;
    desired.robot_id = deployment.robot.id;
    desired.name = skill.name;
    desired.version = skill.version;
    desired.enabled = skill.enabled;
    out.push_back(std::move(desired));
  }
  return out;
}

}  // namespace talveron::robotdeploy
