// Instance directories, documents and bundles for tests of the robot
// instance packages and their users.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotinstance {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path() / rel as text.
  std::string At(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Writes data to path, creating the missing folders.
void WriteFile(const std::filesystem::path& path, std::string_view data);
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
