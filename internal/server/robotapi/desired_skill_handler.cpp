/*
 * Records which skill a robot should have and answers with the robot's state. Three public
 * handlers narrow down to two private ones: Desire for install, enable and disable, which differ
 * only in the enabled flag, and Remove for uninstall and delete, which differ only in the answer.
 * Both make the change through the robot service first and read the device view after it, in
 * WriteAccepted. A robot without a readable view is still a 202, since the change is made by then.
 */
#include "internal/server/robotapi/desired_skill_handler.h"

#include <string>
#include <utility>

#include "internal/app/robots.h"
#include "internal/robot/service.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {

namespace {

// The answer of every route: {"accepted": true, key: value, "robot": the
// robot's device view, or null when it cannot be read}.
void WriteAccepted(http::ResponseWriter& w, robot::Service& service, const std::string& robot_id, const char* key,
                   core::Json value) {
  auto device = service.Device(robot_id);
  core::Json body = core::Json::object();
  body["accepted"] = true;
  body[key] = std::move(value);
  body["robot"] = device ? std::move(*device) : core::Json(nullptr);
  http::WriteJSON(w, 202, body);
}

}  // namespace

void DesiredSkillHandler::Desire(http::ResponseWriter& w, http::Request& r, bool enabled) {
  const std::string robot_id = r.Param("robot_id");
  auto desired = service_.SetDesiredSkill(robot_id, r.Param("name"), r.Param("version"), enabled);
  // An error does not mean that nothing was stored: when the pilot's command queue is full, the
  // desire stays and the answer is an error.
  if (!desired) return WriteRobotError(w, desired.error());
  WriteAccepted(w, service_, robot_id, "desired_skill", ToJson(*desired));
}

// removed_key picks the answer's key: true gives "removed": true, false gives "desired_skill".
void DesiredSkillHandler::Remove(http::ResponseWriter& w, http::Request& r, bool removed_key) {
  // The version of the path is not used: a robot desires one version of a
  // name, and removing the desire names it.
  const std::string robot_id = r.Param("robot_id");
  if (auto removed = service_.RemoveDesiredSkill(robot_id, r.Param("name")); !removed) {
    return WriteRobotError(w, removed.error());
  }
  if (removed_key) return WriteAccepted(w, service_, robot_id, "removed", true);
  // "uninstall" answers the empty desired skill.
  WriteAccepted(w, service_, robot_id, "desired_skill", ToJson(app::RobotDesiredSkill{}));
}

void DesiredSkillHandler::HandleInstallRobotSkill(http::ResponseWriter& w, http::Request& r) { Desire(w, r, true); }

void DesiredSkillHandler::HandleRobotSkillAction(http::ResponseWriter& w, http::Request& r) {
  const std::string action = r.Param("action");
  // Names are compared exactly, so "Enable" falls through to the 404.
  if (action == "enable") return Desire(w, r, true);
  if (action == "disable") return Desire(w, r, false);
  if (action == "uninstall") return Remove(w, r, false);
  http::WriteError(w, 404, "ROBOT_SKILL_ACTION_UNKNOWN", "未知 Robot Skill 操作");
}

void DesiredSkillHandler::HandleDeleteRobotSkill(http::ResponseWriter& w, http::Request& r) { Remove(w, r, true); }

api::RouteModule DesiredSkillRoutes(DesiredSkillHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group devices = api.Sub("/devices");
    // "install" has a route of its own; HandleRobotSkillAction does not know the name and would
    // answer 404 if the request came to it.
    devices.Post("/{robot_id}/skills/{name}/{version}/install",
                 [&h](http::ResponseWriter& w, http::Request& r) { h.HandleInstallRobotSkill(w, r); });
    devices.Post("/{robot_id}/skills/{name}/{version}/{action}",
                 [&h](http::ResponseWriter& w, http::Request& r) { h.HandleRobotSkillAction(w, r); });
    devices.Delete("/{robot_id}/skills/{name}/{version}",
                   [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDeleteRobotSkill(w, r); });
  };
}

}  // namespace talveron::server::robotapi
