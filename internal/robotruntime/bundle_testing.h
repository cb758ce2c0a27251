// bundle.yaml texts for tests of the bundle catalog and its users.
#pragma once

#include <string>

namespace talveron::robotruntime {

// A RobotRuntimeBundle manifest of nine lines; profiles is the text after
// "backendProfiles:" (block entries begin with "\n      - "), so a profile
// list that is not a list stands on line 9.
std::string BundleManifest(const std::string& name, const std::string& version, const std::string& model,
                           const std::string& profiles);
// The key path of the profile list in BundleManifest's text, as messages
// about it name it.
std::string ProfilesKeyPath();

}  // namespace talveron::robotruntime
