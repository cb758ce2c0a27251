// An operator's robot deployment file for the fixture bundle's "fake" arm,
// as the launcher's start command reads it.
#pragma once

#include <string>

namespace talveron::robot_bundle {

// robot-deployment.yaml of the arm robot_id (model arm, backend fake, SDK
// arm_sdk with firmware profile fw-1) whose ability framework is at
// framework_endpoint, managed by the instance or not: no pilot id, display
// name or backend profile. The lines under pilot are pilot_lines (two-space
// indented) when given, "allow_ability_debug: false" otherwise.
std::string FakeArmDeployment(const std::string& robot_id, const std::string& framework_endpoint,
                              bool framework_managed, const std::string& pilot_lines = "");

}  // namespace talveron::robot_bundle
