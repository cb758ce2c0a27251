/*
 * Connects the simulation routes to the project store. Two adapters implement the interfaces the
 * routes use and pass each call on to a store area, with arguments, result and error unchanged.
 * They hold references and no state of their own, so the rules, such as who may write, are decided
 * in the store. Callers get the adapters through the two factory functions and see just the
 * interface types.
 */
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
  explicit StoreSimulationAccess(store::ProjectAccess& access) : access_(access) {}
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    return access_.ProjectOwnedByUser(user_id, project_id);
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    return access_.ProjectWritableByUser(user_id, project_id);
  }

 private:
  store::ProjectAccess& access_;
};

// Joins two store areas behind one interface: the project record is read from Projects, while the
// runtime preference and the scene references go through ProjectSimulation.
class StoreSimulationProjects final : public server::simapi::SimulationProjectStore {
 public:
  StoreSimulationProjects(store::Projects& projects, store::ProjectSimulation& simulation)
      : projects_(projects), simulation_(simulation) {}
  core::Result<store::Project> SetProjectRuntimePreference(const std::string& user_id, const std::string& project_id,
                                                           const std::string& runtime_profile_id,
                                                           const std::string& installation_id) override {
    // The user id goes along with this change, so the store knows who asks for it.
    return simulation_.SetProjectRuntimePreference(user_id, project_id, runtime_profile_id, installation_id);
  }
  // No user id reaches this call, so the answer cannot depend on who asks; that question is put to
  // StoreSimulationAccess separately.
  core::Result<store::Project> GetProject(const std::string& project_id) override {
    return projects_.GetProject(project_id);
  }
  core::Result<store::ProjectSceneReference> AddProjectSceneReference(
      const store::ProjectSceneReference& ref) override {
    return simulation_.AddProjectSceneReference(ref);
  }
  core::Result<store::ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                                      const std::string& project_scene_id) override {
    return simulation_.GetProjectSceneReference(project_id, project_scene_id);
  }
  core::Result<std::vector<store::ProjectSceneReference>> ListProjectSceneReferences(
      const std::string& project_id) override {
    return simulation_.ListProjectSceneReferences(project_id);
  }

 private:
  store::Projects& projects_;
  store::ProjectSimulation& simulation_;
};

}  // namespace

std::unique_ptr<server::simapi::SimulationAccess> NewStoreSimulationAccess(store::ProjectAccess& access) {
  return std::make_unique<StoreSimulationAccess>(access);
}

// The result owns the adapter but neither of the store areas.
std::unique_ptr<server::simapi::SimulationProjectStore> NewSimulationProjectStore(
    store::Projects& projects, store::ProjectSimulation& simulation) {
  return std::make_unique<StoreSimulationProjects>(projects, simulation);
}

}  // namespace talveron::bootstrap
