// Loading and validating runtime installation manifests: single files, a
// runtimes folder and the built-in set, with the runner and content tables
// of installed runtime packs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/paths.h"

namespace talveron::config {
class FileTree;
}  // namespace talveron::config

namespace talveron::simulation {

using config::FileTree;
class RuntimeInstallationCatalog;

// Reads one manifest: the path must be a regular file (not followed when it
// is a link); the bytes are parsed with the path as source file.
core::Result<RuntimeInstallation> LoadRuntimeInstallationFile(const std::filesystem::path& path);

// Decodes the first YAML document strictly, sets source_file and validates.
core::Result<RuntimeInstallation> ParseRuntimeInstallation(std::string_view data, std::string source_file);

// Every manifest of a folder (files ending ".yaml" or ".yml", exactly), ids
// sorted. The first invalid file or a repeated id ends the load.
core::Result<std::unique_ptr<RuntimeInstallationCatalog>> LoadRuntimeInstallations(const std::filesystem::path& dir);

// The same over a read-only tree (the built-in set): no regular-file test,
// empty source files, and a folder without manifests fails.
core::Result<std::unique_ptr<RuntimeInstallationCatalog>> LoadRuntimeInstallationsFS(const FileTree& tree,
                                                                                     std::string_view dir);

// Normalises the record and derives its status and diagnostic; an error
// makes the manifest invalid.
core::Status ValidateRuntimeInstallation(RuntimeInstallation& installation);

// "${NAME}" becomes the trimmed value of the environment variable NAME
// ("" when unset); any other text is returned unchanged.
std::string ResolveEnvReference(std::string_view text);

// "<environment_path>/bin/<executable>" of a pack runner.
core::Result<std::string> RuntimeRunnerExecutable(std::string_view environment_path, std::string_view runner);

// The environment variable that carries a content reference.
core::Result<std::string> RuntimeContentEnvironmentName(std::string_view content_key);

// "NAME=value" entries of the content references plus MUJOCO_GL=glfw,
// sorted by byte order.
core::Result<std::vector<std::string>> RuntimeContentEnvironment(
    const std::map<std::string, std::string>& content_refs);

using core::CleanPath;

// True for an absolute path ("/" first) that equals its cleaned form.
bool IsCanonicalAbsolutePath(std::string_view path);

}  // namespace talveron::simulation
