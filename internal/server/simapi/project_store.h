// The project records the simulation routes read and change: a project's
// runtime preference, set by its owner, and the catalog scenes added to it.
#pragma once

#include <string>
#include <vector>

#include "internal/app/project_records.h"
#include "pkg/core/error.h"

namespace talveron::server::simapi {

class SimulationProjectStore {
 public:
  virtual ~SimulationProjectStore() = default;
  // Stores the owner's project's runtime profile and preferred installation
  // and returns the project as it is then (its revision raised when
  // something changed).
  virtual core::Result<app::Project> SetProjectRuntimePreference(const std::string& user_id,
                                                                 const std::string& project_id,
                                                                 const std::string& runtime_profile_id,
                                                                 const std::string& installation_id) = 0;
  // The project record; ErrNotFound when there is none.
  virtual core::Result<app::Project> GetProject(const std::string& project_id) = 0;
  // Stores a catalog scene version added to a project (identifier and time
  // filled in when empty); a second reference to one version fails.
  virtual core::Result<app::ProjectSceneReference> AddProjectSceneReference(const app::ProjectSceneReference& ref) = 0;
  // app::ErrNotFound when absent or of another project.
  virtual core::Result<app::ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                                            const std::string& project_scene_id) = 0;
  // Newest first.
  virtual core::Result<std::vector<app::ProjectSceneReference>> ListProjectSceneReferences(
      const std::string& project_id) = 0;
};

}  // namespace talveron::server::simapi
