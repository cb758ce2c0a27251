// The scene documents of projects: their creation (blank, or as a layout of
// a catalog scene), reading, listing, editing, validation and forks, and the
// layouts of a scene (documents that share a scene_id). Documents live as
// "scene-documents/<id>.json" in the project's simulation folder and are
// read afresh on every call; every save also writes the layout preview of
// the saved revision.
//
// A change names the revision it was made against. The revision check and
// the save of one document are one step under that document's lock, and
// the layout name checks (unique within the scene without regard to case,
// at least one layout per scene) are one step with their save under the
// scene's lock, so two writers never both succeed against one revision and
// never both pass a name check. The scene's lock is always taken before a
// document's. The locks are held across the file reads and writes they
// guard, and nothing else is called under them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_document.h"
#include "internal/simulation/scene_validation.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/keyed_mutex.h"

namespace talveron::simulation {

class FileStore;
class SimulationFolder;
struct SceneOperation;

inline constexpr const char* kSceneDocumentsFolder = "scene-documents";
inline constexpr const char* kSceneDocumentIDPrefix = "scene-doc-";

// What a project layout is made from: the catalog scene, its version and
// the authoring document to copy (the chosen variant's for "copy_variant",
// the version's template for "empty_layout").
struct ProjectLayoutRequest {
  std::string project_id;
  std::string project_scene_id;
  std::string name;
  std::string initialization;  // "copy_variant" or "empty_layout"
  std::string source_variant_id;
  SceneCatalogEntry entry;
  SceneCatalogVersion version;
  SceneDocument source;
};

class SceneAuthoringService {
 public:
  // Validates the asset catalog and keeps a copy of it. store (required)
  // and clock must outlive the service. Failures: "SceneAuthoringService
  // store 不能为空", "初始化 SceneAuthoringService 的 asset catalog 失败: …".
  static core::Result<std::unique_ptr<SceneAuthoringService>> New(const FileStore* store,
                                                                  const SceneAssetCatalog& catalog,
                                                                  const core::Clock& clock);
  SceneAuthoringService(const SceneAuthoringService&) = delete;
  SceneAuthoringService& operator=(const SceneAuthoringService&) = delete;

  // Copies of the asset catalog and of its entries.
  core::Result<SceneAssetCatalog> Catalog() const;
  core::Result<std::vector<SceneAssetCatalogEntry>> AssetCatalog() const;

  // Request values that cannot be used (an empty name, an unknown
  // initialization, an empty operation list, an operation that fails on the
  // document) are refused with ErrInvalidArgument.

  // A new blank draft named the trimmed name, with a scene and layout of
  // its own ("Default"), empty content and the default physics.
  core::Result<SceneDocument> Create(const std::string& project_id, const std::string& name);
  // A new draft layout of a project scene, copied from a catalog authoring
  // document, with its authoring block.
  core::Result<SceneDocument> CreateProjectLayout(const ProjectLayoutRequest& request);
  // The project's document; ErrNotFound for an id that is not
  // "scene-doc-…" or holds "/", "\" or NUL, a missing file, or a file of
  // another project or id.
  core::Result<SceneDocument> Get(const std::string& project_id, const std::string& document_id) const;
  // Every readable document of the project, newest updated_at first.
  core::Result<std::vector<SceneDocument>> List(const std::string& project_id) const;
  // Replaces the content of a draft made against expected_revision; the
  // identity, authoring block and version stay.
  core::Result<SceneDocument> Update(const std::string& project_id, const std::string& document_id,
                                     int64_t expected_revision, const SceneDocument& next);
  // Applies a batch of operations to a working copy of a draft made against
  // expected_revision, validates the result and stores it as one change
  // (revision + 1). Nothing is stored when any step fails.
  core::Result<SceneDocument> ApplyOperations(const std::string& project_id, const std::string& document_id,
                                              int64_t expected_revision, const std::vector<SceneOperation>& operations);
  // The document's issues: its structure, asset kinds, published assets,
  // physics and scene graph with the node properties.
  ValidationResult Validate(const SceneDocument& document) const;
  // Validate, then the build rule: every robot and object node (nodes, then
  // regions) must use a published asset (a non-empty asset_id).
  ValidationResult ValidateForBuild(const SceneDocument& document) const;
  // Publishes the document's current revision (made against
  // expected_revision) from a stored runtime bundle of that revision with
  // the next scene version: status "published", version that scene
  // version, revision + 1. ErrConflict "发布前必须完成 RuntimeBundle 构建"
  // without such a bundle.
  core::Result<SceneDocument> Publish(const std::string& project_id, const std::string& document_id,
                                      int64_t expected_revision);
  // A new draft of a published document's layout.
  core::Result<SceneDocument> ForkPublished(const std::string& project_id, const std::string& document_id,
                                            const std::string& name);

  // The documents of one scene by layout name, then version (highest
  // first), then updated_at (newest first); ErrNotFound when there are none.
  core::Result<std::vector<SceneDocument>> ListLayouts(const std::string& project_id,
                                                       const std::string& scene_id) const;
  // A new draft layout copied from the source document, under a name no
  // other layout of the scene has (compared with simple case folding).
  core::Result<SceneDocument> CreateLayout(const std::string& project_id, const std::string& source_document_id,
                                           const std::string& name);
  core::Result<SceneDocument> RenameLayout(const std::string& project_id, const std::string& document_id,
                                           int64_t expected_revision, const std::string& name);
  // Removes a draft's file unless it holds the scene's last layout.
  core::Status DeleteLayout(const std::string& project_id, const std::string& document_id);

  // Fills the identity defaults, writes the preview of the current revision
  // (and sets preview and preview_artifact) and then the document file. A
  // failed preview leaves the file as it was.
  core::Status Save(SceneDocument& document) const;

 private:
  SceneAuthoringService(const FileStore* store, SceneAssetCatalog catalog, const core::Clock& clock)
      : store_(store), catalog_(std::move(catalog)), clock_(clock) {}

  // The documents folder of the project, created when missing.
  core::Result<SimulationFolder> DocumentsRoot(const std::string& project_id) const;
  // The checks and the save of Update, for a caller that holds the
  // document's lock and has just read current. validated: next already
  // passed Validate with the content it will be stored with.
  core::Result<SceneDocument> StoreChange(const SceneDocument& current, int64_t expected_revision, SceneDocument next,
                                          bool validated);
  // Get without taking a lock (the callers hold what they need).
  core::Result<SceneDocument> Read(const std::string& project_id, const std::string& document_id) const;
  // The layouts of the scene holding a name equal to name under case
  // folding, other than those of except_layout_id.
  core::Status CheckLayoutName(const std::string& project_id, const std::string& scene_id, const std::string& name,
                               const std::string& except_layout_id) const;
  core::KeyedMutex::Guard LockDocument(const std::string& project_id, const std::string& document_id);
  core::KeyedMutex::Guard LockScene(const std::string& project_id, const std::string& scene_id);
  core::Time Now() const;

  const FileStore* store_;
  const SceneAssetCatalog catalog_;
  const core::Clock& clock_;
  core::KeyedMutex document_locks_;
  core::KeyedMutex scene_locks_;
};

}  // namespace talveron::simulation
