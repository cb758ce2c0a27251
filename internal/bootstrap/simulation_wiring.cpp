/*
 * Builds the graph of simulation objects in one function, hands the HTTP handler pointers into it,
 * and shuts it down. The steps follow the dependencies: the configured catalogs load first, then
 * come the registry and the supervisor, the project services over one shared FileStore, and the
 * handler last. Each piece is owned by a unique_ptr member and reaches the others as a raw pointer
 * or reference, so it must exist before another piece takes its address. The lifecycle and the
 * scene service need each other; a stopper that is attached afterwards closes that cycle. Shutdown
 * goes through the scene service when there is one and otherwise straight to the supervisor.
 */
#include "internal/bootstrap/simulation_wiring.h"

#include <utility>

#include "internal/bootstrap/robot_map_checkpoint.h"
#include "internal/bootstrap/simulation_events.h"
#include "internal/bootstrap/simulation_map_sync.h"
#include "internal/bootstrap/simulation_resolvers.h"
#include "internal/bootstrap/simulation_store.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/server/projectapi/simulation_lifecycle.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/routes.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/catalog_scenes.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/project_bundles.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/project_recovery.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/project_scene_catalog.h"
#include "internal/simulation/project_snapshot.h"
#include "internal/simulation/project_visual_assets.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_build.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_catalog_load.h"
#include "internal/simulation/scene_package.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/viewer_scene.h"
#include "pkg/core/clock.h"

namespace talveron::bootstrap {
namespace {

// The scene service as the lifecycle's scene stopper: the lifecycle is
// built before the scene service, which needs it.
class DeferredSceneStopper final : public simulation::ActiveSceneStopper {
 public:
  // Keeps a plain pointer and takes no ownership. New calls this once, right after the scene
  // service exists; both objects then live in the same SimulationServices.
  void Attach(simulation::SceneService* scenes) { scenes_ = scenes; }
  core::Status StopActiveScene(const core::Context& ctx, const std::string& project_id,
                               const std::string& instance_id) override {
    // Before Attach there is no scene service that could have started a scene, so there is nothing
    // to stop and the caller may go on as after a successful stop.
    if (scenes_ == nullptr) return core::Ok();
    return scenes_->StopActiveScene(ctx, project_id, instance_id);
  }

 private:
  simulation::SceneService* scenes_ = nullptr;
};

// The runtime preference check and the release of the project lifecycle,
// for the project routes.
class ProjectRoutesLifecycle final : public server::projectapi::ProjectSimulationLifecycle {
 public:
  // Holds references only. Both targets are members declared before project_lifecycle_ in
  // SimulationServices, so they are destroyed after this object.
  ProjectRoutesLifecycle(simulation::ProjectRuntimePreferences& preferences,
                         simulation::ProjectRuntimeLifecycle& lifecycle)
      : preferences_(preferences), lifecycle_(lifecycle) {}

  core::Status ReleaseProject(const core::Context& ctx, const std::string& project_id) override {
    return lifecycle_.ReleaseProject(ctx, project_id);
  }
  core::Status ValidateRuntimePreference(const std::string& profile_id, const std::string& installation_id) override {
    return preferences_.ValidateRuntimePreference(profile_id, installation_id);
  }

 private:
  simulation::ProjectRuntimePreferences& preferences_;
  simulation::ProjectRuntimeLifecycle& lifecycle_;
};

// A map checkpoint of the active scene, without a new map generation.
class SceneServiceCheckpoints final : public SceneCheckpointTaker {
 public:
  explicit SceneServiceCheckpoints(simulation::SceneService& scenes) : scenes_(scenes) {}
  core::Status TakeSceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                   const std::string& instance_id, const std::string& reason) override {
    return scenes_.SyncSceneCheckpoint(ctx, project_id, instance_id, reason, false);
  }

 private:
  simulation::SceneService& scenes_;
};

}  // namespace

