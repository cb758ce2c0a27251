#include "internal/server/simapi/routes.h"

namespace talveron::server::simapi {

void RegisterSimulationRoutes(const http::Group& api, SimulationHandler& handler) {
  http::Group simulation = api.Sub("/simulation");
  SimulationHandler* h = &handler;
  simulation.Get("/runtime-installations",
                 [h](http::ResponseWriter& w, http::Request& r) { h->HandleRuntimeInstallations(w, r); });
  simulation.Put("/runtime-installations/{installation_id}/enabled",
                 [h](http::ResponseWriter& w, http::Request& r) { h->HandleSetRuntimeInstallationEnabled(w, r); });
}

api::RouteModule SimulationRoutes(SimulationHandler& handler) {
  SimulationHandler* h = &handler;
  return [h](const http::Group&, const http::Group& api) { RegisterSimulationRoutes(api, *h); };
}

}  // namespace talveron::server::simapi
