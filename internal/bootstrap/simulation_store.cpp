#include "internal/bootstrap/simulation_store.h"

#include <string>
#include <vector>

#include "internal/store/project_access.h"
#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"

namespace talveron::bootstrap {

namespace {

class StoreSimulationAccess final : public server::simapi::SimulationAccess {
 public:
  explicit StoreSimulationAccess(store::Store& store) : store_(store) {}
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    return store::ProjectAccess(store_).ProjectOwnedByUser(user_id, project_id);
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    return store::ProjectAccess(store_).ProjectWritableByUser(user_id, project_id);
  }

 private:
  store::Store& store_;
};

class StoreSimulationProjects final : public server::simapi::SimulationProjectStore {
 public:
  explicit StoreSimulationProjects(store::Store& store) : store_(store) {}
  core::Result<store::Project> SetProjectRuntimePreference(const std::string& user_id, const std::string& project_id,
                                                           const std::string& runtime_profile_id,
                                                           const std::string& installation_id) override {
    return store::ProjectSimulation(store_).SetProjectRuntimePreference(user_id, project_id, runtime_profile_id,
                                                                        installation_id);
  }
  core::Result<store::Project> GetProject(const std::string& project_id) override {
    return store::Projects(store_).GetProject(project_id);
  }
  core::Result<store::ProjectSceneReference> AddProjectSceneReference(
      const store::ProjectSceneReference& ref) override {
    return store::ProjectSimulation(store_).AddProjectSceneReference(ref);
  }
  core::Result<store::ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                                      const std::string& project_scene_id) override {
    return store::ProjectSimulation(store_).GetProjectSceneReference(project_id, project_scene_id);
  }
  core::Result<std::vector<store::ProjectSceneReference>> ListProjectSceneReferences(
      const std::string& project_id) override {
    return store::ProjectSimulation(store_).ListProjectSceneReferences(project_id);
  }

 private:
  store::Store& store_;
};

}  // namespace

std::unique_ptr<server::simapi::SimulationAccess> NewStoreSimulationAccess(store::Store& store) {
  return std::make_unique<StoreSimulationAccess>(store);
}

std::unique_ptr<server::simapi::SimulationProjectStore> NewSimulationProjectStore(store::Store& store) {
  return std::make_unique<StoreSimulationProjects>(store);
}

}  // namespace talveron::bootstrap
