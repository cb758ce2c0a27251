/*
 * Answers whether a pilot is ready by running a chain of tests that ends at the first failure and
 * returns its text. The pilot record comes first, then its abilities, then the robot's desired
 * skills matched against those the pilot reports. Nothing is kept between calls, so a caller can
 * ask again until the result is empty.
 */
#include "internal/bootstrap/managed_pilot_readiness.h"

#include "internal/robot/service.h"
#include "internal/store/enrollments.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {

namespace {

// An ability is healthy when its "health" value is the text "healthy",
// exactly; a missing value or another case is not.
bool Healthy(const core::Json& ability) {
  if (!ability.is_object()) return false;
  auto health = ability.find("health");
  return health != ability.end() && health->is_string() && health->get<std::string>() == "healthy";
}

}  // namespace

std::optional<std::string> ManagedPilotReadiness::Check(const std::string& pilot_instance_id,
                                                        const std::string& robot_id) const {
  if (!robots_.IsOnline(pilot_instance_id)) return "Pilot 尚未上线";
  auto pilot = pilots_.GetRobotPilot(pilot_instance_id);
  // No record ends the check here, so the lines below can read through pilot.
  if (!pilot) return "Pilot 状态尚未持久化";
  if (pilot->robot_id != robot_id) return "Pilot 注册了不同 Robot";
  if (pilot->ability_framework_status != "ready") return "AbilityFramework 状态为 " + pilot->ability_framework_status;
  // Tested apart because the loop below would pass an empty list.
  if (!pilot->abilities.is_array() || pilot->abilities.empty()) return "Pilot 尚未发现 Ability 实例";
  for (const auto& ability : pilot->abilities) {
    if (!Healthy(ability)) return "存在不健康 Ability";
  }
  auto desired = desired_.ListRobotDesiredSkills(robot_id);
  if (!desired) return "读取 desired Robot Skill 失败";
  auto actual = pilots_.ListRobotPilotSkills(pilot_instance_id);
  if (!actual) return "读取 actual Robot Skill 失败";
  // The desired list drives the match: an empty one passes, and a reported skill that is not
  // desired is ignored.
  for (const auto& want : *desired) {
    const std::string label = want.name + "@" + want.version;
    // Points into *actual, which stays unchanged until the return.
    const store::RobotPilotSkill* found = nullptr;
    for (const auto& have : *actual) {
      if (have.name == want.name && have.version == want.version) {
        found = &have;
        break;
      }
    }
    if (found == nullptr) return "Robot Skill 尚未安装: " + label;
    if (found->status != "installed") return "Robot Skill 状态为 " + found->status + ": " + label;
    if (found->enabled != want.enabled) return "Robot Skill 启用状态尚未收敛: " + label;
  }
  return std::nullopt;
}

}  // namespace talveron::bootstrap
