// Strict reading of a runtime installation manifest from YAML.
#pragma once

#include <string_view>

#include "internal/simulation/installation.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// Decodes the first YAML document of data into a new record. Every key must
// be one of the manifest's keys (the map-valued keys take any keys); a key
// given twice, a value of the wrong type, a syntax error, empty input, a NUL
// byte or invalid UTF-8 fail. Later documents are not read. Missing keys
// leave empty values. The error texts are the detail only; callers wrap
// them.
core::Result<RuntimeInstallation> DecodeRuntimeManifestYAML(std::string_view data);

}  // namespace talveron::simulation
