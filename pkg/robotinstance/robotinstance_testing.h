// Instance directories, documents and bundles for tests of the robot
// instance packages and their users.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/temp_dir_testing.h"

#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotinstance {

// The test folder and file writing of pkg/core/temp_dir_testing.h.
using core::TempDir;
using core::WriteFile;
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes state as <instance>/run/state.json without changing it.
void WriteStateFile(const std::filesystem::path& instance_directory, const State& state);

// A valid instance document of a "fake" robot arm-1 (bundle /opt/bundles/arm,
// ability framework at http://127.0.0.1:9400), as YAML text and as a record.
std::string InstanceText();
Config InstanceConfig();

// A valid bundle manifest (bundle "arm" 1.0.0, model "arm", backend "fake"
// with profile "fake-v1", one ability "arm" with file abilities/arm.zip), as
// YAML text and as a record.
std::string ManifestText();
Manifest TestManifest();

// Writes a bundle folder at root: its manifest and every file it references.
void WriteBundle(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace talveron::robotinstance
