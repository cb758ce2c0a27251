#include "internal/bootstrap/simulation_wiring.h"

#include <utility>

#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/routes.h"
#include "internal/server/simapi/store_access.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_catalog_load.h"

namespace talveron::bootstrap {

core::Result<std::unique_ptr<SimulationServices>> SimulationServices::New(
    const config::SimulationConfig& cfg, store::Store& store, const log::Logger& logger,
    simulation::RuntimeSupervisorOptions supervisor) {
  std::unique_ptr<SimulationServices> s(new SimulationServices());
  s->logger_ = logger;

  auto assets = simulation::ConfiguredSceneAssetCatalog();
  if (!assets) return core::Fail(assets.error());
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
  s->supervisor_ = std::make_unique<simulation::RuntimeSupervisor>(s->registry_.get(), std::move(supervisor));
  // Disabling an installation stops its managed process first.
  s->installation_service_ =
      std::make_unique<simulation::RuntimeInstallationService>(s->installations_.get(), s->supervisor_.get());
  s->runtimes_ = std::make_unique<simulation::RuntimeInstallationRuntimes>(s->installations_.get(), s->registry_.get(),
                                                                           s->supervisor_.get());

  s->access_ = server::simapi::NewStoreSimulationAccess(store);
  server::simapi::SimulationHandlerDeps deps;
  deps.installations = s->installation_service_.get();
  deps.access = s->access_.get();
  deps.logger = logger;
  deps.runtimes = s->runtimes_.get();
  deps.scene_catalog = s->scene_catalog_.get();
  deps.asset_catalog = s->asset_catalog_.get();
  s->handler_ = std::make_unique<server::simapi::SimulationHandler>(std::move(deps));
  return s;
}

SimulationServices::~SimulationServices() {
  if (supervisor_) Shutdown();
}

server::api::RouteModule SimulationServices::Routes() { return server::simapi::SimulationRoutes(*handler_); }

void SimulationServices::Shutdown(core::Duration limit) {
  if (shut_down_) return;
  shut_down_ = true;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
  auto closed = supervisor_->Close(ctx);
  cancel();
  if (!closed) logger_.Error("受管 Simulation Runtime 优雅退出失败", {{"error", closed.error()}});
}

}  // namespace talveron::bootstrap
