// The robot skill package routes of the API: the list of published
// packages, publication (the request body is the package archive), the
// detail of one version and the text of one of its files.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/error.h"

namespace talveron::robot {
class SkillPackages;
}

namespace talveron::server::robotapi {

class SkillPackageHandler {
 public:
  // packages must outlive the handler.
  explicit SkillPackageHandler(robot::SkillPackages& packages) : packages_(packages) {}

  // GET /robot-skills: {"skills": every package, by name and version}.
  void HandleListRobotSkills(http::ResponseWriter& w, http::Request& r);
  // POST /robot-skills: 201 {"skill": the record}; any failure 400
  // ROBOT_SKILL_INVALID with its text.
  void HandlePublishRobotSkill(http::ResponseWriter& w, http::Request& r);
  // GET /robot-skills/{name}/{version}: {"skill": the detail}.
  void HandleGetRobotSkill(http::ResponseWriter& w, http::Request& r);
  // GET /robot-skills/{name}/{version}/resources/*: {"resource", "content"}.
  void HandleGetRobotSkillResource(http::ResponseWriter& w, http::Request& r);

 private:
  robot::SkillPackages& packages_;
};

// Answers a failure to read a skill package by its kind, with the error's
// own text:
//   the store's ErrNotFound                            404 ROBOT_SKILL_NOT_FOUND
//   ErrSkillResourceInvalid                            400 INVALID_RESOURCE_PATH
//   ErrSkillResourceTooLarge, ErrSkillResourceNotText  422 RESOURCE_NOT_PREVIEWABLE
//   anything else                                      500 ROBOT_SKILL_READ_FAILED
void WriteRobotSkillReadError(http::ResponseWriter& w, const core::Error& err);

// The route module of these routes under "/api/v1/robot-skills".
api::RouteModule RobotSkillRoutes(SkillPackageHandler& handler);

}  // namespace talveron::server::robotapi
