/*
 * Implements the project store interface of the simulation routes on top of the server's store.
 * Each call builds a short-lived accessor over the one shared store reference, forwards its
 * arguments and returns the result or error unchanged. The adapter keeps no state of its own, so
 * rules such as ownership or duplicate references are left to the store. Handlers see only the
 * interface, which the factory at the end returns.
 */
#include "internal/server/simapi/project_store.h"

#include "internal/store/project_simulation.h"

namespace talveron::server::simapi {

namespace {

class StoreSimulationProjects final : public SimulationProjectStore {
 public:
  explicit StoreSimulationProjects(store::Store& store) : store_(store) {}
  // The interface declares these results with app types. An override must return the same type, so
  // the store names have to stay aliases of the app ones.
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
  // Borrowed, not owned: the store must outlive this adapter.
  store::Store& store_;
};

}  // namespace

// The caller owns the adapter but not the store behind it.
std::unique_ptr<SimulationProjectStore> NewSimulationProjectStore(store::Store& store) {
  return std::make_unique<StoreSimulationProjects>(store);
}

}  // namespace talveron::server::simapi
