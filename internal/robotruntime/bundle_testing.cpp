/*
 * Builds manifest text by concatenation along with the key path that messages show for its profile
 * list; kBody feeds both, so the text and the expected messages name the same section.
 */
#include "internal/robotruntime/bundle_testing.h"

#include <string>

#include "pkg/robotinstance/api_version.h"

namespace talveron::robotruntime {
namespace {
// The section holding the robot and its backend profiles.
constexpr const char* kBody = "spec";
}  // namespace

std::string BundleManifest(const std::string& name, const std::string& version, const std::string& model,
                           const std::string& profiles) {
  // Nothing is quoted or escaped, so callers can pass YAML syntax such as "~" or "[a, b]".
  return "apiVersion: " + std::string(robotinstance::kManifestAPIVersion) +
         "\nkind: RobotRuntimeBundle\nmetadata:\n  name: " + name + "\n  version: " + version + "\n" + kBody +
         ":\n  robot:\n    model: " + model + "\n    backendProfiles:" + profiles + "\n";
}

std::string ProfilesKeyPath() { return std::string(kBody) + ".robot.backendProfiles"; }

}  // namespace talveron::robotruntime
