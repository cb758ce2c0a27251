// The simulation routes as a route family of the API router.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/simapi/handler.h"

namespace talveron::server::simapi {

// Registers the simulation routes under api ("/api/v1"): the server-wide
// group "/simulation" and the per-project group "/projects/{id}/simulation".
// The handler must outlive the router.
void RegisterSimulationRoutes(const http::Group& api, SimulationHandler& handler);

// RegisterSimulationRoutes as a module for api::RouterDeps.
api::RouteModule SimulationRoutes(SimulationHandler& handler);

}  // namespace talveron::server::simapi
