// What users see and set of a project's runtime preference: the profile it
// uses, the installations it may choose from, and the check a new
// preference passes before the project record stores it.
#pragma once

#include <string>
#include <vector>

#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// The first profile of the registry (observed where known) with the id;
// ErrNotFound "Runtime Profile <id> 不存在" otherwise. Only installations
// enabled at start-up have one.
core::Result<RuntimeProfile> LookupRuntimeProfile(const RuntimeRegistry& registry, const std::string& profile_id);

// A project's preference with the installations it may use.
struct ProjectRuntimePreferenceView {
  std::string runtime_profile_id;
  std::string preferred_runtime_installation_id;
  std::vector<RuntimeInstallationView> compatible_runtime_installations;
};
// {"runtime_profile_id", "preferred_runtime_installation_id",
// "compatible_runtime_installations"} (null when there are none).
core::Json ToJson(const ProjectRuntimePreferenceView& view);

class ProjectRuntimePreferences {
 public:
  // All must outlive this object; catalog may be null (no installations).
  ProjectRuntimePreferences(RuntimeInstallationCatalog* catalog, const RuntimeRegistry* registry,
                            ProjectRuntimeSelection* selection)
      : catalog_(catalog), registry_(registry), selection_(selection) {}

  // The profile the project uses: ErrConflict "Project 尚未选择 Runtime
  // Profile" without one; the registry's lookup otherwise.
  core::Result<RuntimeProfile> ProjectRuntimeProfile(const std::string& project_id);

  // The preference (a missing profile derived and remembered once) and,
  // when there is a profile, its available installations in catalog order.
  core::Result<ProjectRuntimePreferenceView> ProjectRuntimePreference(const std::string& project_id);

  // A preference fit to be stored: a profile the registry knows ("runtime_
  // profile_id 不能为空" when empty), and either no installation or an
  // available one of that profile (ErrConflict "Runtime Installation <id>
  // 不属于 Profile <profile>" for another profile's). Ids are trimmed.
  core::Status ValidateRuntimePreference(const std::string& profile_id, const std::string& installation_id) const;

 private:
  RuntimeInstallationCatalog* catalog_;
  const RuntimeRegistry* registry_;
  ProjectRuntimeSelection* selection_;
};

}  // namespace talveron::simulation
