/*
 * Builds the deployment YAML by joining strings, so arguments land in the text unescaped.
 */
#include "testing/robot-bundle/deployment_testing.h"

namespace talveron::robot_bundle {

std::string FakeArmDeployment(const std::string& robot_id, const std::string& framework_endpoint,
                              bool framework_managed, const std::string& pilot_lines) {
  std::string text = "api_version: 1\nrobot:\n  id: \"" + robot_id + "\"\n";
  text += "  model: arm\n  backend: fake\n  sdk:\n    package: arm_sdk\n    firmware_profile: fw-1\n";
  text += "ability_framework:\n  endpoint: " + framework_endpoint + "\n";
  text += framework_managed ? "  managed_by_instance: true\n" : "  managed_by_instance: false\n";
  // Given lines are inserted as they are and must bring their own indentation and line ends; an
  // empty string selects the default line.
  text += "pilot:\n" + (pilot_lines.empty() ? std::string("  allow_ability_debug: false\n") : pilot_lines);
  return text;
}

}  // namespace talveron::robot_bundle
