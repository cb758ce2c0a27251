// The HTTP routes of a user's conversations under /api/v1/chat: create,
// list, read a conversation's messages, read and change its execution
// policy, and delete (archive) it. Live traffic (messages, runs,
// events) goes over the WebSocket gateways; these routes manage only the
// records.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/conversations.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::app {
class Projects;
}
namespace talveron::event {
class Bus;
}
namespace talveron::agent::runtime {
class Service;
}

namespace talveron::server::chatapi {

// The title of a conversation created without one.
inline constexpr std::string_view kDefaultSessionTitle = "新会话";
// The conversation view: id, project_id, title, archived_at (null while
// live), revision, created_at, updated_at; the owner is not part of it.
core::Json SessionView(const app::ChatSession& session);

// The message view; fails (nothing returned) when the row has no stored
// model message.
std::optional<core::Json> MessageView(const app::StoredChatMessage& message);

class ChatHandler {
 public:
  // conversations, projects and runtime must outlive the handler; bus may
  // be null (then no conversation event is published).
  ChatHandler(app::Conversations& conversations, app::Projects& projects, agent::runtime::Service& runtime,
              event::Bus* bus, log::Logger logger);

  // POST /chat/sessions {"title", "project_id"}: 201 {"session": view}. A
  // project_id that names no project of the caller answers 404
  // PROJECT_NOT_FOUND, an archived one 410 PROJECT_ARCHIVED, an inactive one
  // 409 PROJECT_INACTIVE.
  void HandleCreateSession(http::ResponseWriter& w, http::Request& r);
  // GET /chat/sessions: 200 {"sessions": [...]}, the open conversations of
  // the user, most recently updated first.
  void HandleListSessions(http::ResponseWriter& w, http::Request& r);
  // GET /chat/sessions/{id}/messages?page&page_size (at most 200):
  // 200 {"messages", "page", "page_size", "total"}.
  void HandleListMessages(http::ResponseWriter& w, http::Request& r);
  // GET /chat/sessions/{id}/host-execution: 200 {"execution": policy view}.
  void HandleGetHostExecution(http::ResponseWriter& w, http::Request& r);
  // PUT /chat/sessions/{id}/host-execution {"mode", "enabled"} (empty mode:
  // "ask"): 200 {"execution": policy view after the change}.
  void HandleUpdateHostExecution(http::ResponseWriter& w, http::Request& r);
  // DELETE /chat/sessions/{id}: stops the conversation's run and waits for
  // it (10 s at most), then archives the conversation: 204.
  void HandleDeleteSession(http::ResponseWriter& w, http::Request& r);

 private:
  void PublishConversationEvent(const std::string& type, const app::ChatSession& session);

  app::Conversations& conversations_;
  app::Projects& projects_;
  agent::runtime::Service& runtime_;
  event::Bus* bus_;
  log::Logger logger_;
};

// The route module of these routes under "/api/v1/chat".
api::RouteModule ChatRoutes(ChatHandler& handler);

}  // namespace talveron::server::chatapi
