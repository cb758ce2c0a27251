// Runtime packs for the tests of runtime install: a valid pack folder for
// the native MuJoCo runner, its zstd archive made by tar, and archives of
// any entries (links, repeats, unsafe names) made by
// testing/runtime-pack/pack_archive.py.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::cli::testing {

struct TestPackOptions {
  std::string pack_id = "mujoco-native";
  std::string pack_version = "1.2.3";
  std::string profile_id = "native-mujoco";
  std::string runner = "native-mujoco";
  std::string endpoint = "http://127.0.0.1:18090";
  std::string scene_id = "pack-tabletop";
  // The lines below "content_requirements:" (two-space indented keys).
  std::string content_requirements = "  mujoco_assets:\n    required: true\n";
  // Further scene resources: pack-relative path and bytes.
  std::vector<std::pair<std::string, std::string>> extra_resources;
};

// The scene catalog file of the pack: one scene for the profile.
std::string TestCatalogYAML(const std::string& scene_id, const std::string& profile_id);

// Writes a valid pack under root (requirements.lock, wheels/, wheelhouse/,
// scenes/catalog.yaml with scenes/models/box.xml, licenses/LICENSE,
// checks/SHA256SUMS, smoke/request.json and runtime-pack.yaml); returns
// the YAML.
std::string WriteTestRuntimePack(const std::filesystem::path& root, const TestPackOptions& options = {});

// The archive of the pack folder dir, made by `tar --zstd` with the
// folder's top-level names (so that every entry name is clean).
core::Status ZstdPackArchive(const std::filesystem::path& dir, const std::filesystem::path& out);

// An archive written by pack_archive.py from layout (its JSON text).
core::Status WritePackArchive(const std::string& layout, const std::filesystem::path& out);
// Several archives (layout, out), written by one run of pack_archive.py.
core::Status WritePackArchives(const std::vector<std::pair<std::string, std::filesystem::path>>& archives);

// The file's SHA-256, 64 lower-case hexadecimal digits ("" when unreadable).
std::string FileSha256(const std::filesystem::path& path);

}  // namespace talveron::cli::testing
