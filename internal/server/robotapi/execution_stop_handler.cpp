/*
 * Forwards stop requests and agent replies for a robot execution to the robot service. Each method
 * loads the execution and checks that the caller owns its project before it calls the service, so
 * a request for somebody else's execution ends in a 404. Both stop routes end in the same Stop
 * call but treat the body differently: the one by execution id accepts any body, the one by robot
 * needs the id from it.
 */
#include "internal/server/robotapi/execution_stop_handler.h"

#include <optional>
#include <string>

#include "internal/app/robots.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/service.h"
#include "internal/server/http/body.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {

namespace {

constexpr std::string_view kExecutionIDRequired = "execution_id 必填";
constexpr std::string_view kReplyNotObject = "请求体必须是 JSON 对象";

// One answer for an unknown execution, another owner's and, on the device route, another robot's,
// so the caller cannot tell which case it met.
void WriteExecutionNotFound(http::ResponseWriter& w) {
  http::WriteError(w, 404, "ROBOT_EXECUTION_NOT_FOUND", "Robot Execution 不存在");
}

// The text under key: "" when absent or null, nothing when another type.
std::optional<std::string> StopBodyText(const core::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void ExecutionStopHandler::HandleStopExecution(http::ResponseWriter& w, http::Request& r) {
  auto execution = robots_.Execution(r.Param("execution_id"));
  if (!execution || !devices_.ProjectOwned(r, execution->project_id)) return WriteExecutionNotFound(w);
  std::string reason;
  if (auto body = http::ReadJSONBody(r); body && body->is_object()) {
    // A reason of the wrong type, such as {"reason": 5}, is dropped and the stop goes ahead with
    // an empty one; a malformed body does not hold up a stop.
    if (auto text = StopBodyText(*body, "reason")) reason = *text;
  }
  robot::ExecutionResult stopped = service_.Stop(r.ctx, execution->project_id, execution->id, reason);
  if (stopped.error) return WriteRobotError(w, *stopped.error);
  http::WriteJSON(w, 202, core::Json{{"execution", ToJson(stopped.execution)}});
}

void ExecutionStopHandler::HandleStopDevice(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadJSONBody(r);
  std::optional<std::string> execution_id;
  std::optional<std::string> reason;
  if (body && body->is_object()) {
    execution_id = StopBodyText(*body, "execution_id");
    reason = StopBodyText(*body, "reason");
  }
  // Both values start out unset, so an unreadable or non-object body ends here too, as does a
  // reason that is not a string. An absent reason is "" and passes.
  if (!execution_id || !reason || execution_id->empty()) {
    return http::WriteError(w, 400, "BAD_REQUEST", kExecutionIDRequired);
  }
  auto execution = robots_.Execution(*execution_id);
  // The robot in the path must be the one the execution was recorded for. Without this test, a
  // stop sent to r1 could end an execution of r2.
  if (!execution || execution->robot_id != r.Param("robot_id") || !devices_.ProjectOwned(r, execution->project_id)) {
    return WriteExecutionNotFound(w);
  }
  robot::ExecutionResult stopped = service_.Stop(r.ctx, execution->project_id, execution->id, *reason);
  if (stopped.error) return WriteRobotError(w, *stopped.error);
  http::WriteJSON(w, 202, core::Json{{"accepted", true}, {"execution", ToJson(stopped.execution)}});
}

void ExecutionStopHandler::HandleAgentReply(http::ResponseWriter& w, http::Request& r) {
  auto execution = robots_.Execution(r.Param("execution_id"));
  if (!execution || !devices_.ProjectOwned(r, execution->project_id)) return WriteExecutionNotFound(w);
  auto body = http::ReadJSONBody(r);
  // Unlike the stop by id, a reply has no use without its body, so a failed read is answered with
  // the reader's own message.
  if (!body) return http::WriteError(w, 400, "BAD_REQUEST", body.error().Message());
  if (!body->is_object()) return http::WriteError(w, 400, "BAD_REQUEST", kReplyNotObject);
  // The parsed object is passed on as it is; its fields are not checked here.
  if (auto sent = service_.ReplyAgentRequest(execution->id, *body); !sent) return WriteRobotError(w, sent.error());
  http::WriteJSON(w, 202, core::Json{{"accepted", true}});
}

// The handler is captured by reference and must outlive the routes. The device stop is registered
// here, apart from the other "/devices" routes.
api::RouteModule ExecutionStopRoutes(ExecutionStopHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    api.Post("/robot-executions/{execution_id}/stop",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleStopExecution(w, r); });
    api.Post("/robot-executions/{execution_id}/agent-reply",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleAgentReply(w, r); });
    api.Post("/devices/{robot_id}/stop", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleStopDevice(w, r); });
  };
}

}  // namespace talveron::server::robotapi
