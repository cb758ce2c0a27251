// The installation operations behind the HTTP API's installation settings,
// and the start-up loading of the installations. Each route is one call
// here; errors map to answers with HTTPErrorFor.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// Stops the process the server manages for an installation; true when one
// was stopped. Implemented by the runtime supervisor.
class InstallationStopper {
 public:
  virtual ~InstallationStopper() = default;
  virtual core::Result<bool> StopRuntimeInstallation(const core::Context& ctx, const std::string& installation_id) = 0;
};

// The body of the enabled switch: {"enabled": boolean}. Unknown keys are
// refused; the key matches exactly or without regard to case.
struct SetEnabledRequest {
  bool enabled = false;
};
core::Status FromJson(const core::Json& value, SetEnabledRequest& out);

struct SetEnabledResult {
  RuntimeInstallationView view;
  bool server_restart_required = false;
};

class RuntimeInstallationService {
 public:
  // catalog may be null (no installations configured); stopper may be null
  // while no supervisor exists.
  RuntimeInstallationService(RuntimeInstallationCatalog* catalog, InstallationStopper* stopper)
      : catalog_(catalog), stopper_(stopper) {}

  // The catalog's views in catalog order; none without a catalog.
  std::optional<std::vector<RuntimeInstallationView>> RuntimeInstallations() const;

  // Enables or disables an installation: the current value writes nothing
  // and needs no restart; a built-in manifest is refused; disabling first
  // stops the installation's managed process.
  core::Result<SetEnabledResult> SetRuntimeInstallationEnabled(const core::Context& ctx,
                                                               const std::string& installation_id, bool enabled);

 private:
  RuntimeInstallationCatalog* catalog_;
  InstallationStopper* stopper_;
};

// Start-up loading of the runtimes folder (the simulation section's
// runtimes_dir): the built-in set when the folder does not exist and is the
// default "configs/runtimes.d", otherwise the folder itself.
core::Result<std::unique_ptr<RuntimeInstallationCatalog>> ConfiguredRuntimeInstallations(
    const std::string& runtimes_dir);

// The JSON answers of the two installation routes.
core::Json RuntimeInstallationsAnswer(const std::optional<std::vector<RuntimeInstallationView>>& views);
core::Json SetEnabledAnswer(const SetEnabledResult& result);

// The answer for a simulation error: status, code and message. The
// sentinels answer 404 SIMULATION_NOT_FOUND, 409 SIMULATION_CONFLICT, 503
// SIMULATION_OFFLINE and 400 BAD_REQUEST (ErrInvalidArgument, with the
// error's text) in this order; any other error 500 INTERNAL_ERROR.
struct HTTPError {
  int status = 500;
  std::string code;
  std::string message;
};
HTTPError HTTPErrorFor(const core::Error& err);

}  // namespace talveron::simulation
