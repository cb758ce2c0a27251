// The API version of the system's manifests: the robot instance document and
// the robot runtime bundle manifest carry it as apiVersion, and the server
// writes it into the instance documents of the robot instances it manages.
#pragma once

#include <string_view>

namespace talveron::robotinstance {

// The API group of the system's manifests ("talveron.io") and the version
// v1alpha1.
inline constexpr std::string_view kManifestAPIVersion = "talveron.io/v1alpha1";

}  // namespace talveron::robotinstance
