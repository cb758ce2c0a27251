// The ability debug routes of the API: starting one task of an ability
// instance on a robot by hand and stopping it. Thin: each checks its input,
// makes one call to the robot service and answers 202 with
// {"debug_execution": the record}; failures through WriteRobotError.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::robot {
class Service;
}

namespace talveron::server::robotapi {

class AbilityDebugHandler {
 public:
  // service must outlive the handler.
  explicit AbilityDebugHandler(robot::Service& service) : service_(service) {}

  // POST /devices/{robot_id}/abilities/debug with {"ability_instance_id",
  // "task_name", "input"}: both texts required (400 BAD_REQUEST otherwise,
  // and for a body that cannot be read as such an object).
  void HandleStartAbilityDebug(http::ResponseWriter& w, http::Request& r);
  // POST /devices/{robot_id}/abilities/debug/{debug_id}/stop; no body.
  void HandleStopAbilityDebug(http::ResponseWriter& w, http::Request& r);

 private:
  robot::Service& service_;
};

// The route module of these routes under "/api/v1".
api::RouteModule AbilityDebugRoutes(AbilityDebugHandler& handler);

}  // namespace talveron::server::robotapi
