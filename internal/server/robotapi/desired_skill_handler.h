// The desired-skill routes of the API: a user installs, enables, disables
// or uninstalls a robot skill on a robot. Each route records the wish with
// the robot service (which brings the robot's pilot in line when it is
// online) and answers 202 with the robot's device view, or null when the
// robot has none.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::robot {
class Service;
}

namespace talveron::server::robotapi {

class DesiredSkillHandler {
 public:
  // service must outlive the handler.
  explicit DesiredSkillHandler(robot::Service& service) : service_(service) {}

  // POST /devices/{robot_id}/skills/{name}/{version}/install: desires the
  // version enabled. 202 {"accepted": true, "desired_skill", "robot"}.
  void HandleInstallRobotSkill(http::ResponseWriter& w, http::Request& r);
  // POST /devices/{robot_id}/skills/{name}/{version}/{action}: "enable" and
  // "disable" desire the version with that flag, "uninstall" removes the
  // desire of the name (answering the empty desired skill); any other
  // action, spelled in any other case too, 404 ROBOT_SKILL_ACTION_UNKNOWN.
  void HandleRobotSkillAction(http::ResponseWriter& w, http::Request& r);
  // DELETE /devices/{robot_id}/skills/{name}/{version}: removes the desire
  // of the name. 202 {"accepted": true, "removed": true, "robot"}.
  void HandleDeleteRobotSkill(http::ResponseWriter& w, http::Request& r);

 private:
  void Desire(http::ResponseWriter& w, http::Request& r, bool enabled);
  void Remove(http::ResponseWriter& w, http::Request& r, bool removed_key);

  robot::Service& service_;
};

// The route module of these routes under "/api/v1/devices".
api::RouteModule DesiredSkillRoutes(DesiredSkillHandler& handler);

}  // namespace talveron::server::robotapi
