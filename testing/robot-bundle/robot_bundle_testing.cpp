/*
 * Locates the fixture bundle through a build-time path and copies it entry by entry.
 */
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robot_bundle {

namespace fs = std::filesystem;

std::string FixtureRoot() { return TALVERON_ROBOT_BUNDLE_DIR; }

void CopyFixture(const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  fs::create_directory(dest);
  // A new top-level entry must be added here to reach the copies.
  for (const char* entry : {"bundle.yaml", "templates", "models", "bin", "sdk", "python", "abilities"}) {
    fs::copy(fs::path(FixtureRoot()) / entry, dest / entry, fs::copy_options::recursive);
  }
}

}  // namespace talveron::robot_bundle
