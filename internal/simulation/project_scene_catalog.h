// A project's published scene layouts as scene catalog entries of the
// source "project:<project id>", so that they start like any catalog
// scene. Nothing is stored: every refresh derives the entries afresh from
// the project's scene documents and runtime bundles and replaces the
// project's entries in the scene catalog.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/installation.h"
#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_document.h"
#include "internal/simulation/scene_listing.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class FileStore;
class ProjectRuntimePreferences;
class SceneAuthoringService;

// The key of a bundle by the document and revision it was built from:
// "<document id>:<revision>". A published document's bundle is the one of
// its revision minus one (publishing raises the revision after the build).
std::string DocumentRevisionKey(std::string_view document_id, int64_t revision);

// The capability words of a project scene version: "scene_details" and
// "layouts", plus "scene_editor" (editable_scene), "viewer", "reset"
// (scene_reset) and "step" (scene_step) as the profile has them; sorted.
std::vector<std::string> ProjectSceneCapabilities(const RuntimeCapability& capabilities);

// One variant per published layout (layout id to its latest published
// document), sorted by name; ErrConflict "已发布 Layout <name> 缺少
// RuntimeBundle" when a document's bundle is missing.
core::Result<std::vector<SceneCatalogVariant>> PublishedLayoutVariants(
    const std::map<std::string, SceneDocument>& layouts, const std::map<std::string, RuntimeBundle>& bundles);

// The project's entries (source not yet set), one per scene id of its
// published documents, sorted by name. Each publication of a scene is a
// version (newest first) offering the scene's layouts as they stood when it
// was published. A publication whose bundle is missing or was built for
// another profile than profile is ErrConflict.
core::Result<std::vector<SceneCatalogEntry>> ProjectPublishedSceneEntries(const RuntimeProfile& profile,
                                                                          const std::vector<SceneDocument>& documents,
                                                                          const std::vector<RuntimeBundle>& bundles);

struct ProjectSceneCatalogDeps {
  SceneCatalogService* catalog = nullptr;            // null: a refresh changes nothing
  const SceneAuthoringService* authoring = nullptr;  // null: a refresh changes nothing
  ProjectRuntimePreferences* preferences = nullptr;  // required with both above: the project's profile
  const FileStore* bundles = nullptr;                // required with both above: the project's bundles
};

class ProjectSceneCatalog final : public ProjectSceneCatalogRefresher {
 public:
  // Everything named must outlive this object.
  explicit ProjectSceneCatalog(ProjectSceneCatalogDeps deps) : deps_(deps) {}

  // Rebuilds the project's entries and installs them under its source;
  // returns them with the source set. Without a catalog or an authoring
  // service: none, and nothing changes. Any failure (a project without a
  // runtime profile is ErrConflict) leaves the project's earlier entries.
  core::Result<std::vector<SceneCatalogEntry>> RefreshProjectPublishedSceneCatalog(
      const std::string& project_id) override;

 private:
  ProjectSceneCatalogDeps deps_;
};

}  // namespace talveron::simulation
