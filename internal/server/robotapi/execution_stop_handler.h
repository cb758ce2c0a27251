// The routes that steer a running robot execution: stopping it, by its id
// or through its robot, and answering its agent request. Thin: each checks
// its input and the caller's project, then makes one call to the robot
// service.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::app {
class Robots;
}
namespace talveron::robot {
class Service;
}

namespace talveron::server::robotapi {

class RobotsHandler;

class ExecutionStopHandler {
 public:
  // All three must outlive the handler; devices gives the project check.
  ExecutionStopHandler(robot::Service& service, app::Robots& robots, RobotsHandler& devices)
      : service_(service), robots_(robots), devices_(devices) {}

  // POST /robot-executions/{execution_id}/stop {"reason"}: 202
  // {"execution"} in "stopping". A missing or unreadable body stops with an
  // empty reason.
  void HandleStopExecution(http::ResponseWriter& w, http::Request& r);
  // POST /devices/{robot_id}/stop {"execution_id", "reason"}: the stop of
  // that robot's execution; 202 {"accepted": true, "execution"}.
  void HandleStopDevice(http::ResponseWriter& w, http::Request& r);
  // POST /robot-executions/{execution_id}/agent-reply: the body object goes
  // to the pilot unchanged; 202 {"accepted": true}.
  void HandleAgentReply(http::ResponseWriter& w, http::Request& r);

 private:
  robot::Service& service_;
  app::Robots& robots_;
  RobotsHandler& devices_;
};

// The route module of these routes under "/api/v1".
api::RouteModule ExecutionStopRoutes(ExecutionStopHandler& handler);

}  // namespace talveron::server::robotapi
