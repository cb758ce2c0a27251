// The simulation services of the server, wired at start-up: the scene
// asset catalog, the runtime installations, the scene catalog, the runtime
// registry of the installations enabled then, the runtime supervisor, and
// the simulation routes over them.
//
// Installations enabled or disabled later take effect at the next start.
// Shutdown stops the runtime processes the server started.
#pragma once

#include <memory>

#include "internal/server/api/router.h"
#include "internal/simulation/supervisor.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::simulation {
class RuntimeInstallationCatalog;
class RuntimeInstallationRuntimes;
class RuntimeInstallationService;
class RuntimeRegistry;
class SceneCatalogService;
class FileStore;
class WorkspaceResolver;
class ProjectRuntimePreferenceResolver;
class ProjectRuntimeSelection;
class ProjectRuntimePreferences;
class ProjectRuntimeLifecycle;
class SceneAuthoringService;
class SceneService;
class ProjectRuntimeBundles;
class SceneBuildService;
class ProjectSceneCatalog;
class ProjectVisualAssets;
class ScenePackages;
class ActiveSceneStopper;
class ProjectSnapshots;
class InterruptedProjectRecovery;
class ViewerSceneRelay;
class CatalogScenes;
struct SceneAssetCatalog;
}  // namespace talveron::simulation
namespace talveron::server::projectapi {
class ProjectSimulationLifecycle;
}
namespace talveron::server::simapi {
class SimulationAccess;
class SimulationEventPublisher;
class SimulationHandler;
class SimulationProjectStore;
}  // namespace talveron::server::simapi

namespace talveron::bootstrap {

struct StoreAreas;
class SimulationMapSync;
class SceneCheckpointTaker;

// How long the shutdown waits for the managed runtimes to stop.
inline constexpr auto kSimulationShutdownLimit = std::chrono::seconds(45);

class SimulationServices {
 public:
  // Loads, in this order, the scene asset catalog
  // (TALVERON_SIMULATION_ASSET_CATALOG or the built-in one), the runtime
  // installations (cfg.RuntimesDir) and the scene catalog (cfg.CatalogDir),
  // each failure returned unchanged; then builds the registry of the
  // enabled installations and the supervisor (supervisor sets its timing and
  // launchers), the project FileStore over the project records and the
  // project runtime selection, preference and lifecycle, the scene
  // authoring, build and package services over the same FileStore, and the
  // scene service with the simulation map synchronisation as its map sink.
  // The routes' change events and the map's "simulation.map.synced" go to
  // bus ("agent.events"); without one nothing is published. The store areas
  // (the projects, their workspaces, runtime preferences and scene
  // references, the semantic maps) and the bus must outlive the services.
  static core::Result<std::unique_ptr<SimulationServices>> New(const config::SimulationConfig& cfg, StoreAreas& areas,
                                                               const log::Logger& logger,
                                                               simulation::RuntimeSupervisorOptions supervisor = {},
                                                               event::Bus* bus = nullptr);
  ~SimulationServices();
  SimulationServices(const SimulationServices&) = delete;
  SimulationServices& operator=(const SimulationServices&) = delete;

  // The simulation routes, for api::RouterDeps; the services must outlive
  // the router.
  server::api::RouteModule Routes();

  // Stops every runtime process the server started, within limit; a failure
  // is logged as "受管 Simulation Runtime 优雅退出失败". Later starts are
  // refused. Runs once; the destructor runs it when nobody did.
  void Shutdown(core::Duration limit = kSimulationShutdownLimit);
  // The same within ctx (the server's shutdown shares its limit with the
  // managed robots).
  void Shutdown(const core::Context& ctx);

  simulation::RuntimeSupervisor& Supervisor() { return *supervisor_; }
  simulation::FileStore& Files() { return *files_; }
  simulation::SceneAuthoringService& Authoring() { return *authoring_; }
  simulation::SceneService& Scenes() { return *scenes_; }
  // Map checkpoints of a project's active scene (the scene service).
  SceneCheckpointTaker& Checkpoints() { return *checkpoints_; }
  // The viewer relay: the runtime's pose stream of a project's scene.
  simulation::ViewerSceneRelay& Viewer() { return *viewer_; }
  // The runtime preference check and the release of a project, for the
  // project routes.
  server::projectapi::ProjectSimulationLifecycle& ProjectLifecycle() { return *project_lifecycle_; }

 private:
  SimulationServices() = default;

  log::Logger logger_;
  std::unique_ptr<simulation::SceneAssetCatalog> asset_catalog_;
  std::unique_ptr<simulation::RuntimeInstallationCatalog> installations_;
  std::unique_ptr<simulation::SceneCatalogService> scene_catalog_;
  std::unique_ptr<simulation::RuntimeRegistry> registry_;
  std::unique_ptr<simulation::RuntimeSupervisor> supervisor_;
  std::unique_ptr<simulation::RuntimeInstallationService> installation_service_;
  std::unique_ptr<simulation::RuntimeInstallationRuntimes> runtimes_;
  std::unique_ptr<simulation::WorkspaceResolver> workspaces_;
  std::unique_ptr<simulation::ProjectRuntimePreferenceResolver> preference_resolver_;
  std::unique_ptr<simulation::FileStore> files_;
  std::unique_ptr<simulation::ProjectRuntimeSelection> selection_;
  std::unique_ptr<simulation::ProjectRuntimePreferences> preferences_;
  // Reaches scenes_ once it is built; the lifecycle stops active scenes
  // through it.
  std::unique_ptr<simulation::ActiveSceneStopper> scene_stopper_;
  std::unique_ptr<simulation::ProjectRuntimeLifecycle> lifecycle_;
  // preferences_ and lifecycle_ as the project routes see them.
  std::unique_ptr<server::projectapi::ProjectSimulationLifecycle> project_lifecycle_;
  std::unique_ptr<simulation::SceneAuthoringService> authoring_;
  // The project's simulation map, the scene service's map sink.
  std::unique_ptr<SimulationMapSync> map_sync_;
  std::unique_ptr<simulation::SceneService> scenes_;
  std::unique_ptr<SceneCheckpointTaker> checkpoints_;
  std::unique_ptr<simulation::ProjectRuntimeBundles> bundles_;
  std::unique_ptr<simulation::SceneBuildService> builds_;
  std::unique_ptr<simulation::ProjectSceneCatalog> project_scenes_;
  std::unique_ptr<simulation::ProjectVisualAssets> visuals_;
  std::unique_ptr<simulation::ProjectSnapshots> snapshots_;
  std::unique_ptr<simulation::InterruptedProjectRecovery> recovery_;
  std::unique_ptr<simulation::ViewerSceneRelay> viewer_;
  std::unique_ptr<simulation::ScenePackages> packages_;
  // Its start watchers run on scenes_'s tasks, which Shutdown ends.
  std::unique_ptr<simulation::CatalogScenes> catalog_scenes_;
  std::unique_ptr<server::simapi::SimulationAccess> access_;
  std::unique_ptr<server::simapi::SimulationProjectStore> projects_;
  std::unique_ptr<server::simapi::SimulationEventPublisher> events_;
  std::unique_ptr<server::simapi::SimulationHandler> handler_;
  bool shut_down_ = false;
};

}  // namespace talveron::bootstrap
