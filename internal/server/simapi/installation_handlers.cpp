// The runtime installation routes: the list and the enabled switch. Any
// signed-in user may use them; they publish no events.
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {

void SimulationHandler::HandleRuntimeInstallations(http::ResponseWriter& w, http::Request&) {
  http::WriteJSON(w, 200, simulation::RuntimeInstallationsAnswer(deps_.installations->RuntimeInstallations()));
}

void SimulationHandler::HandleSetRuntimeInstallationEnabled(http::ResponseWriter& w, http::Request& r) {
  simulation::SetEnabledRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kInstallationSwitchBodyLimit)) return;
  auto result = deps_.installations->SetRuntimeInstallationEnabled(r.ctx, r.Param("installation_id"), request.enabled);
  if (!result) {
    WriteError(w, r, result.error());
    return;
  }
  http::WriteJSON(w, 200, simulation::SetEnabledAnswer(*result));
}

}  // namespace talveron::server::simapi
