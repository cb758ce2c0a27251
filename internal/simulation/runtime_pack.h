// Runtime packs: the folder tree from which talveron installs a simulation
// runtime without network access, described by its runtime-pack.yaml. The
// loader validates the description, checks every listed file against its
// SHA-256 digest and checks the smoke test's request. Only talveron uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/unique_fd.h"

namespace talveron::simulation {

// The description's file name at the pack's root.
inline constexpr const char* kRuntimePackManifestName = "runtime-pack.yaml";

// One file of the pack.
struct RuntimePackFile {
  std::string path;    // place in the pack: relative, "/"-separated, clean
  std::string sha256;  // digest of the bytes, 64 lower-case hex digits

  friend bool operator==(const RuntimePackFile&, const RuntimePackFile&) = default;
};

// Outside content that the runtime needs (keys: the content keys of the
// runtime content table).
struct RuntimeContentRequirement {
  bool required = false;
  std::string revision;              // full Git commit the content must be at
  std::string license_confirmation;  // licence to accept with --accept-license

  friend bool operator==(const RuntimeContentRequirement&, const RuntimeContentRequirement&) = default;
};

// runtime-pack.yaml, the YAML keys in declaration order.
struct RuntimePackManifest {
  int64_t schema_version = 0;  // must be 1
  std::string pack_id;
  std::string pack_version;
  RuntimeProfile profile;  // copied into the installation record
  std::string runner;
  std::string python_version;
  std::string endpoint;  // default endpoint of the installation
  std::map<std::string, std::string> hardware_requirements;
  RuntimePackFile requirements_lock;
  std::vector<RuntimePackFile> wheels;
  std::vector<RuntimePackFile> wheelhouse;
  RuntimePackFile scene_catalog;
  std::vector<RuntimePackFile> scene_resources;
  std::vector<RuntimePackFile> licenses;
  std::vector<RuntimePackFile> verification_files;
  std::string smoke_scene_key;
  RuntimePackFile smoke_request;  // JSON body of the smoke test's start request
  std::map<std::string, RuntimeContentRequirement> content_requirements;

  // Checks the description alone, in a fixed order, stopping at the first
  // failure; no file is touched.
  core::Status Validate() const;

  // Every file entry: requirements_lock, scene_catalog, smoke_request, then
  // wheels, wheelhouse, scene_resources, licenses and verification_files,
  // each list in its own order.
  std::vector<RuntimePackFile> Files() const;

  friend bool operator==(const RuntimePackManifest&, const RuntimePackManifest&) = default;
};

// Decodes runtime-pack.yaml strictly (first document only; unknown and
// repeated keys, wrong types, input over 1 MiB, a NUL byte, invalid UTF-8
// and an empty document fail). The error is the detail; callers wrap it.
core::Result<RuntimePackManifest> DecodeRuntimePackYAML(std::string_view data);

// Reads the pack at root: description, validation, every listed file's
// digest, the smoke request. Every call hashes every file again.
core::Result<RuntimePackManifest> LoadRuntimePack(std::string_view root);

// The rule for a path inside a pack: already clean, relative, without ":".
core::Status ValidateRuntimePackRelativePath(std::string_view path);

// Opens a listed file of the pack for reading. No symbolic link is followed
// at any step below root: each folder of the path and the file itself are
// opened without following links, and the opened file must be a regular
// file. Fails "Runtime Pack 缺少 <path>: …" when a step is missing,
// "Runtime Pack 文件 <path> 必须是普通文件" when a step is a link or the file
// is not regular, and with the system's error otherwise.
core::Result<core::UniqueFd> OpenRuntimePackFile(std::string_view root, std::string_view path);

// Checks one listed file: opened as above and its SHA-256 compared with
// sha256 ("Runtime Pack 文件 <path> 摘要不匹配" when they differ).
core::Status VerifyRuntimePackFile(std::string_view root, std::string_view path, std::string_view sha256);

}  // namespace talveron::simulation
