/*
 * Turns HTTP requests for robot skill packages into calls on the package service, and its results
 * into JSON answers. A request enters through a lambda of RobotSkillRoutes; the handler method
 * takes its input from the route parameters or the body and writes one answer. Failures leave in
 * three ways: listing through WriteRobotError, publishing as a fixed 400, and both reads through
 * the table in WriteRobotSkillReadError.
 */
#include "internal/server/robotapi/skill_package_handler.h"

#include <span>
#include <spanstream>
#include <utility>

#include "internal/app/errors.h"
#include "internal/app/robots.h"
#include "internal/robot/skill_detail.h"
#include "internal/robot/skill_packages.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {

void WriteRobotSkillReadError(http::ResponseWriter& w, const core::Error& err) {
  struct Row {
    const core::Error& error;
    int status;
    const char* code;
  };
  // Tried from top to bottom, the first match wins. Too large and not text share one code, so only
  // the message tells a client which it was.
  const Row rows[] = {
      {app::ErrNotFound, 404, "ROBOT_SKILL_NOT_FOUND"},
      {robot::ErrSkillResourceInvalid, 400, "INVALID_RESOURCE_PATH"},
      {robot::ErrSkillResourceTooLarge, 422, "RESOURCE_NOT_PREVIEWABLE"},
      {robot::ErrSkillResourceNotText, 422, "RESOURCE_NOT_PREVIEWABLE"},
  };
  for (const Row& row : rows) {
    if (core::Is(err, row.error)) return http::WriteError(w, row.status, row.code, err.Message());
  }
  // Reached only when no row matched, for example when the archive of a recorded package is gone
  // from disk.
  http::WriteError(w, 500, "ROBOT_SKILL_READ_FAILED", err.Message());
}

void SkillPackageHandler::HandleListRobotSkills(http::ResponseWriter& w, http::Request&) {
  auto packages = packages_.List();
  if (!packages) return WriteRobotError(w, packages.error());
  // Starts as an array, so that no packages gives {"skills":[]} and not null.
  core::Json skills = core::Json::array();
  for (const auto& package : *packages) skills.push_back(ToJson(package));
  core::Json body = core::Json::object();
  body["skills"] = std::move(skills);
  http::WriteJSON(w, 200, body);
}

void SkillPackageHandler::HandlePublishRobotSkill(http::ResponseWriter& w, http::Request& r) {
  // The stream reads the bytes of r.body in place without a copy, so the body must stay unchanged
  // until publishing returns.
  std::ispanstream upload(std::span<const char>(r.body.data(), r.body.size()));
  auto published = packages_.PublishSkillArchive(upload);
  if (!published) return http::WriteError(w, 400, "ROBOT_SKILL_INVALID", published.error().Message());
  core::Json body = core::Json::object();
  body["skill"] = ToJson(*published);
  http::WriteJSON(w, 201, body);
}

void SkillPackageHandler::HandleGetRobotSkill(http::ResponseWriter& w, http::Request& r) {
  auto detail = packages_.GetSkillPackageDetail(r.Param("name"), r.Param("version"));
  if (!detail) return WriteRobotSkillReadError(w, detail.error());
  core::Json body = core::Json::object();
  body["skill"] = robot::ToJson(*detail);
  http::WriteJSON(w, 200, body);
}

void SkillPackageHandler::HandleGetRobotSkillResource(http::ResponseWriter& w, http::Request& r) {
  // "*" is the rest of the path and may hold slashes: ".../resources/docs/guide.md" gives
  // "docs/guide.md".
  auto read = packages_.ReadSkillPackageResource(r.Param("name"), r.Param("version"), r.Param("*"));
  if (!read) return WriteRobotSkillReadError(w, read.error());
  core::Json body = core::Json::object();
  body["resource"] = robot::ToJson(read->resource);
  body["content"] = std::move(read->content);
  http::WriteJSON(w, 200, body);
}

api::RouteModule RobotSkillRoutes(SkillPackageHandler& h) {
  // The lambdas keep a reference to h, so it must live as long as the routes are served.
  return [&h](const http::Group&, const http::Group& api) {
    http::Group skills = api.Sub("/robot-skills");
    skills.Get("/", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListRobotSkills(w, r); });
    skills.Post("/", [&h](http::ResponseWriter& w, http::Request& r) { h.HandlePublishRobotSkill(w, r); });
    skills.Get("/{name}/{version}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetRobotSkill(w, r); });
    skills.Get("/{name}/{version}/resources/*",
               [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetRobotSkillResource(w, r); });
  };
}

}  // namespace talveron::server::robotapi
