// "/ws/simulation-stream" on the WebSocket listener: the simulation stream
// relay over the simulation services (the runtime's stream addresses) and
// the project access rules, with tokens checked by the authentication
// service.
#pragma once

#include <chrono>
#include <memory>

#include "internal/ws/upgrade_request.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class ProjectAccess;
}
namespace talveron::server::http {
class IoRuntime;
class WsRoutes;
}  // namespace talveron::server::http

namespace talveron::bootstrap {

class SimulationServices;

class SimulationStreamWiring {
 public:
  // The checks before an upgrade run on io's worker pool. Everything named
  // must outlive the wiring; the wiring must go before io (its relays hold
  // sockets of io).
  SimulationStreamWiring(SimulationServices& simulation, store::ProjectAccess& access, server::http::IoRuntime& io,
                         ws::TokenVerifier verify, log::Logger logger);
  ~SimulationStreamWiring();
  SimulationStreamWiring(const SimulationStreamWiring&) = delete;
  SimulationStreamWiring& operator=(const SimulationStreamWiring&) = delete;

  core::Status MountGateways(server::http::WsRoutes& routes);
  // Ends every relay (1001 on both sides), refuses new ones and waits for
  // them until deadline; false when some are left.
  bool CloseAll(std::chrono::steady_clock::time_point deadline);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
