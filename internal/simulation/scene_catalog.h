// The scene catalog: the simulation scenes users can start in their
// projects, loaded from catalog files at start-up, plus the published
// layouts of projects installed at run time under the source
// "project:<project id>". Editable versions carry authoring documents (a
// template and one per variant) from which projects derive layouts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

struct EvaluationDescriptor {
  std::string provider;
  std::string evaluation_kind;
  std::optional<std::vector<std::string>> metrics;
  bool supports_comparison = false;
  std::vector<std::string> available_variants;  // omitted when empty
};

struct SceneAuthoringDescriptor {
  std::string mode;  // "layout_only"; "none" or empty: read-only
  std::string template_ref;
  std::string asset_catalog_version;
  std::vector<std::string> allowed_asset_tags;
  std::vector<std::string> locked_nodes;
  core::Json preview_camera;  // object; omitted when empty
};

struct SceneCatalogVariant {
  std::string variant_id;
  std::string name;
  std::string kind;
  std::string description;
  std::string preview;
  std::string authoring_ref;
  core::Json parameters;  // object
  std::string runtime_scene_key;
  std::string runtime_bundle_id;
  std::string runtime_layout;
};

struct SceneCatalogVersion {
  std::string version;
  std::string runtime_scene_key;
  bool published = false;
  std::optional<std::vector<std::string>> robot_models;
  std::vector<SceneCatalogVariant> variants;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<EvaluationDescriptor> evaluation;  // omitted when absent
  SceneAuthoringDescriptor authoring;
};

struct SceneCatalogEntry {
  std::string scene_id;
  std::string name;
  std::string description;  // omitted when empty
  std::optional<std::vector<std::string>> tags;
  std::string engine;
  std::string loader;
  std::string source;
  std::string compatible_runtime_profile;
  std::string preview;  // omitted when empty
  std::vector<SceneCatalogVersion> versions;
};

core::Json ToJson(const EvaluationDescriptor& rec);
core::Json ToJson(const SceneAuthoringDescriptor& rec);
core::Json ToJson(const SceneCatalogVariant& rec);
core::Json ToJson(const SceneCatalogVersion& rec);
core::Json ToJson(const SceneCatalogEntry& rec);
core::Status FromJson(const core::Json& value, EvaluationDescriptor& out);
core::Status FromJson(const core::Json& value, SceneAuthoringDescriptor& out);
core::Status FromJson(const core::Json& value, SceneCatalogVariant& out);
core::Status FromJson(const core::Json& value, SceneCatalogVersion& out);
core::Status FromJson(const core::Json& value, SceneCatalogEntry& out);

// The first problem of an entry (required fields, versions, authoring
// blocks, variants, evaluation), or none.
core::Status ValidateSceneCatalogEntry(const SceneCatalogEntry& entry);

// A reference to an authoring document, cleaned and written with "/", or
// the error "必须是场景目录内的规范相对路径" when it leaves the catalog folder.
core::Result<std::string> ValidateAuthoringRef(std::string_view ref);

class SceneCatalogService {
 public:
  SceneCatalogService() = default;
  SceneCatalogService(const SceneCatalogService&) = delete;
  SceneCatalogService& operator=(const SceneCatalogService&) = delete;

  // Copies of the entries in scene id order; with a profile only those whose
  // compatible_runtime_profile equals it.
  std::vector<SceneCatalogEntry> List(const std::string& runtime_profile_id) const EXCLUDES(mu_);
  // A copy of one entry, or ErrNotFound.
  core::Result<SceneCatalogEntry> Get(const std::string& scene_id) const EXCLUDES(mu_);
  // The entry and its version (compared exactly), or ErrNotFound.
  core::Result<std::pair<SceneCatalogEntry, SceneCatalogVersion>> Version(const std::string& scene_id,
                                                                          const std::string& version) const
      EXCLUDES(mu_);
  std::string CatalogVersion() const EXCLUDES(mu_);
  // A copy of an authoring document with its identity defaults filled; the
  // empty variant id names the version's template. ErrNotFound when none.
  core::Result<SceneDocument> AuthoringDocument(const std::string& scene_id, const std::string& version,
                                                const std::string& variant_id) const EXCLUDES(mu_);
  // Replaces every entry of a "project:<id>" source with entries (their
  // source is set in the caller's list). Nothing changes on failure; a
  // scene id held by another source is ErrConflict.
  core::Status ReplaceSourceEntries(const std::string& source, std::vector<SceneCatalogEntry>& entries) EXCLUDES(mu_);

 private:
  friend class SceneCatalogBuilder;

  mutable core::SharedMutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::map<std::string, SceneCatalogEntry> items_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::map<std::string, SceneDocument> authoring_documents_ GUARDED_BY(mu_);
};

// The key of an authoring document: scene id, version and variant id
// joined by NUL bytes (the template under the empty variant id).
std::string AuthoringDocumentKey(std::string_view scene_id, std::string_view version, std::string_view variant_id);

}  // namespace talveron::simulation
