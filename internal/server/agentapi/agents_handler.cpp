/*
 * Turns HTTP requests about agents into calls on the agent runtime and turns the runtime's results
 * or errors into JSON answers. AgentRoutes binds the URL patterns to the handler methods, which
 * take ids from the path and the user from the request context. The two PUT handlers first decode
 * the body through DecodeBody, which picks the FromJson overload by request type. Handlers keep no
 * state between requests beyond the runtime reference. An error answer is followed by a return, so
 * a request gets one answer.
 */
#include "internal/server/agentapi/agents_handler.h"

#include <string>

#include "internal/agent/runtime/agent_tool_view.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/service.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::agentapi {

namespace {

// Request bodies: keys the record does not know are ignored, and a key
// with no exact match matches one that differs only in letter case.
core::JsonFields::Options RequestKeys() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// The handler passes these fields on without checking them, empty ones included. Whether a value
// is acceptable is decided by the runtime's UpdateAgentModels, whose refusal text reaches the
// client.
struct UpdateAgentModelsRequest {
  std::string model;
  std::string reasoning_effort;
  std::string reasoning_visibility;
};

// The outcome of the Text calls is read only through Done(), so Done() has to come last, and a new
// field belongs in the chain before it.
core::Status FromJson(const core::Json& value, UpdateAgentModelsRequest& out) {
  core::JsonFields f(value, "updateAgentModelsRequest", RequestKeys());
  f.Text("model", out.model)
      .Text("reasoning_effort", out.reasoning_effort)
      .Text("reasoning_visibility", out.reasoning_visibility);
  return f.Done();
}

// Only endpoint_id is required, and that rule is kept by HandleUpdateSessionAgentModel, not by
// FromJson. An empty reasoning_effort goes to the runtime as it is.
struct UpdateSessionAgentModelRequest {
  std::string endpoint_id;
  std::string reasoning_effort;
};

core::Status FromJson(const core::Json& value, UpdateSessionAgentModelRequest& out) {
  core::JsonFields f(value, "updateSessionAgentModelRequest", RequestKeys());
  f.Text("endpoint_id", out.endpoint_id).Text("reasoning_effort", out.reasoning_effort);
  return f.Done();
}

// Reads the first JSON value of the body into out; what follows it is not
// read. An empty body fails.
template <typename T>
bool DecodeBody(const http::Request& r, T& out) {
  // The parse result is tested before it is dereferenced. The reason for a failure is dropped
  // here, so callers can't tell broken JSON from a field that FromJson refused and answer both
  // with one fixed text.
  auto value = core::ParseFirstValue(r.body);
  return value && FromJson(*value, out);
}

core::Json AgentList(const std::vector<agent::runtime::AgentInfo>& agents) {
  // Starting from an explicit array makes an empty roster or recipient list come out as [] and not
  // as null.
  core::Json list = core::Json::array();
  for (const auto& info : agents) list.push_back(agent::runtime::ToJson(info));
  return list;
}

// The runtime's answer for a conversation that is not the caller's, else
// its text as a bad request.
void WriteSessionReadError(http::ResponseWriter& w, const core::Error& err) {
  // Tested before the general case, since the fallback below would turn this error into a 400 too.
  if (core::Is(err, agent::runtime::ErrSessionNotFound)) {
    http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "会话不存在");
    return;
  }
  http::WriteError(w, 400, "BAD_REQUEST", err.Message());
}

}  // namespace

void AgentsHandler::HandleListAgents(http::ResponseWriter& w, http::Request&) {
  core::Json body = core::Json::object();
  body["agents"] = AgentList(runtime_.Roster());
  http::WriteJSON(w, 200, body);
}

void AgentsHandler::HandleUpdateAgentModels(http::ResponseWriter& w, http::Request& r) {
  UpdateAgentModelsRequest req;
  if (!DecodeBody(r, req)) {
    http::WriteError(w, 400, "BAD_REQUEST", "请求体不是合法 JSON");
    return;
  }
  auto updated =
      runtime_.Models().UpdateAgentModels(r.Param("id"), req.model, req.reasoning_effort, req.reasoning_visibility);
  if (!updated) {
    http::WriteError(w, 400, "BAD_REQUEST", updated.error().Message());
    return;
  }
  core::Json body = core::Json::object();
  body["ok"] = true;
  http::WriteJSON(w, 200, body);
}

