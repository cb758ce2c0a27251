// The robot side of the server: the robot service with its project event
// publisher, pilot enrollment, the enrollment, device, robot execution and
// robot skill package and desired-skill routes of the API, the pilot
// transfer route and the /ws/devices and /ws/pilot gateways.
#pragma once

#include <memory>

#include "internal/server/api/router.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::robot {
class Service;
class PilotEnrollments;
class SkillPackages;
}  // namespace talveron::robot
namespace talveron::server::http {
class IoRuntime;
class WsRoutes;
}  // namespace talveron::server::http

namespace talveron::bootstrap {

struct StoreAreas;

class RobotWiring {
 public:
  // areas, bus and io must outlive the wiring. Token checks of the
  // gateway run on io's worker pool.
  RobotWiring(StoreAreas& areas, event::Bus& bus, server::http::IoRuntime& io, ws::TokenVerifier verify,
              log::Logger logger);
  ~RobotWiring();
  RobotWiring(const RobotWiring&) = delete;
  RobotWiring& operator=(const RobotWiring&) = delete;

  robot::Service& Service();
  robot::PilotEnrollments& Enrollments();
  // Publication and reading of robot skill packages.
  robot::SkillPackages& SkillPackages();
  // The API routes of pilot enrollments, devices, robot executions, robot
  // skill packages and ability debugging, and the pilot transfer route.
  server::api::RouteModule Routes();
  // Adds "/ws/devices" and "/ws/pilot" to the WebSocket listener's table.
  core::Status MountGateways(server::http::WsRoutes& routes);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
