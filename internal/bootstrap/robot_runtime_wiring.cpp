/*
 * Builds the bundle catalog first and then an orchestrator that works on it, on the store's
 * instances and on the launcher, and keeps the three objects together in Parts. A step that fails
 * ends New() with its cause wrapped in one common message. A launcher that can report exits gets
 * the orchestrator as its observer, and the destructor takes that link away again.
 */
#include "internal/bootstrap/robot_runtime_wiring.h"

#include <utility>

#include "internal/robotruntime/catalog.h"
#include "internal/robotruntime/launcher.h"
#include "internal/robotruntime/orchestrator.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/clock.h"

namespace talveron::bootstrap {

// Members are destroyed in reverse order, so the orchestrator goes before the catalog and the
// launcher to which its configuration holds plain pointers.
struct ManagedRobotRuntime::Parts {
  std::shared_ptr<robotruntime::InstanceLauncher> launcher;
  std::unique_ptr<robotruntime::Catalog> catalog;
  std::unique_ptr<robotruntime::Orchestrator> orchestrator;
};

core::Result<std::unique_ptr<ManagedRobotRuntime>> ManagedRobotRuntime::New(
    const config::RobotRuntimeConfig& cfg, store::RuntimeInstances& instances, robotruntime::EventSink& events,
    std::shared_ptr<robotruntime::InstanceLauncher> launcher) {
  // Disabled is a success that holds a null pointer, so callers must test the pointer as well as
  // the result.
  if (!cfg.Enabled) return std::unique_ptr<ManagedRobotRuntime>();
  auto fail = [](const core::Error& cause) {
    return core::Fail(core::Error::Wrap("装配受管 Robot Runtime 失败", cause));
  };
  auto parts = std::make_unique<Parts>();
  auto catalog = robotruntime::LoadCatalog(cfg.BundlesDir);
  if (!catalog) return fail(catalog.error());
  parts->catalog = std::move(*catalog);
  parts->launcher = std::move(launcher);

  robotruntime::OrchestratorConfig config;
  config.catalog = parts->catalog.get();
  config.store = &instances;
  config.ports = &instances;
  config.launcher = parts->launcher.get();
  config.events = &events;
  config.data_root = cfg.DataRoot;
  config.port_first = cfg.PortFirst;
  config.port_last = cfg.PortLast;
  auto orchestrator = robotruntime::Orchestrator::New(std::move(config), core::SystemClock());
  if (!orchestrator) return fail(orchestrator.error());
  parts->orchestrator = std::move(*orchestrator);
  // Instances whose processes end on their own are interrupted.
  if (auto* reporter = dynamic_cast<robotruntime::InstanceExitReporter*>(parts->launcher.get())) {
    // Connected last, so no failing return leaves an observer behind.
    reporter->SetExitObserver(parts->orchestrator.get());
  }
  return std::unique_ptr<ManagedRobotRuntime>(new ManagedRobotRuntime(std::move(parts)));
}

ManagedRobotRuntime::ManagedRobotRuntime(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ManagedRobotRuntime::~ManagedRobotRuntime() {
  // No report reaches the orchestrator once it is gone.
  if (auto* reporter = dynamic_cast<robotruntime::InstanceExitReporter*>(parts_->launcher.get())) {
    // The launcher is shared and may outlive this object, so it must not keep the pointer.
    reporter->SetExitObserver(nullptr);
  }
}

robotruntime::Orchestrator& ManagedRobotRuntime::Orchestrator() { return *parts_->orchestrator; }

const robotruntime::Catalog& ManagedRobotRuntime::Catalog() const { return *parts_->catalog; }

}  // namespace talveron::bootstrap
