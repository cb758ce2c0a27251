// The project store as the simulation services see it: a project's
// workspace folder and its remembered runtime preference.
#pragma once

#include <string>

#include "internal/simulation/file_store.h"
#include "internal/simulation/project_runtime.h"

namespace talveron::store {
class Store;
}

namespace talveron::bootstrap {

// The workspace root of the project record; the store's error unchanged
// (an unknown project is its ErrNotFound).
class ProjectWorkspaceResolver final : public simulation::WorkspaceResolver {
 public:
  explicit ProjectWorkspaceResolver(store::Store& store) : store_(store) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override;

 private:
  store::Store& store_;
};

// The runtime profile and preferred installation of the project record;
// remembering overwrites both. The store's errors unchanged.
class ProjectSimulationResolver final : public simulation::ProjectRuntimePreferenceResolver {
 public:
  explicit ProjectSimulationResolver(store::Store& store) : store_(store) {}
  core::Result<simulation::StoredRuntimePreference> RuntimePreference(const std::string& project_id) override;
  core::Status RememberRuntimePreference(const std::string& project_id, const std::string& profile_id,
                                         const std::string& installation_id) override;

 private:
  store::Store& store_;
};

}  // namespace talveron::bootstrap
