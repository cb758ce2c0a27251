/*
 * Turns two HTTP routes into calls on the robot service for debugging an ability. A start body is
 * first read into a DebugStart, where an unreadable body, a field of the wrong type and an input
 * that is neither object nor null all end as nothing; the start handler answers those and empty
 * texts with one and the same 400. The stop handler works from the path alone. AbilityDebugRoutes
 * binds both handlers to their paths by reference, so the handler must outlive the routes.
 */
#include "internal/server/robotapi/ability_debug_handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/robot/service.h"
#include "internal/server/http/body.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {

namespace {

constexpr std::string_view kDebugFieldsRequired = "ability_instance_id 和 task_name 必填";

// The start body's fields; nothing when the body is not an object of them.
struct DebugStart {
  std::string ability_instance_id;
  std::string task_name;
  core::Json input;  // null when absent
};

// A text field of the body: "" when absent or null, nothing for another
// type.
std::optional<std::string> DebugField(const core::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<DebugStart> ReadDebugStart(const http::Request& r) {
  auto body = http::ReadJSONBody(r);
  if (!body || !body->is_object()) return std::nullopt;
  auto instance = DebugField(*body, "ability_instance_id");
  auto task = DebugField(*body, "task_name");
  if (!instance || !task) return std::nullopt;
  DebugStart start{std::move(*instance), std::move(*task), nullptr};
  // An absent input and an explicit null both leave start.input null, so the service sees no
  // difference. An array, a text or a number is refused.
  if (auto input = body->find("input"); input != body->end()) {
    if (!input->is_null() && !input->is_object()) return std::nullopt;
    start.input = *input;
  }
  return start;
}

}  // namespace

void AbilityDebugHandler::HandleStartAbilityDebug(http::ResponseWriter& w, http::Request& r) {
  auto start = ReadDebugStart(r);
  // The test of start has to come first, as the later ones dereference it. The texts are not
  // trimmed, so " " passes.
  if (!start || start->ability_instance_id.empty() || start->task_name.empty()) {
    return http::WriteError(w, 400, "BAD_REQUEST", kDebugFieldsRequired);
  }
  auto record =
      service_.StartAbilityDebug(r.Param("robot_id"), start->ability_instance_id, start->task_name, start->input);
  if (!record) return WriteRobotError(w, record.error());
  // Success is 202 and not 200: the record comes back as "starting", with the command queued for
  // the pilot.
  http::WriteJSON(w, 202, core::Json{{"debug_execution", std::move(*record)}});
}

void AbilityDebugHandler::HandleStopAbilityDebug(http::ResponseWriter& w, http::Request& r) {
  auto record = service_.StopAbilityDebug(r.Param("robot_id"), r.Param("debug_id"));
  if (!record) return WriteRobotError(w, record.error());
  http::WriteJSON(w, 202, core::Json{{"debug_execution", std::move(*record)}});
}

api::RouteModule AbilityDebugRoutes(AbilityDebugHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    api.Post("/devices/{robot_id}/abilities/debug",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleStartAbilityDebug(w, r); });
    api.Post("/devices/{robot_id}/abilities/debug/{debug_id}/stop",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleStopAbilityDebug(w, r); });
  };
}

}  // namespace talveron::server::robotapi
