// The runtime supervisor: makes sure the runtime of a binding is up and is
// the runtime its manifest promises, starting the process itself when the
// binding has a launch plan, and stops the processes it started.
//
// One slot per binding key, made at construction. Ensure and StopManaged
// hold a binding's slot for their whole run (a start waits up to the start
// timeout for the runtime to become ready), so two starts of one
// installation never overlap; waiting for the slot ends with the caller's
// context. A runtime the supervisor did not start (remote, container, or
// left from an earlier run of the server) is used when it answers and is
// never stopped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/binding.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/launcher.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

struct RuntimeSupervisorOptions {
  // From the start of the waiting loop until the supervisor gives up.
  core::Duration start_timeout = std::chrono::seconds(20);
  // Each probe of the waiting loop.
  core::Duration probe_limit = std::chrono::seconds(1);
  // Pause between two probes of the waiting loop.
  core::Duration poll_interval = std::chrono::milliseconds(100);
  // Stopping a process the supervisor started and gave up on.
  core::Duration cleanup_stop_limit = std::chrono::seconds(5);
  // Makes the launcher of a launch plan; empty for ExecLauncher.
  std::function<std::shared_ptr<RuntimeLauncher>(const RuntimeLaunchSpec&)> make_launcher;
};

// A runtime's answer with the supervisor's fields: installation and profile
// ids, engine, API version and capabilities from the reported profile, and
// managed (the supervisor holds a live process of it).
class RuntimeSupervisor final : public InstallationStopper {
 public:
  // registry and clock (that of the start deadline) must outlive the
  // supervisor.
  RuntimeSupervisor(RuntimeRegistry* registry, const core::Clock& clock, RuntimeSupervisorOptions options = {});
  ~RuntimeSupervisor() override;
  RuntimeSupervisor(const RuntimeSupervisor&) = delete;
  RuntimeSupervisor& operator=(const RuntimeSupervisor&) = delete;

  // A ready runtime of the installation: probed, started when it does not
  // answer and the binding has a launch plan, then waited for.
  core::Result<RuntimeInfo> Ensure(const core::Context& ctx, const std::string& identity);
  // One probe; managed tells whether the supervisor holds a live process.
  core::Result<RuntimeInfo> Probe(const core::Context& ctx, const std::string& identity);
  // Stops the process the supervisor holds for the installation; true when
  // it held one (also when that process had ended by itself).
  core::Result<bool> StopManaged(const core::Context& ctx, const std::string& identity);
  // Stops every held process, one slot after another, each with ctx; the
  // failures joined. Later starts are refused.
  core::Status Close(const core::Context& ctx);

  // InstallationStopper: StopManaged, where an installation without a slot
  // (enabled after start-up) has nothing to stop.
  core::Result<bool> StopRuntimeInstallation(const core::Context& ctx, const std::string& installation_id) override;

 private:
  struct Slot;
  struct Probed;
  class SlotHold;

  Probed ProbeRuntime(const core::Context& ctx, const RuntimeBinding& binding) const;
  void Record(const std::string& identity, const Probed& probed);
  // After a failed start: stops the process this call started, with a fresh
  // limit; forgets it when it is gone.
  core::Status StopStartedRuntime(Slot& slot, bool started_here) const;
  std::shared_ptr<Slot> FindSlot(const std::string& identity) const;
  bool Closed() const EXCLUDES(mu_);

  RuntimeRegistry* registry_;
  RuntimeSupervisorOptions options_;
  const core::Clock& clock_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // fixed at construction

  mutable core::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Matches the configured profile against a runtime's reported list: exactly
// one entry with its id, carrying engine, loader and API version, each equal
// to the configured one where that is set.
core::Result<RuntimeProfile> MatchRuntimeProfile(const RuntimeProfile& configured,
                                                 const std::vector<RuntimeProfile>& reported);

}  // namespace talveron::simulation
