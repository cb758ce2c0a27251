// A project's simulation runtime preference (two columns of its row) and
// the catalog scenes added to it (project_scene_references), each pinned to
// one scene version.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/db.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// Scene reference identifiers are this prefix + a new UUID unless the
// caller gives one.
inline constexpr std::string_view kProjectSceneIDPrefix = "project-scene-";

// One row of project_scene_references. References are never changed or
// deleted; a project has at most one per catalog scene and version.
struct ProjectSceneReference {
  std::string project_scene_id;
  std::string project_id;
  std::string catalog_scene_id;
  std::string scene_version;
  std::string default_variant_id;  // may be empty
  core::Time added_at;
};

// {"project_scene_id", "project_id", "catalog_scene_id", "scene_version",
// "default_variant_id"?, "added_at"} (? = left out when empty).
core::Json ToJson(const ProjectSceneReference& ref);

// The six columns of a reference in the order ScanProjectSceneReference
// reads them.
inline constexpr std::string_view kProjectSceneReferenceColumns =
    "project_scene_id, project_id, catalog_scene_id, scene_version, default_variant_id, added_at";
ProjectSceneReference ScanProjectSceneReference(const Row& row);

}  // namespace talveron::store