void AgentsHandler::HandleListSessionAgents(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string session_id = r.Param("id");
  // Comes before the recipients call because only this call's failure goes through
  // WriteSessionReadError. With the order swapped, a conversation that is not the caller's could
  // be answered with 400 instead of 404.
  auto models = runtime_.Models().ListSessionAgentModels(user_id, session_id);
  if (!models) {
    WriteSessionReadError(w, models.error());
    return;
  }
  auto recipients = runtime_.ListConversationRecipients(user_id, session_id);
  if (!recipients) {
    http::WriteError(w, 400, "BAD_REQUEST", recipients.error().Message());
    return;
  }
  // Built only once both reads have succeeded, so the client never gets one list without the
  // other.
  core::Json agents = core::Json::array();
  for (const auto& model : *models) agents.push_back(agent::runtime::ToJson(model));
  core::Json body = core::Json::object();
  body["agents"] = std::move(agents);
  body["recipients"] = AgentList(*recipients);
  http::WriteJSON(w, 200, body);
}

void AgentsHandler::HandleListSessionAgentTools(http::ResponseWriter& w, http::Request& r) {
  auto tools =
      runtime_.ListSessionAgentTools(r.ctx, auth::UserIDFromContext(r.ctx), r.Param("id"), r.Param("agent_id"));
  if (!tools) {
    WriteSessionReadError(w, tools.error());
    return;
  }
  http::WriteJSON(w, 200, agent::runtime::ToJson(*tools));
}

void AgentsHandler::HandleUpdateSessionAgentModel(http::ResponseWriter& w, http::Request& r) {
  UpdateSessionAgentModelRequest req;
  // The order matters: endpoint_id is looked at only after decoding succeeded. A body such as
  // {"reasoning_effort": "high"} decodes but leaves endpoint_id empty, so it ends in the same 400
  // as broken JSON.
  if (!DecodeBody(r, req) || req.endpoint_id.empty()) {
    http::WriteError(w, 400, "BAD_REQUEST", "endpoint_id 不能为空");
    return;
  }
  auto changed = runtime_.Models().SetSessionAgentModel(auth::UserIDFromContext(r.ctx), r.Param("id"),
                                                        r.Param("agent_id"), req.endpoint_id, req.reasoning_effort);
  if (!changed) {
    // A true result means the shared helper has already written the answer, so nothing more may be
    // written. On false the error is still unanswered and falls to the busy test and then to the
    // general 400.
    if (http::handlers::WriteConversationWriteError(w, changed.error(), agent::runtime::ErrSessionNotFound)) return;
    if (core::Is(changed.error(), agent::runtime::ErrSessionBusy)) {
      http::WriteError(w, 409, "SESSION_BUSY", "会话正在运行，模型将在空闲后才能切换");
      return;
    }
    http::WriteError(w, 400, "BAD_REQUEST", changed.error().Message());
    return;
  }
  core::Json body = core::Json::object();
  body["agent"] = agent::runtime::ToJson(*changed);
  http::WriteJSON(w, 200, body);
}

// The routes hold h by reference, so the handler must outlive the router they are added to. Names
// in braces must match the r.Param calls: {id} is an agent in "/agents/{id}/models" but a
// conversation under "/chat/sessions", where the agent is {agent_id}.
api::RouteModule AgentRoutes(AgentsHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    api.Get("/agents", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListAgents(w, r); });
    api.Put("/agents/{id}/models",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleUpdateAgentModels(w, r); });
    api.Get("/chat/sessions/{id}/agents",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListSessionAgents(w, r); });
    api.Get("/chat/sessions/{id}/agents/{agent_id}/tools",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListSessionAgentTools(w, r); });
    api.Put("/chat/sessions/{id}/agents/{agent_id}/model",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleUpdateSessionAgentModel(w, r); });
  };
}

}  // namespace talveron::server::agentapi
