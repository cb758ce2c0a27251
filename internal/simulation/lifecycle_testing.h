// The base of the fixtures that run a project's runtime lifecycle against
// the fake simulation runtime: installation "a" (profile native-mujoco) at
// a fake runtime started for the test, the in-memory preferences and
// states, and the runtime objects over the installations of dir_. A
// fixture built on it writes any other installations into dir_, calls
// LoadInstallations and makes its lifecycle with LifecycleDeps; it holds
// the lifecycle and what the lifecycle names, so that they go before the
// objects of this fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/simulation/manifest.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/project_state_testing.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"

namespace talveron::simulation::testing {

class LifecycleFixture : public ::testing::Test {
 protected:
  // Starts the fake runtime and writes installation "a" at it.
  void SetUp() override {
    auto fake = FakeRuntime::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    dir_.Write("a.yaml", RemoteRuntimeManifest("a", fake_->endpoint()));
  }

  // The catalog of dir_, its registry, a supervisor, the installations'
  // runtimes and the selection over prefs_.
  void LoadInstallations() {
    auto catalog = LoadRuntimeInstallations(dir_.path());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    catalog_ = std::move(*catalog);
    auto registry = NewRuntimeRegistryFromCatalog(*catalog_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    supervisor_ = std::make_unique<RuntimeSupervisor>(registry_.get(), core::SystemClock());
    runtimes_ = std::make_unique<RuntimeInstallationRuntimes>(catalog_.get(), registry_.get(), supervisor_.get());
    selection_ = std::make_unique<ProjectRuntimeSelection>(catalog_.get(), &prefs_);
  }

  // The lifecycle's collaborators, with scenes (may be null).
  ProjectRuntimeLifecycleDeps LifecycleDeps(ActiveSceneStopper* scenes) {
    return {selection_.get(), runtimes_.get(), registry_.get(), supervisor_.get(), &states_, scenes};
  }

  std::unique_ptr<FakeRuntime> fake_;
  TempDir dir_;
  MemoryPreferences prefs_;
  MemoryStates states_;
  core::FakeClock clock_{*core::Time::ParseRFC3339("2026-12-16T12:00:00Z")};
  std::unique_ptr<RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<RuntimeRegistry> registry_;
  std::unique_ptr<RuntimeSupervisor> supervisor_;
  std::unique_ptr<RuntimeInstallationRuntimes> runtimes_;
  std::unique_ptr<ProjectRuntimeSelection> selection_;
};

}  // namespace talveron::simulation::testing
