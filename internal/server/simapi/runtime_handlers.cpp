// The runtime routes of installations (test start, probe, stop) and the
// runtime profiles a project can choose from. The installation routes are
// open to any signed-in user, read no body and publish no events.
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/runtime_service.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {

// Writes the error answer itself when the service is absent, so a caller that gets false must
// return without writing.
bool SimulationHandler::HaveRuntimes(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.runtimes != nullptr) return true;
  WriteError(w, r, core::Error::New("仿真 Runtime 服务尚未装配"));
  return false;
}

// Asks the service about the installation and answers in the same shape as the test start below,
// so clients can read both alike.
void SimulationHandler::HandleProbeRuntimeInstallation(http::ResponseWriter& w, http::Request& r) {
  if (!HaveRuntimes(w, r)) return;
  auto info = deps_.runtimes->ProbeRuntimeInstallation(r.ctx, r.Param("installation_id"));
  if (!info) {
    WriteError(w, r, info.error());
    return;
  }
  http::WriteJSON(w, 200, simulation::RuntimeAnswer(*info));
}

// The test start is an ensure call on the installation itself. No project is involved, unlike the
// project's own ensure route.
void SimulationHandler::HandleTestRuntimeInstallation(http::ResponseWriter& w, http::Request& r) {
  if (!HaveRuntimes(w, r)) return;
  auto info = deps_.runtimes->EnsureRuntimeInstallation(r.ctx, r.Param("installation_id"));
  if (!info) {
    WriteError(w, r, info.error());
    return;
  }
  http::WriteJSON(w, 200, simulation::RuntimeAnswer(*info));
}

void SimulationHandler::HandleStopRuntimeInstallation(http::ResponseWriter& w, http::Request& r) {
  if (!HaveRuntimes(w, r)) return;
  // Kept in a local because it is needed twice, for the stop and for the answer.
  const std::string installation_id = r.Param("installation_id");
  auto stopped = deps_.runtimes->StopRuntimeInstallation(r.ctx, installation_id);
  if (!stopped) {
    WriteError(w, r, stopped.error());
    return;
  }
  // The stop result does not stand alone: the answer is put together from the requested identifier
  // and that result.
  http::WriteJSON(w, 200, simulation::StopRuntimeAnswer(installation_id, *stopped));
}

// The profiles come from the service without regard to the project; the path's project serves only
// for the ownership check, which runs first.
void SimulationHandler::HandleRuntimeProfiles(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (!HaveRuntimes(w, r)) return;
  http::WriteJSON(w, 200, simulation::RuntimeProfilesAnswer(deps_.runtimes->RuntimeProfiles()));
}

}  // namespace talveron::server::simapi
