// The agent routes: the roster with each agent's live status and model
// settings, the change of an agent role's default model, and per
// conversation the model of every agent, the agents the user may address,
// the tools an agent gets and the change of one agent's model. Each route
// is one call into the agent runtime; the runtime limits the conversation
// routes to the caller's own conversations.
//
// The roster and the role defaults are shared by all users: a role default
// changed here applies to every user's later runs of that role.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::agent::runtime {
class Service;
}

namespace talveron::server::agentapi {

class AgentsHandler {
 public:
  // runtime must outlive the handler.
  explicit AgentsHandler(agent::runtime::Service& runtime) : runtime_(runtime) {}

  // GET /agents: 200 {"agents": roster entries}.
  void HandleListAgents(http::ResponseWriter& w, http::Request& r);
  // PUT /agents/{id}/models {"model", "reasoning_effort",
  // "reasoning_visibility"} (empty: the system default endpoint, "auto",
  // "auto"): 200 {"ok": true}. A body that is not JSON: 400 BAD_REQUEST
  // "请求体不是合法 JSON"; any refusal of the runtime (an unknown agent, an
  // unknown endpoint, a bad effort or visibility): 400 BAD_REQUEST with its
  // text.
  void HandleUpdateAgentModels(http::ResponseWriter& w, http::Request& r);
  // GET /chat/sessions/{id}/agents: 200 {"agents": the agents' models,
  // "recipients": the roster entries the user may address}. Not the
  // caller's conversation: 404 CHAT_SESSION_NOT_FOUND "会话不存在"; other
  // failures 400 BAD_REQUEST with their text.
  void HandleListSessionAgents(http::ResponseWriter& w, http::Request& r);
  // GET /chat/sessions/{id}/agents/{agent_id}/tools: 200 the tools record.
  // Errors as HandleListSessionAgents.
  void HandleListSessionAgentTools(http::ResponseWriter& w, http::Request& r);
  // PUT /chat/sessions/{id}/agents/{agent_id}/model {"endpoint_id",
  // "reasoning_effort"}: 200 {"agent": the agent's model after the change}.
  // A body that is not JSON or has no endpoint_id: 400 BAD_REQUEST
  // "endpoint_id 不能为空"; the conversation write refusals
  // (WriteConversationWriteError); a running conversation: 409 SESSION_BUSY
  // "会话正在运行，模型将在空闲后才能切换"; other refusals 400 BAD_REQUEST with
  // their text.
  void HandleUpdateSessionAgentModel(http::ResponseWriter& w, http::Request& r);

 private:
  agent::runtime::Service& runtime_;
};

// The route module of "/api/v1/agents" and of the agent routes under
// "/api/v1/chat/sessions/{id}/agents".
api::RouteModule AgentRoutes(AgentsHandler& handler);

}  // namespace talveron::server::agentapi
