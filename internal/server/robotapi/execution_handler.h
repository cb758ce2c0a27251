// The robot execution routes of the API: starting a skill execution in a
// project, reading one execution with its events, and a project's
// executions. Thin: each checks its input and the caller's project, makes
// one call to the robot service or one store read and answers JSON.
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

// Events in one execution answer, and executions in a project's list.
inline constexpr int kExecutionEventPage = 500;
inline constexpr int kProjectExecutions = 200;

class ExecutionHandler {
 public:
  // All three must outlive the handler; devices gives the project check.
  ExecutionHandler(robot::Service& service, app::Robots& robots, RobotsHandler& devices)
      : service_(service), robots_(robots), devices_(devices) {}

  // POST /projects/{id}/robots/{robot_id}/skill-executions: 202
  // {"execution"}; the request's cancellation reaches Run.
  void HandleStartSkillDebug(http::ResponseWriter& w, http::Request& r);
  // GET /robot-executions/{execution_id}?after_sequence=N: the execution,
  // up to 500 events after N, "has_more" and "next_sequence".
  void HandleGetExecution(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/robot-executions: the 200 newest.
  void HandleListProjectExecutions(http::ResponseWriter& w, http::Request& r);

 private:
  robot::Service& service_;
  app::Robots& robots_;
  RobotsHandler& devices_;
};

// The route module of these routes under "/api/v1".
api::RouteModule ExecutionRoutes(ExecutionHandler& handler);

}  // namespace talveron::server::robotapi
