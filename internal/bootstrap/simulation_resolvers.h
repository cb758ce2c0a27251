// The project store as the simulation services see it: a project's
// workspace folder and its remembered runtime preference.
#pragma once

#include <string>

#include "internal/simulation/file_store.h"
#include "internal/simulation/project_runtime.h"

namespace talveron::store {
class ProjectSimulation;
class Projects;
}  // namespace talveron::store

namespace talveron::bootstrap {

// The workspace root of the project record; the store's error unchanged
// (an unknown project is its ErrNotFound).
class ProjectWorkspaceResolver final : public simulation::WorkspaceResolver {
 public:
  // projects must outlive the resolver.
  explicit ProjectWorkspaceResolver(store::Projects& projects) : projects_(projects) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override;

 private:
  store::Projects& projects_;
};

// The runtime profile and preferred installation of the project record;
// remembering overwrites both. The store's errors unchanged.
class ProjectSimulationResolver final : public simulation::ProjectRuntimePreferenceResolver {
 public:
  // Both areas must outlive the resolver.
  ProjectSimulationResolver(store::Projects& projects, store::ProjectSimulation& simulation)
      : projects_(projects), simulation_(simulation) {}
  core::Result<simulation::StoredRuntimePreference> RuntimePreference(const std::string& project_id) override;
  core::Status RememberRuntimePreference(const std::string& project_id, const std::string& profile_id,
                                         const std::string& installation_id) override;

 private:
  store::Projects& projects_;
  store::ProjectSimulation& simulation_;
};

}  // namespace talveron::bootstrap
