// The scene document: the editable description of one layout of a project
// scene (its assets, node tree, regions and physics), stored as one JSON
// object per file. The scene catalog's authoring documents use the same
// form.
//
// JSON: keys in field order; the free maps (metadata, properties, physics,
// extensions, preview camera) are written with their keys sorted; keys are
// matched exactly or, failing that, without regard to case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

struct Transform {
  std::array<double, 3> position{};         // metres, x y z
  std::array<double, 4> quaternion_xyzw{};  // x, y, z, w
  std::array<double, 3> scale{};
};

struct SceneAsset {
  std::string id;
  std::string asset_key;
  std::string kind;     // "robot" or "object"
  core::Json metadata;  // object; omitted when empty
};

struct SceneNode {
  std::string id;
  std::string parent_id;  // omitted when empty
  std::string name;
  std::string kind;
  std::string asset_id;  // omitted when empty
  Transform transform;
  core::Json properties;  // object; omitted when empty
  core::Json extensions;  // object; omitted when empty
};

struct ProjectLayoutAuthoring {
  std::string mode;
  std::string project_scene_id;
  std::string catalog_scene_id;
  std::string scene_version;
  std::string source_variant_id;  // omitted when empty
  std::string initialization;
  std::string runtime_profile_id;
  std::string template_ref;
  std::string source_asset_catalog_version;  // omitted when empty
  std::string asset_catalog_version;
  std::vector<std::string> allowed_asset_tags;  // omitted when empty
  std::vector<std::string> locked_nodes;        // omitted when empty
};

struct LayoutPreviewArtifact {
  std::string layout_id;
  int64_t revision = 0;
  std::string runtime_profile;
  std::string generator;
  std::string path;
  std::string media_type;
};

struct SceneDocument {
  std::string id;
  std::string project_id;
  std::string scene_id;
  std::string layout_id;
  std::string layout_name;
  std::string name;
  std::string description;                                // omitted when empty
  std::string category;                                   // omitted when empty
  std::optional<std::vector<std::string>> tags;           // omitted when empty
  std::string preview;                                    // omitted when empty
  std::optional<LayoutPreviewArtifact> preview_artifact;  // omitted when absent
  std::string scene_kind;
  int64_t revision = 0;
  std::string status;  // "draft" or "published"
  int64_t version = 0;
  std::vector<SceneAsset> assets;
  std::vector<SceneNode> nodes;
  std::vector<SceneNode> regions;
  core::Json physics;                               // object
  core::Json extensions;                            // object; omitted when empty
  std::optional<ProjectLayoutAuthoring> authoring;  // omitted when absent
  core::Time created_at;
  core::Time updated_at;
};

core::Json ToJson(const Transform& rec);
core::Json ToJson(const SceneAsset& rec);
core::Json ToJson(const SceneNode& rec);
core::Json ToJson(const ProjectLayoutAuthoring& rec);
core::Json ToJson(const LayoutPreviewArtifact& rec);
core::Json ToJson(const SceneDocument& rec);
// Readers that ignore keys the record does not have (the stored files).
core::Status FromJson(const core::Json& value, Transform& out);
core::Status FromJson(const core::Json& value, SceneAsset& out);
core::Status FromJson(const core::Json& value, SceneNode& out);
core::Status FromJson(const core::Json& value, ProjectLayoutAuthoring& out);
core::Status FromJson(const core::Json& value, LayoutPreviewArtifact& out);
core::Status FromJson(const core::Json& value, SceneDocument& out);

// Reads a scene document from an API body: a key that the format does not
// list, at any depth (the free maps excepted), is an error.
core::Status FromJsonStrict(const core::Json& value, SceneDocument& out);
core::Status FromJsonStrict(const core::Json& value, SceneNode& out);
core::Status FromJsonStrict(const core::Json& value, SceneAsset& out);
core::Status FromJsonStrict(const core::Json& value, Transform& out);

// Decodes the first JSON value of text as a scene document; what follows it
// is not read. With strict set, a key that the format does not list, at any
// depth (the free maps excepted), is an error.
core::Result<SceneDocument> DecodeSceneDocument(std::string_view text, bool strict);

// The document as indented JSON text with a trailing line feed.
std::string EncodeSceneDocument(const SceneDocument& document);

// Fills the identity defaults in place: an empty (after trimming) scene_id
// becomes "scene-" and the id without its "scene-doc-" prefix, layout_id
// "layout-default", layout_name "Default"; an absent tags list an empty one.
void NormalizeSceneIdentity(SceneDocument& document);

// An independent copy with the identity defaults filled.
SceneDocument CloneSceneDocument(const SceneDocument& source);

// A JSON value with the keys of every object in it sorted in byte order.
core::Json SortedJsonKeys(const core::Json& value);

}  // namespace talveron::simulation
