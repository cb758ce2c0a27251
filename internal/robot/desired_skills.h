// The skills a robot should have, and the step that brings one reported
// skill in line with its desire.
//
// The robot service keeps each robot's desired skills in the store (one
// version per skill name, enabled or not) and compares them with the skills
// its pilot reports, one pass at a time: a pass sends the pilot the skill
// commands it needs ("skill.install" with a package download, "skill.enable",
// "skill.disable") and the pilot's answers start the next pass, so the robot
// converges step by step. A pass never uninstalls; only removing a desire
// does.
#pragma once

#include <string_view>

#include "internal/store/enrollments.h"
#include "internal/store/robots.h"

namespace talveron::robot {

// Why a desire cannot be stored.
inline constexpr std::string_view kDesiredSkillFieldsRequired = "robot_id、name 和 version 必填";

// The statuses of a reported skill that a pass acts on, compared exactly.
inline constexpr std::string_view kPilotSkillInstalled = "installed";
inline constexpr std::string_view kPilotSkillUninstalled = "uninstalled";

// What a pass does for one desired skill.
enum class DesiredSkillStep {
  kNothing,     // in line, or in a status the pass leaves alone ("failed" …)
  kInstall,     // not reported, or reported "uninstalled"
  kSetEnabled,  // installed with the other enabled flag
};

// The step for desired, given the pilot's report of the same name and
// version (null when it reports none).
DesiredSkillStep NextDesiredSkillStep(const store::RobotDesiredSkill& desired, const store::RobotPilotSkill* reported);

}  // namespace talveron::robot
