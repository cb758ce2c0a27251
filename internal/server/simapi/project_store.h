// The project records the simulation routes read and change: a project's
// runtime preference, set by its owner, and the catalog scenes added to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Store;
}

namespace talveron::server::simapi {

class SimulationProjectStore {
 public:
  virtual ~SimulationProjectStore() = default;
  // Stores the owner's project's runtime profile and preferred installation
  // and returns the project as it is then (its revision raised when
  // something changed).
  virtual core::Result<store::Project> SetProjectRuntimePreference(const std::string& user_id,
                                                                   const std::string& project_id,
                                                                   const std::string& runtime_profile_id,
                                                                   const std::string& installation_id) = 0;
  // The project record; ErrNotFound when there is none.
  virtual core::Result<store::Project> GetProject(const std::string& project_id) = 0;
  // Stores a catalog scene version added to a project (identifier and time
  // filled in when empty); a second reference to one version fails.
  virtual core::Result<store::ProjectSceneReference> AddProjectSceneReference(
      const store::ProjectSceneReference& ref) = 0;
  // store::ErrNotFound when absent or of another project.
  virtual core::Result<store::ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                                              const std::string& project_scene_id) = 0;
  // Newest first.
  virtual core::Result<std::vector<store::ProjectSceneReference>> ListProjectSceneReferences(
      const std::string& project_id) = 0;
};

// The store must outlive the result.
std::unique_ptr<SimulationProjectStore> NewSimulationProjectStore(store::Store& store);

}  // namespace talveron::server::simapi
