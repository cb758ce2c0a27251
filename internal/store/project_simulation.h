// A project's simulation runtime preference (two columns of its row) and
// the catalog scenes added to it (project_scene_references), each pinned to
// one scene version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;
struct Project;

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

// The JSON form and the row: keys and columns in this order;
// default_variant_id is left out of JSON when empty.
inline constexpr auto kProjectSceneReferenceFields = core::Fields<ProjectSceneReference>(
    "ProjectSceneReference", core::Field("project_scene_id", &ProjectSceneReference::project_scene_id),
    core::Field("project_id", &ProjectSceneReference::project_id),
    core::Field("catalog_scene_id", &ProjectSceneReference::catalog_scene_id),
    core::Field("scene_version", &ProjectSceneReference::scene_version),
    core::Field("default_variant_id", &ProjectSceneReference::default_variant_id).OmitEmpty(),
    core::Field("added_at", &ProjectSceneReference::added_at));

core::Json ToJson(const ProjectSceneReference& ref);

// A project's simulation runtime preference and its scene references.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class ProjectSimulation {
 public:
  explicit ProjectSimulation(Store& store) : store_(store) {}

  // The number of projects, archived ones included, that prefer the
  // installation. One statement: works on a database opened without Migrate.
  core::Result<int64_t> CountProjectsUsingRuntime(const std::string& runtime_installation_id);
  // Sets the owner's project's runtime profile (required) and preferred
  // installation (empty clears it), both trimmed; unchanged values write
  // nothing. ErrNotFound for another owner's project, ErrProjectArchived
  // for an archived one. Takes the project write lock.
  core::Result<Project> SetProjectRuntimePreference(const std::string& owner_id, const std::string& project_id,
                                                    const std::string& runtime_profile_id,
                                                    const std::string& preferred_runtime_installation_id);
  // Records the profile and installation a scene was started with; every
  // call raises the revision. ErrNotFound for a missing or archived project.
  core::Status RememberProjectRuntimePreference(const std::string& project_id, const std::string& runtime_profile_id,
                                                const std::string& runtime_installation_id);
  // Stores the reference (identifier and time filled in when empty); the
  // project is not checked. A second reference to the same scene version
  // fails with the unique constraint.
  core::Result<ProjectSceneReference> AddProjectSceneReference(const ProjectSceneReference& ref);
  // Newest first, ties by identifier.
  core::Result<std::vector<ProjectSceneReference>> ListProjectSceneReferences(const std::string& project_id);
  // ErrNotFound when absent or of another project.
  core::Result<ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                               const std::string& project_scene_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
