// Loading the scene catalog from catalog files: a folder tree of YAML files
// (the operator's catalog folder) or the built-in folder carried inside the
// program.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_catalog.h"
#include "pkg/core/error.h"

namespace talveron::config {
class FileTree;
}  // namespace talveron::config

namespace talveron::simulation {

using config::FileTree;

// One catalog file.
struct SceneCatalogFile {
  int64_t schema_version = 0;
  std::string catalog_version;
  std::vector<SceneCatalogEntry> entries;
};

// Decodes the first YAML document of data strictly: a key that the format
// does not list fails at any depth (the values of parameters and
// preview_camera are free), as do repeated keys, values of the wrong type,
// empty input and invalid UTF-8.
core::Result<SceneCatalogFile> DecodeSceneCatalogYAML(std::string_view data);

// Every catalog file (extension exactly ".yaml" or ".yml") of a folder tree,
// depth first and in name order; a path naming one file loads that file. A
// tree without entries gives an empty catalog of version "empty".
core::Result<std::unique_ptr<SceneCatalogService>> LoadSceneCatalog(const std::filesystem::path& path);

// The catalog files directly in one folder of a read-only tree; a folder
// without entries fails.
core::Result<std::unique_ptr<SceneCatalogService>> LoadSceneCatalogFS(const FileTree& tree, std::string_view dir);

// The catalog of the configured folder: when the folder does not exist and
// its cleaned path is "configs/scenes.d", the built-in catalog (folder
// "scenes.d" of the built-in templates); otherwise LoadSceneCatalog.
core::Result<std::unique_ptr<SceneCatalogService>> ConfiguredSceneCatalog(const std::string& catalog_dir);

// Reads the file a relative authoring reference names.
using SceneReferenceReader = std::function<core::Result<std::string>(const std::string& ref)>;

// Builds a catalog before anyone else can see it: merges files in order.
class SceneCatalogBuilder {
 public:
  SceneCatalogBuilder();
  // Merges one file's bytes (path is for messages); the first problem is
  // returned and the whole load must then be abandoned.
  core::Status MergeFile(std::string_view data, const std::string& path, const SceneReferenceReader& read);
  bool empty() const;
  // The catalog, its scene ids sorted; "empty" as version when it has none.
  std::unique_ptr<SceneCatalogService> Finish();

 private:
  core::Status LoadAuthoringDocuments(const SceneReferenceReader& read, const SceneCatalogEntry& entry);

  std::unique_ptr<SceneCatalogService> service_;
};

}  // namespace talveron::simulation
