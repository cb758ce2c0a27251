// The runtime operations of installations behind the HTTP API: test start,
// probe and stop of one installation, and the runtime profiles the server
// knows. Each route is one call here; errors map to answers with
// HTTPErrorFor.
#pragma once

#include <string>
#include <vector>

#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/supervisor.h"
#include "internal/simulation/wire.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

class RuntimeInstallationRuntimes {
 public:
  // catalog may be null (no installations configured); all must outlive
  // this object.
  RuntimeInstallationRuntimes(RuntimeInstallationCatalog* catalog, RuntimeRegistry* registry,
                              RuntimeSupervisor* supervisor)
      : catalog_(catalog), registry_(registry), supervisor_(supervisor) {}

  // The installation's record; ErrNotFound for an unknown id.
  core::Result<RuntimeInstallation> Installation(const std::string& installation_id) const;

  // Test start: an available installation's runtime made ready (started
  // when the server runs it). The view's status goes "starting", then
  // "ready", or "failed" with the error's text.
  core::Result<RuntimeInfo> EnsureRuntimeInstallation(const core::Context& ctx, const std::string& installation_id);
  // One probe: "ready", or "offline" with the error's text.
  core::Result<RuntimeInfo> ProbeRuntimeInstallation(const core::Context& ctx, const std::string& installation_id);
  // Stops the process the server manages for the installation; true when
  // there was one. "stopping", then "offline", or "failed" with the text.
  core::Result<bool> StopRuntimeInstallation(const core::Context& ctx, const std::string& installation_id);

  // The profiles of the registry, as the runtimes last reported them.
  std::vector<RuntimeProfile> RuntimeProfiles() const;

 private:
  RuntimeInstallationCatalog* catalog_;
  RuntimeRegistry* registry_;
  RuntimeSupervisor* supervisor_;
};

// An installation that is enabled and has no diagnostic; otherwise
// ErrRuntimeUnavailable naming the diagnostic, or "安装已停用".
core::Status ValidateInstallationAvailable(const RuntimeInstallation& installation);

// The JSON answers: {"runtime": RuntimeInfo};
// {"runtime_installation_id", "managed_process_stopped"};
// {"runtime_profiles": [...]} (null when there are none).
core::Json RuntimeAnswer(const RuntimeInfo& info);
core::Json StopRuntimeAnswer(const std::string& installation_id, bool managed_process_stopped);
core::Json RuntimeProfilesAnswer(const std::vector<RuntimeProfile>& profiles);

}  // namespace talveron::simulation
