/*
 * Answers the device routes from the robot service's snapshot and the execution store, and holds
 * the error mapping and project check that the execution handlers share. A request flows from its
 * query or path values through a service call or store reads into a JSON object. A handler returns
 * at its first failed step, so a body is written only when all its parts were read. Most failures
 * go through WriteRobotError; the device list has its own error code.
 */
#include "internal/server/robotapi/robots_handler.h"

#include <charconv>
#include <utility>

#include "internal/app/errors.h"
#include "internal/app/robots.h"
#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::server::robotapi {

namespace {

template <typename T>
core::Json JsonList(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// Compares the error with each row through core::Is and answers with the first that matches, so
// the order of the rows counts only for an error that matches several. A new error kind needs a
// row here, or it is answered as a 500.
void WriteRobotError(http::ResponseWriter& w, const core::Error& err) {
  struct Row {
    const core::Error& error;
    int status;
    const char* code;
  };
  const Row rows[] = {
      {app::ErrNotFound, 404, "ROBOT_NOT_FOUND"},
      {robot::ErrPilotOffline, 503, "PILOT_OFFLINE"},
      {robot::ErrRobotBusy, 409, "ROBOT_BUSY"},
      {robot::ErrExecutionNotActive, 409, "ROBOT_EXECUTION_NOT_ACTIVE"},
      {robot::ErrSkillUnavailable, 409, "ROBOT_SKILL_UNAVAILABLE"},
      {robot::ErrAbilityTaskUnknown, 409, "ABILITY_TASK_UNAVAILABLE"},
      {robot::ErrRequestConflict, 409, "ROBOT_REQUEST_CONFLICT"},
      // The request's own fault: a missing value, an input the pilot refused.
      {robot::ErrInvalidRequest, 400, "BAD_REQUEST"},
      {robot::ErrSkillInputInvalid, 400, "BAD_REQUEST"},
  };
  for (const Row& row : rows) {
    if (core::Is(err, row.error)) return http::WriteError(w, row.status, row.code, err.Message());
  }
  http::WriteError(w, 500, "ROBOT_OPERATION_FAILED", err.Message());
}

int64_t ParseLimit(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a minus sign but no plus, so the plus is stepped over by hand: "+12" reads
  // as 12.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return 0;
  return value;
}

bool RobotsHandler::ProjectOwned(const http::Request& r, const std::string& project_id) {
  auto project = robots_.ProjectOf(project_id);
  // A failed lookup counts as not owned, so callers need no separate error path and answer 404.
  return project && project->owner_id == auth::UserIDFromContext(r.ctx);
}

void RobotsHandler::HandleListDevices(http::ResponseWriter& w, http::Request& r) {
  auto snap = service_.GetDeviceSnapshot();
  if (!snap) return http::WriteError(w, 500, "ROBOT_LIST_FAILED", snap.error().Message());
  // Only the wanted values are trimmed, not those in the views: a robot whose status is "online "
  // is not found by "online".
  std::pair<const char*, std::string> filters[] = {
      {"status", std::string(core::TrimSpace(r.query.Get("status")))},
      {"model", std::string(core::TrimSpace(r.query.Get("model")))},
      {"backend", std::string(core::TrimSpace(r.query.Get("backend")))},
  };
  core::Json devices = core::Json::array();
  for (auto& view : snap->robots) {
    bool keep = true;
    for (const auto& [key, want] : filters) {
      if (want.empty()) continue;
      auto it = view.find(key);
      // A view that lacks the field, or holds something other than a string there, fails a filter
      // that is set. Filters combine, so one mismatch drops the robot.
      if (it == view.end() || !it->is_string() || it->get<std::string>() != want) keep = false;
    }
    // The snapshot is local to this request, so its views can be moved out instead of copied.
    if (keep) devices.push_back(std::move(view));
  }
  core::Json body = core::Json::object();
  body["devices"] = std::move(devices);
  http::WriteJSON(w, 200, body);
}

void RobotsHandler::HandleDeviceSnapshot(http::ResponseWriter& w, http::Request&) {
  auto snap = service_.GetDeviceSnapshot();
  if (!snap) return WriteRobotError(w, snap.error());
  core::Json body = core::Json::object();
  body["snapshot"] = robot::ToJson(*snap);
  http::WriteJSON(w, 200, body);
}

void RobotsHandler::HandleGetDevice(http::ResponseWriter& w, http::Request& r) {
  const std::string robot_id = r.Param("robot_id");
  // The device is looked up first, so an unknown robot ends in a 404 before the two store reads.
  auto device = service_.Device(robot_id);
  if (!device) return WriteRobotError(w, device.error());
  auto executions = robots_.Executions("", robot_id, kDeviceDetailExecutions);
  if (!executions) return WriteRobotError(w, executions.error());
  auto packages = robots_.SkillPackages();
  if (!packages) return WriteRobotError(w, packages.error());
  core::Json body = core::Json::object();
  body["device"] = std::move(*device);
  body["executions"] = JsonList(*executions);
  body["skill_packages"] = JsonList(*packages);
  http::WriteJSON(w, 200, body);
}

void RobotsHandler::HandleListExecutions(http::ResponseWriter& w, http::Request& r) {
  const std::string project_id = r.query.Get("project_id");
  if (!project_id.empty() && !ProjectOwned(r, project_id)) {
    return http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
  }
  // Anything outside 1..200 means the store's default; a larger value must
  // not wrap into that range on its way to an int.
  const int64_t limit = ParseLimit(r.query.Get("limit"));
  // A value above the range is not cut down to 200: 500 is passed on as 0, just like "abc" or -5.
  const int store_limit = limit >= 1 && limit <= 200 ? static_cast<int>(limit) : 0;
  auto executions = robots_.Executions(project_id, r.Param("robot_id"), store_limit);
  if (!executions) return WriteRobotError(w, executions.error());
  core::Json body = core::Json::object();
  body["executions"] = JsonList(*executions);
  http::WriteJSON(w, 200, body);
}

api::RouteModule DeviceRoutes(RobotsHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group devices = api.Sub("/devices");
    devices.Get("/", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListDevices(w, r); });
    // This fixed path sits beside "/{robot_id}", so "snapshot" cannot serve as a robot id on that
    // route.
    devices.Get("/snapshot", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDeviceSnapshot(w, r); });
    devices.Get("/{robot_id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetDevice(w, r); });
    devices.Get("/{robot_id}/executions",
                [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListExecutions(w, r); });
  };
}

}  // namespace talveron::server::robotapi