core::Result<std::unique_ptr<SimulationServices>> SimulationServices::New(
    const config::SimulationConfig& cfg, StoreAreas& areas, const log::Logger& logger,
    simulation::RuntimeSupervisorOptions supervisor, event::Bus* bus) {
  // The constructor is private, which rules out std::make_unique here. From this line on, each
  // early return destroys a partly built object, so the destructor has to cope with members that
  // are still null.
  std::unique_ptr<SimulationServices> s(new SimulationServices());
  s->logger_ = logger;
  const core::Clock& clock = core::SystemClock();

  auto assets = simulation::ConfiguredSceneAssetCatalog();
  if (!assets) return core::Fail(assets.error());
  // The catalog arrives by value and moves to the heap, which gives the authoring service and the
  // handler an address that stays the same as long as the services live.
  s->asset_catalog_ = std::make_unique<simulation::SceneAssetCatalog>(std::move(*assets));
  auto installations = simulation::ConfiguredRuntimeInstallations(cfg.RuntimesDir);
  if (!installations) return core::Fail(installations.error());
  s->installations_ = std::move(*installations);
  auto scenes = simulation::ConfiguredSceneCatalog(cfg.CatalogDir);
  if (!scenes) return core::Fail(scenes.error());
  s->scene_catalog_ = std::move(*scenes);

  auto registry = simulation::NewRuntimeRegistryFromCatalog(*s->installations_);
  if (!registry) return core::Fail(registry.error());
  s->registry_ = std::move(*registry);
  // Once the supervisor exists, a failed start also runs Shutdown from the destructor. If the
  // authoring service cannot be built below, for example, scenes_ is still null and the supervisor
  // is closed directly.
  s->supervisor_ = std::make_unique<simulation::RuntimeSupervisor>(s->registry_.get(), clock, std::move(supervisor));
  // Disabling an installation stops its managed process first.
  s->installation_service_ =
      std::make_unique<simulation::RuntimeInstallationService>(s->installations_.get(), s->supervisor_.get());
  s->runtimes_ = std::make_unique<simulation::RuntimeInstallationRuntimes>(s->installations_.get(), s->registry_.get(),
                                                                           s->supervisor_.get());

  s->workspaces_ = std::make_unique<ProjectWorkspaceResolver>(areas.projects);
  s->preference_resolver_ = std::make_unique<ProjectSimulationResolver>(areas.projects, areas.project_simulation);
  // One FileStore serves the lifecycle, authoring, scene, build, snapshot, recovery, viewer,
  // package and catalog scene services, so what one of them writes for a project is found by the
  // others under the same workspace.
  s->files_ = std::make_unique<simulation::FileStore>(s->workspaces_.get());
  s->selection_ =
      std::make_unique<simulation::ProjectRuntimeSelection>(s->installations_.get(), s->preference_resolver_.get());
  s->preferences_ = std::make_unique<simulation::ProjectRuntimePreferences>(s->installations_.get(), s->registry_.get(),
                                                                            s->selection_.get());
  simulation::ProjectRuntimeLifecycleDeps lifecycle;
  lifecycle.selection = s->selection_.get();
  lifecycle.runtimes = s->runtimes_.get();
  lifecycle.registry = s->registry_.get();
  lifecycle.supervisor = s->supervisor_.get();
  lifecycle.states = s->files_.get();
  auto stopper = std::make_unique<DeferredSceneStopper>();
  // The member has the interface type, which has no Attach, so the concrete pointer is taken
  // before ownership moves. Moving the unique_ptr leaves the object where it is, and the pointer
  // stays valid.
  DeferredSceneStopper* scene_stopper = stopper.get();
  s->scene_stopper_ = std::move(stopper);
  lifecycle.scenes = scene_stopper;
  s->lifecycle_ = std::make_unique<simulation::ProjectRuntimeLifecycle>(lifecycle, clock);
  s->project_lifecycle_ = std::make_unique<ProjectRoutesLifecycle>(*s->preferences_, *s->lifecycle_);
  auto authoring = simulation::SceneAuthoringService::New(s->files_.get(), *s->asset_catalog_, clock);
  if (!authoring) return core::Fail(authoring.error());
  s->authoring_ = std::move(*authoring);
  s->map_sync_ = std::make_unique<SimulationMapSync>(areas.maps, areas.map_queries, areas.map_updates, bus, clock);
  // Without a robot coordinator yet: scene robots are held through the
  // runtime only.
  simulation::SceneServiceDeps scene_deps;
  scene_deps.registry = s->registry_.get();
  scene_deps.supervisor = s->supervisor_.get();
  scene_deps.states = s->files_.get();
  scene_deps.lifecycle = s->lifecycle_.get();
  scene_deps.installations = s->installations_.get();
  // The scene service learns only whether a catalog exists; the catalog itself goes to the project
  // scene catalog, the catalog scenes and the handler.
  scene_deps.scene_catalog = s->scene_catalog_ != nullptr;
  scene_deps.map_sink = s->map_sync_.get();
  s->scenes_ = std::make_unique<simulation::SceneService>(scene_deps, clock);
  // Closes the cycle. Without this line the stopper would keep answering success, and releasing a
  // project would leave its scene running.
  scene_stopper->Attach(s->scenes_.get());
  s->checkpoints_ = std::make_unique<SceneServiceCheckpoints>(*s->scenes_);
  // These dependencies are filled by position, so their order must follow the fields of the
  // struct; the same holds for the other braced lists below.
  s->bundles_ = std::make_unique<simulation::ProjectRuntimeBundles>(simulation::ProjectRuntimeBundlesDeps{
      s->registry_.get(), s->supervisor_.get(), s->selection_.get(), s->preferences_.get(), s->runtimes_.get()});
  s->builds_ =
      std::make_unique<simulation::SceneBuildService>(s->authoring_.get(), s->bundles_.get(), s->files_.get(), clock);
  s->project_scenes_ = std::make_unique<simulation::ProjectSceneCatalog>(simulation::ProjectSceneCatalogDeps{
      s->scene_catalog_.get(), s->authoring_.get(), s->preferences_.get(), s->files_.get()});
  s->visuals_ = std::make_unique<simulation::ProjectVisualAssets>(
      simulation::ProjectVisualAssetsDeps{s->selection_.get(), s->runtimes_.get(), s->registry_.get()});
  simulation::ProjectSnapshotDeps snapshot_deps;
  snapshot_deps.registry = s->registry_.get();
  snapshot_deps.supervisor = s->supervisor_.get();
  snapshot_deps.states = s->files_.get();
  snapshot_deps.lifecycle = s->lifecycle_.get();
  snapshot_deps.selection = s->selection_.get();
  snapshot_deps.installations = s->installations_.get();
  snapshot_deps.scene_catalog = s->scene_catalog_ != nullptr;
  s->snapshots_ = std::make_unique<simulation::ProjectSnapshots>(snapshot_deps, clock);
  s->recovery_ = std::make_unique<simulation::InterruptedProjectRecovery>(
      simulation::InterruptedRecoveryDeps{s->snapshots_.get(), s->scenes_.get(), s->lifecycle_.get(), s->files_.get(),
                                          s->supervisor_.get(), s->installations_.get()},
      clock);
  s->viewer_ = std::make_unique<simulation::ViewerSceneRelay>(
      simulation::ViewerSceneRelayDeps{s->registry_.get(), s->files_.get(), s->lifecycle_.get()});
  s->packages_ = std::make_unique<simulation::ScenePackages>(s->authoring_.get(), s->files_.get(), clock);
  simulation::CatalogScenesDeps catalog_deps;
  catalog_deps.catalog = s->scene_catalog_.get();
  catalog_deps.registry = s->registry_.get();
  catalog_deps.selection = s->selection_.get();
  catalog_deps.scenes = s->scenes_.get();
  catalog_deps.states = s->files_.get();
  // Catalog scenes lock the lifecycle's own state mutex instead of a second one, so that the two
  // exclude each other when they work on project state. The pointer holds because lifecycle_ is
  // declared before catalog_scenes_ and is destroyed after it.
  catalog_deps.state_mu = &s->lifecycle_->StateMutex();
  catalog_deps.preferences = s->preference_resolver_.get();
  s->catalog_scenes_ = std::make_unique<simulation::CatalogScenes>(catalog_deps, clock);

  s->access_ = NewStoreSimulationAccess(areas.project_access);
  s->projects_ = NewSimulationProjectStore(areas.projects, areas.project_simulation);
  // Without a bus events_ stays null, and the handler below receives that null pointer as its
  // publisher.
  if (bus != nullptr) s->events_ = std::make_unique<BusSimulationEventPublisher>(*bus, clock);
  server::simapi::SimulationHandlerDeps deps;
  deps.installations = s->installation_service_.get();
  deps.access = s->access_.get();
  deps.events = s->events_.get();
  deps.lifecycle = s->lifecycle_.get();
  deps.preferences = s->preferences_.get();
  deps.projects = s->projects_.get();
  deps.logger = logger;
  deps.runtimes = s->runtimes_.get();
  deps.scene_catalog = s->scene_catalog_.get();
  deps.asset_catalog = s->asset_catalog_.get();
  deps.authoring = s->authoring_.get();
  deps.scenes = s->scenes_.get();
  deps.builds = s->builds_.get();
  deps.scene_refresher = s->project_scenes_.get();
  deps.visuals = s->visuals_.get();
  deps.snapshots = s->snapshots_.get();
  deps.files = s->files_.get();
  deps.recovery = s->recovery_.get();
  deps.viewer = s->viewer_.get();
  deps.packages = s->packages_.get();
  deps.catalog_scenes = s->catalog_scenes_.get();
  // The handler is built last because it points into nearly everything above. It is also the last
  // unique_ptr member, so it is destroyed before the services it uses.
  s->handler_ = std::make_unique<server::simapi::SimulationHandler>(std::move(deps));
  return s;
}

// A null supervisor means that New failed before any runtime could be started, so there is nothing
// to stop. Otherwise the default limit of 45 seconds applies, and after an earlier Shutdown the
// call returns at once.
SimulationServices::~SimulationServices() {
  if (supervisor_) Shutdown();
}

server::api::RouteModule SimulationServices::Routes() { return server::simapi::SimulationRoutes(*handler_); }

void SimulationServices::Shutdown(core::Duration limit) {
  // Turns the limit into a deadline on a fresh context, so both overloads share one path. The
  // cancel afterwards ends that context as soon as the close has returned.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
  Shutdown(ctx);
  cancel();
}

void SimulationServices::Shutdown(const core::Context& ctx) {
  if (shut_down_) return;
  // Set before the close, so a close that failed is not tried again: a second call returns above
  // without another log record.
  shut_down_ = true;
  // The scene service cancels its background robot starts, then closes the
  // supervisor.
  auto closed = scenes_ ? scenes_->Shutdown(ctx) : supervisor_->Close(ctx);
  // The failure is only logged, since there is no status to return; the caller's own shutdown
  // carries on.
  if (!closed) logger_.Error("受管 Simulation Runtime 优雅退出失败", {{"error", closed.error()}});
}

}  // namespace talveron::bootstrap
