// Writing a runtime installation manifest as YAML.
#pragma once

#include <string>

#include "internal/simulation/installation.h"

namespace talveron::simulation {

// The manifest's YAML text: keys in the record's field order; pack_id,
// pack_version, runner, environment_path, pack_path, scene_catalog_path,
// content_refs and accepted_licenses left out when empty, development when
// false, the profile's environment and unavailable_reason when empty; every
// other key always written. Status, diagnostic and source file are never
// written. Texts that would read back as another type are quoted.
std::string MarshalRuntimeInstallationYAML(const RuntimeInstallation& installation);

}  // namespace talveron::simulation
