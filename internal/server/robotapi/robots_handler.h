// The device routes of the API: the robot list, the device snapshot, one
// robot and a robot's executions.
//
// Each handler checks its input, makes one call to the robot service or
// one read of the store and answers JSON; it keeps no state and writes no
// log.
#pragma once

#include <string>

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/error.h"

namespace talveron::app {
class Robots;
}
namespace talveron::robot {
class Service;
}

namespace talveron::server::robotapi {

// Executions of one robot in its detail answer.
inline constexpr int kDeviceDetailExecutions = 50;

class RobotsHandler {
 public:
  // Both must outlive the handler.
  RobotsHandler(robot::Service& service, app::Robots& robots) : service_(service), robots_(robots) {}

  // GET /devices: the snapshot's robots, filtered by exact "status",
  // "model" and "backend" (trimmed; an empty filter keeps all).
  void HandleListDevices(http::ResponseWriter& w, http::Request& r);
  // GET /devices/snapshot: {"snapshot": ...}.
  void HandleDeviceSnapshot(http::ResponseWriter& w, http::Request& r);
  // GET /devices/{robot_id}: the view, its 50 newest executions and every
  // skill package.
  void HandleGetDevice(http::ResponseWriter& w, http::Request& r);
  // GET /devices/{robot_id}/executions: "project_id" (the caller's) and
  // "limit" (1..200, anything else 100).
  void HandleListExecutions(http::ResponseWriter& w, http::Request& r);

  // Whether the project exists and belongs to the caller.
  bool ProjectOwned(const http::Request& r, const std::string& project_id);

 private:
  robot::Service& service_;
  app::Robots& robots_;
};

// Answers an error of the robot service or the store by its kind:
//   the store's ErrNotFound     404 ROBOT_NOT_FOUND
//   ErrPilotOffline             503 PILOT_OFFLINE
//   ErrRobotBusy                409 ROBOT_BUSY
//   ErrExecutionNotActive       409 ROBOT_EXECUTION_NOT_ACTIVE
//   ErrSkillUnavailable         409 ROBOT_SKILL_UNAVAILABLE
//   ErrAbilityTaskUnknown       409 ABILITY_TASK_UNAVAILABLE
//   ErrRequestConflict          409 ROBOT_REQUEST_CONFLICT
//   ErrInvalidRequest           400 BAD_REQUEST
//   ErrSkillInputInvalid        400 BAD_REQUEST
//   anything else               500 ROBOT_OPERATION_FAILED
// with the error's own text as the message.
void WriteRobotError(http::ResponseWriter& w, const core::Error& err);

// The "limit" query value: a decimal integer; anything unreadable,
// including a number beyond 64 bits, counts as 0.
int64_t ParseLimit(const std::string& text);

// The route module of these routes under "/api/v1/devices".
api::RouteModule DeviceRoutes(RobotsHandler& handler);

}  // namespace talveron::server::robotapi
