/*
 * Turns HTTP requests into calls on the robot service and reads of the execution store, and
 * answers JSON. Routes that name a project check its ownership first; the read of one execution
 * has to load the record before it knows which project to check. An absent project or execution
 * gets the same 404 as one the caller does not own, so the answer does not tell the two apart.
 * Errors from starting a run, reading events or listing go through WriteRobotError, which picks
 * the status.
 */
#include "internal/server/robotapi/execution_handler.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "internal/app/robots.h"
#include "internal/robot/execution_start.h"
#include "internal/robot/service.h"
#include "internal/server/http/body.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::server::robotapi {

namespace {

constexpr std::string_view kStartFieldsRequired = "skill_name、skill_version 和 request_key 必填";

// The text under key: "" when absent or null, nothing when another type.
std::optional<std::string> OptionalText(const core::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  // Nothing here lets the caller refuse a wrong type such as {"skill_name": 5}, while the "" of an
  // absent key is left to its check for empty values.
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A decimal integer; anything unreadable counts as 0.
int64_t ParseSequence(const std::string& text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" yields 12 with ptr before
  // the x; the end check turns that into 0. Empty text and overflow come back in ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

core::Json ExecutionList(const std::vector<app::RobotExecution>& items) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

void ExecutionHandler::HandleStartSkillDebug(http::ResponseWriter& w, http::Request& r) {
  const std::string project_id = r.Param("id");
  // Ownership is settled before the body is read, so a caller without the project gets 404
  // whatever the body holds.
  if (!devices_.ProjectOwned(r, project_id)) return http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
  auto body = http::ReadJSONBody(r);
  robot::RunRequest request;
  request.project_id = project_id;
  request.robot_id = r.Param("robot_id");
  bool readable = body && body->is_object();
  if (readable) {
    auto name = OptionalText(*body, "skill_name");
    auto version = OptionalText(*body, "skill_version");
    auto key = OptionalText(*body, "request_key");
    auto input = body->find("input");
    // The input may be left out, null or an object; {"input": [1]} makes the whole request
    // unreadable.
    readable = name && version && key && (input == body->end() || input->is_null() || input->is_object());
    if (readable) {
      // Trimming comes before the test for empty values, so a name of only spaces counts as
      // missing.
      request.skill_name = core::TrimSpace(*name);
      request.skill_version = core::TrimSpace(*version);
      request.request_key = core::TrimSpace(*key);
      // An absent and a null input both become {}, so Run gets an object in each case.
      request.input = input == body->end() || input->is_null() ? core::Json::object() : *input;
    }
  }
  if (!readable || request.skill_name.empty() || request.skill_version.empty() || request.request_key.empty()) {
    return http::WriteError(w, 400, "BAD_REQUEST", kStartFieldsRequired);
  }
  robot::RunResult run = service_.Run(r.ctx, request);
  if (run.error) return WriteRobotError(w, *run.error);
  http::WriteJSON(w, 202, core::Json{{"execution", ToJson(run.execution)}});
}

void ExecutionHandler::HandleGetExecution(http::ResponseWriter& w, http::Request& r) {
  auto execution = robots_.Execution(r.Param("execution_id"));
  // The project comes from the stored record, since the path carries only the execution's id.
  if (!execution || !devices_.ProjectOwned(r, execution->project_id)) {
    return http::WriteError(w, 404, "ROBOT_EXECUTION_NOT_FOUND", "Robot Execution 不存在");
  }
  const int64_t after = ParseSequence(r.query.Get("after_sequence"));
  // Asks for 501 events to fill a page of 500: a 501st row proves that more follow without a
  // second query, while exactly 500 rows give has_more false.
  auto events = robots_.ExecutionEvents(execution->id, after, kExecutionEventPage + 1);
  if (!events) return WriteRobotError(w, events.error());
  const bool has_more = events->size() > static_cast<size_t>(kExecutionEventPage);
  if (has_more) events->resize(kExecutionEventPage);
  core::Json list = core::Json::array();
  for (const auto& event : *events) list.push_back(ToJson(event));
  // Taken after the cut, so it names the last event actually sent. With events 1 to 501 and after
  // 0 it is 500, and the next request starts at 501. An empty page returns the caller's own
  // position, so a poller keeps its place.
  const int64_t next = events->empty() ? after : events->back().sequence;
  http::WriteJSON(w, 200,
                  core::Json{{"execution", ToJson(*execution)},
                             {"events", std::move(list)},
                             {"has_more", has_more},
                             {"next_sequence", next}});
}

void ExecutionHandler::HandleListProjectExecutions(http::ResponseWriter& w, http::Request& r) {
  const std::string project_id = r.Param("id");
  if (!devices_.ProjectOwned(r, project_id)) return http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
  auto executions = robots_.Executions(project_id, "", kProjectExecutions);
  if (!executions) return WriteRobotError(w, executions.error());
  http::WriteJSON(w, 200, core::Json{{"executions", ExecutionList(*executions)}});
}

// The lambdas keep a reference to the handler, so it must live as long as the routes. All three go
// into the second group; the first is unused.
api::RouteModule ExecutionRoutes(ExecutionHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    api.Post("/projects/{id}/robots/{robot_id}/skill-executions",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleStartSkillDebug(w, r); });
    api.Get("/projects/{id}/robot-executions",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListProjectExecutions(w, r); });
    api.Get("/robot-executions/{execution_id}",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetExecution(w, r); });
  };
}

}  // namespace talveron::server::robotapi
