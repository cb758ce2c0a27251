// The few keys of a bundle manifest (bundle.yaml) that choosing a bundle
// needs; the rest of the manifest belongs to the robot instance launcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/robotruntime/bundle.h"
#include "pkg/core/error.h"

namespace talveron::robotruntime {

// The bundles a manifest declares, one per backend profile in list order
// (none when the list is absent or empty), all with path folder. path names
// the manifest in messages. Fails with "解析 <path>: …" when the text is not
// YAML or a key read here holds another kind of value (a list for a name),
// and with "<path> 不是有效 RobotRuntimeBundle" when the kind is not
// "RobotRuntimeBundle" or the name, version or robot model is blank.
core::Result<std::vector<Bundle>> ParseBundleManifest(std::string_view text, const std::string& path,
                                                      const std::string& folder);

}  // namespace talveron::robotruntime
