// The scene asset catalog: the robot models and objects that scene
// documents may place, with the asset record documents must repeat, tags
// that decide which scenes may use an asset, a placeholder preview, an
// optional browser visual and the asset's provenance. Read from one JSON
// file (strict keys) or the built-in catalog; fixed while the server runs.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::simulation {

struct SceneAssetPreview {
  std::string shape;  // "box", "sphere", "capsule" or "cylinder"
  std::array<double, 3> size{};
  std::string color;  // #RRGGBB or #RRGGBBAA
  bool placeholder = false;
};

struct VisualAssetContent {
  std::string content_url;
  std::string format;  // "glb"
};

struct VisualAssetDescriptor {
  std::string visual_id;
  std::string version;
  std::optional<VisualAssetContent> editor_visual;  // omitted when absent
  std::optional<VisualAssetContent> map_visual;     // omitted when absent
  SceneAssetPreview fallback_geometry;
  std::array<double, 3> local_bounds{};
  std::string placement_anchor;                         // "bottom_center" or "origin"
  std::map<std::string, std::string> runtime_bindings;  // omitted when empty
};

struct SceneAssetCatalogEntry {
  std::string catalog_id;
  std::string label;
  std::string node_kind;          // "robot" or "object"
  std::vector<std::string> tags;  // omitted when empty
  SceneAsset asset;
  SceneAssetPreview preview;
  std::optional<VisualAssetDescriptor> visual;  // omitted when absent
  core::Json default_properties;                // object, null when absent
  std::string source;
  std::string license;
  std::string distribution_status;  // "redistributable", "internal-only" or "pending"
};

struct SceneAssetCatalog {
  std::string schema_version;
  std::string catalog_version;
  std::vector<SceneAssetCatalogEntry> entries;
};

// Reading refuses keys that the records do not list (metadata,
// default_properties and runtime_bindings take any keys).
core::Json ToJson(const SceneAssetPreview& rec);
core::Json ToJson(const VisualAssetContent& rec);
core::Json ToJson(const VisualAssetDescriptor& rec);
core::Json ToJson(const SceneAssetCatalogEntry& rec);
core::Json ToJson(const SceneAssetCatalog& rec);
core::Status FromJson(const core::Json& value, SceneAssetPreview& out);
core::Status FromJson(const core::Json& value, VisualAssetContent& out);
core::Status FromJson(const core::Json& value, VisualAssetDescriptor& out);
core::Status FromJson(const core::Json& value, SceneAssetCatalogEntry& out);
core::Status FromJson(const core::Json& value, SceneAssetCatalog& out);

// The largest asset catalog file accepted.
inline constexpr size_t kMaxSceneAssetCatalogBytes = 4194304;

// The built-in catalog: version "0.4.0-dev.0", four entries.
SceneAssetCatalog DefaultSceneAssetCatalog();

// Reads, decodes (one JSON object) and validates a catalog file.
core::Result<SceneAssetCatalog> LoadSceneAssetCatalog(std::string_view path);

// The catalog of the file that TALVERON_SIMULATION_ASSET_CATALOG names
// (trimmed), or the built-in one when the variable is unset or blank.
core::Result<SceneAssetCatalog> ConfiguredSceneAssetCatalog();

// Every problem of the catalog joined by "; ", or none.
core::Status ValidateSceneAssetCatalog(const SceneAssetCatalog& catalog);

// An independent copy made through the JSON form.
core::Result<SceneAssetCatalog> CloneSceneAssetCatalog(const SceneAssetCatalog& catalog);

// The problem of an asset key ("不能为空" or "必须是使用正斜杠的规范相对路径").
core::Status ValidateAssetCatalogKey(std::string_view key);
// The problems of a preview, each prefixed with field.
std::vector<std::string> ValidateCatalogPreview(std::string_view field, const SceneAssetPreview& preview);
// The problems of a visual descriptor (none when absent), each prefixed
// with field.
std::vector<std::string> ValidateCatalogVisual(std::string_view field,
                                               const std::optional<VisualAssetDescriptor>& visual);
// A visual id or version as it travels in a request path: 1 to 128 ASCII
// letters, digits, "-", "_" or ".", and neither "." nor "..".
bool ValidVisualToken(std::string_view text);

// The patterns of the package; each must match the whole text.
bool MatchesAssetCatalogVersion(std::string_view text);
bool MatchesAssetCatalogID(std::string_view text);
bool MatchesPreviewColor(std::string_view text);

}  // namespace talveron::simulation
