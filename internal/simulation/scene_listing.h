// What the scene catalog and scene asset listings answer: the operations
// beneath the HTTP routes, so that a route only checks the project,
// calls one function and writes the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_catalog.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// Rebuilds a project's published scene catalog entries and installs them
// in the scene catalog.
class ProjectSceneCatalogRefresher {
 public:
  virtual ~ProjectSceneCatalogRefresher() = default;
  // The project's new entries; ErrConflict when they cannot be derived (for
  // example a project without a runtime profile).
  virtual core::Result<std::vector<SceneCatalogEntry>> RefreshProjectPublishedSceneCatalog(
      const std::string& project_id) = 0;
};

// The entries one project sees: the catalog's entries of the profile (all
// profiles when empty) whose source is not a project's, plus that project's
// own ("project:" followed by the untrimmed id). A blank project id sees no
// project entries. No catalog gives none.
std::vector<SceneCatalogEntry> SceneCatalogForProject(const SceneCatalogService* catalog, const std::string& project_id,
                                                      const std::string& runtime_profile_id);

struct SceneCatalogQuery {
  std::string project_id;  // query "project_id"; the caller has checked ownership when not blank
  std::string runtime_profile_id;
  std::string engine;  // compared exactly, letter case included
};

struct SceneCatalogListing {
  std::string catalog_version;  // "" without a catalog
  std::vector<SceneCatalogEntry> scenes;
};
// {"catalog_version": ..., "scenes": [...]}.
core::Json ToJson(const SceneCatalogListing& listing);

// The scene catalog listing: the query values are trimmed; with a project
// its published entries are refreshed first (refresher may be null; a
// refresh error wrapping ErrConflict is ignored, any other is returned).
core::Result<SceneCatalogListing> ListSceneCatalog(const SceneCatalogService* catalog,
                                                   ProjectSceneCatalogRefresher* refresher,
                                                   const SceneCatalogQuery& query);

struct SceneAssetListing {
  std::string schema_version;
  std::string catalog_version;
  std::vector<SceneAssetCatalogEntry> assets;
};
// {"schema_version": ..., "catalog_version": ..., "assets": [...]}.
core::Json ToJson(const SceneAssetListing& listing);

// The visual id a native runtime serves for an entry: the category ("box",
// "pallet" or "target") from the asset metadata or else the default
// properties, otherwise the asset's model trimmed ("" when none).
std::string NativeVisualID(const SceneAssetCatalogEntry& entry);

// Gives every entry tagged "native-mujoco" that has a visual id a visual
// served by this server under the project's visual asset route (version
// "3"); other entries are left as they are.
void ProjectVisualCatalog(std::string_view project_id, std::vector<SceneAssetCatalogEntry>& entries);

// The asset catalog as a project sees it: a deep copy with the project's
// visuals filled in.
core::Result<SceneAssetListing> ProjectSceneAssets(const SceneAssetCatalog& catalog, std::string_view project_id);

}  // namespace talveron::simulation
