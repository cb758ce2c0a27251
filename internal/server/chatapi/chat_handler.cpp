/*
 * Serves the conversation routes under /chat: creating, listing and archiving sessions, reading
 * their messages, and reading or changing a session's execution policy. A handler takes the user
 * from the request's context, passes the work to the conversations, projects or runtime object,
 * and turns the result or the failure into a JSON answer. Failures of the server's own are logged
 * with their error and mostly answered with a plain internal error. Creating and deleting also
 * publish an event, once the store has returned the changed session.
 */
#include "internal/server/chatapi/chat_handler.h"

#include <chrono>
#include <utility>

#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/execution_policy.h"
#include "internal/agent/runtime/service.h"
#include "internal/app/conversations.h"
#include "internal/app/errors.h"
#include "internal/app/projects.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::chatapi {

namespace {

// The cap of both JSON bodies decoded here, 1048576 bytes; the host-execution update uses it too.
constexpr int64_t kCreateBodyLimit = 1 << 20;

// Both fields may stay empty: HandleCreateSession then puts in the default title and the user's
// active or default project.
struct CreateSessionRequest {
  std::string title;
  std::string project_id;
};

core::Status FromJson(const core::Json& value, CreateSessionRequest& out) {
  core::JsonFields f(value, "createSessionRequest", http::handlers::BodyKeyRules());
  f.Text("title", out.title).Text("project_id", out.project_id);
  return f.Done();
}

// An empty mode is read as "ask" by the handler, and an enabled left out of the body stays false.
struct UpdateHostExecutionRequest {
  std::string mode;
  bool enabled = false;
};

core::Status FromJson(const core::Json& value, UpdateHostExecutionRequest& out) {
  core::JsonFields f(value, "updateHostExecutionRequest", http::handlers::BodyKeyRules());
  f.Text("mode", out.mode).Bool("enabled", out.enabled);
  return f.Done();
}

// Shared by the read and the update of the policy, so both answer in the same shape.
void WriteExecution(http::ResponseWriter& w, const agent::runtime::SessionExecutionPolicyView& view) {
  core::Json body = core::Json::object();
  body["execution"] = agent::runtime::ToJson(view);
  http::WriteJSON(w, 200, body);
}

// The store's refusals of a conversation's project: not the caller's (or
// missing), archived, not active. False when err is none of them.
bool WriteProjectRefusal(http::ResponseWriter& w, const core::Error& err) {
  if (core::Is(err, app::ErrNotFound)) {
    http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
  } else if (core::Is(err, app::ErrProjectArchived)) {
    http::WriteError(w, 410, "PROJECT_ARCHIVED", "Project 已归档");
  } else if (core::Is(err, app::ErrProjectInactive)) {
    http::WriteError(w, 409, "PROJECT_INACTIVE", "请先激活 Project");
  } else {
    // Nothing has been written to w at this point, so the caller can still send its own answer.
    return false;
  }
  return true;
}

// True for an empty body too. These four characters are all the whitespace JSON allows, so such a
// body holds no value at all; the handlers refuse it before DecodeJSON sees it.
bool OnlySpace(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

// The one shape of a session in answers and in events. archived_at is present in either case, as
// null while the session is not archived.
core::Json SessionView(const app::ChatSession& session) {
  core::Json view = core::Json::object();
  view["id"] = session.id;
  view["project_id"] = session.project_id;
  view["title"] = session.title;
  view["archived_at"] = session.archived_at ? core::Json(session.archived_at->FormatRFC3339Nano()) : core::Json();
  view["revision"] = session.revision;
  view["created_at"] = session.created_at.FormatRFC3339Nano();
  view["updated_at"] = session.updated_at.FormatRFC3339Nano();
  return view;
}

// Joins two sources: role and content come from the stored model message, the rest from the row's
// own columns. Without a model message that is a JSON object there is nothing to show, and the
// empty result makes HandleListMessages answer 500.
std::optional<core::Json> MessageView(const app::StoredChatMessage& message) {
  if (!message.message || !message.message->is_object()) return std::nullopt;
  const core::Json& stored = *message.message;
  core::Json view = core::Json::object();
  view["id"] = message.id;
  // A missing key or a value that is not a string reads as "". A content stored as an array of
  // parts would thus appear as an empty text and not as an error.
  auto text_of = [&stored](const char* key) {
    auto it = stored.find(key);
    return it != stored.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  view["role"] = text_of("role");
  view["content"] = text_of("content");
  // Empty columns are left out of the view, while id, role, content, metadata and created_at are
  // in it for every message.
  auto optional = [&view](const char* key, const std::string& value) {
    if (!value.empty()) view[key] = value;
  };
  optional("agent_id", message.agent_id);
  optional("run_id", message.run_id);
  optional("trace_id", message.trace_id);
  optional("provider", message.provider);
  optional("endpoint", message.endpoint);
  optional("model", message.model);
  if (!message.artifact_refs.empty()) view["artifact_refs"] = message.artifact_refs;
  view["metadata"] = http::handlers::RawJSONOr(message.metadata, "{}");
  view["created_at"] = message.created_at.FormatRFC3339Nano();
  if (message.started_at) view["started_at"] = message.started_at->FormatRFC3339Nano();
  return view;
}

ChatHandler::ChatHandler(app::Conversations& conversations, app::Projects& projects, agent::runtime::Service& runtime,
                         event::Bus* bus, log::Logger logger)
    : conversations_(conversations), projects_(projects), runtime_(runtime), bus_(bus), logger_(std::move(logger)) {}

// Callers pass the session as the store returned it, so the view and the revision in the event
// belong to the saved state. Without a bus the event is dropped silently and the request still
// succeeds.
void ChatHandler::PublishConversationEvent(const std::string& type, const app::ChatSession& session) {
  if (bus_ == nullptr) return;
  core::Json payload = core::Json::object();
  payload["conversation"] = SessionView(session);
  event::Envelope envelope = event::NewEnvelope(session.id, event::kChannelDialogue, type, event::kImportanceNormal,
                                                event::MakePayload(std::move(payload)), runtime_.Clock());
  envelope.project_id = session.project_id;
  envelope.resource_type = "conversation";
  envelope.resource_id = session.id;
  envelope.revision = session.revision;
  bus_->Publish(event::kTopicAgentEvents, std::move(envelope));
}

void ChatHandler::HandleCreateSession(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  CreateSessionRequest req;
  if (OnlySpace(r.body)) {
    http::WriteError(w, 400, "BAD_REQUEST", "请求体不是合法 JSON");
    return;
  }
  // On false the refusal has already been written to w, so the handler must return without another
  // answer.
  if (!http::handlers::DecodeJSON(w, r, req, kCreateBodyLimit)) return;

  // A project named by the caller is not checked here. Create refuses one the user cannot write
  // to, and WriteProjectRefusal turns that into 404, 410 or 409.
  std::string project_id = req.project_id;
  if (project_id.empty()) {
    auto active = projects_.ActiveOrDefault(user_id);
    if (!active) {
      logger_.Error("解析活动 Project 失败", {{"user_id", user_id}, {"error", active.error()}});
      http::WriteInternalError(w);
      return;
    }
    project_id = active->id;
  }

  app::NewConversation request;
  request.user_id = user_id;
  request.project_id = project_id;
  request.title = req.title.empty() ? std::string(kDefaultSessionTitle) : req.title;
  auto stored = conversations_.Create(request);
  if (!stored) {
    const app::ConversationFailure& failure = stored.error();
    // The step tells how far the creation got. Only a failed write can be the caller's fault; for
    // the later steps the conversation's id is logged in place of the user's, and the answer is a
    // 500.
    switch (failure.step) {
      case app::ConversationStep::kWrite:
        // A project the caller cannot write to is the request's fault,
        // answered as the project routes answer the same refusals of the
        // store.
        if (WriteProjectRefusal(w, failure.error)) return;
        logger_.Error("创建会话失败", {{"user_id", user_id}, {"error", failure.error}});
        break;
      case app::ConversationStep::kSetup:
        logger_.Error("初始化会话 Agent 模型失败", {{"session_id", failure.conversation_id}, {"error", failure.error}});
        break;
      default:
        logger_.Error("读取新建会话失败", {{"session_id", failure.conversation_id}, {"error", failure.error}});
        break;
    }
    http::WriteInternalError(w);
    return;
  }
  const app::ChatSession& session = *stored;
  logger_.Info("会话已创建", {{"session_id", session.id}, {"user_id", user_id}});
  // Sent only after Create has succeeded as a whole, so a failed setup announces no conversation.
  PublishConversationEvent("conversation.created", *stored);
  core::Json body = core::Json::object();
  body["session"] = SessionView(*stored);
  http::WriteJSON(w, 201, body);
}

void ChatHandler::HandleListSessions(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  // All sessions go out in one answer, without the paging that messages have.
  auto sessions = conversations_.ListByUser(user_id);
  if (!sessions) {
    logger_.Error("查询会话列表失败", {{"user_id", user_id}, {"error", sessions.error()}});
    http::WriteInternalError(w);
    return;
  }
  core::Json list = core::Json::array();
  for (const auto& session : *sessions) list.push_back(SessionView(session));
  core::Json body = core::Json::object();
  body["sessions"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

void ChatHandler::HandleListMessages(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string session_id = r.Param("id");
  // Must come first: Messages and CountMessages take only the session id and would not notice a
  // foreign user. A session of someone else and a missing one get the same 404.
  if (!conversations_.Owned(user_id, session_id)) {
    http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "会话不存在");
    return;
  }
  http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxPageSize);
  auto rows = conversations_.Messages(session_id, page.size, page.Offset());
  if (!rows) {
    logger_.Error("查询会话消息失败", {{"session_id", session_id}, {"error", rows.error()}});
    http::WriteInternalError(w);
    return;
  }
  // The count is a second query beside the page, so a message stored between the two can be in the
  // total and not in the rows.
  auto total = conversations_.CountMessages(session_id);
  if (!total) {
    logger_.Error("统计会话消息失败", {{"session_id", session_id}, {"error", total.error()}});
    http::WriteInternalError(w);
    return;
  }
  core::Json messages = core::Json::array();
  for (const auto& row : *rows) {
    auto view = MessageView(row);
    // One damaged row fails the whole page. Leaving it out would hand the client a history with an
    // unmarked gap and a count that does not fit.
    if (!view) {
      logger_.Error("会话消息缺少模型消息", {{"session_id", session_id}, {"message_id", row.id}});
      http::WriteError(w, 500, "INTERNAL_ERROR", "会话消息数据损坏");
      return;
    }
    messages.push_back(std::move(*view));
  }
  core::Json body = core::Json::object();
  body["messages"] = std::move(messages);
  body["page"] = page.page;
  body["page_size"] = page.size;
  body["total"] = *total;
  http::WriteJSON(w, 200, body);
}

void ChatHandler::HandleGetHostExecution(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  auto view = runtime_.GetSessionExecutionPolicy(user_id, r.Param("id"));
  // Only the missing session has an answer of its own; any other failure is a 400 that carries the
  // runtime's message to the client.
  if (!view) {
    if (core::Is(view.error(), agent::runtime::ErrSessionNotFound)) {
      http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "会话不存在");
    } else {
      http::WriteError(w, 400, "BAD_REQUEST", view.error().Message());
    }
    return;
  }
  WriteExecution(w, *view);
}

void ChatHandler::HandleUpdateHostExecution(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  UpdateHostExecutionRequest req;
  if (OnlySpace(r.body)) {
    http::WriteError(w, 400, "BAD_REQUEST", "请求体不是合法 JSON");
    return;
  }
  if (!http::handlers::DecodeJSON(w, r, req, kCreateBodyLimit)) return;
  // Any other text is passed on as it is: the runtime decides which modes exist, and its refusal
  // ends in the 400 below.
  const std::string mode = req.mode.empty() ? "ask" : req.mode;
  auto view = runtime_.SetSessionExecutionPolicy(user_id, r.Param("id"), mode, req.enabled);
  if (!view) {
    // True means that the helper has recognised the error and written the answer. What it leaves
    // over is either a busy session, answered with 409 so that the client can try again once it is
    // idle, or a 400 with the runtime's message.
    if (http::handlers::WriteConversationWriteError(w, view.error(), agent::runtime::ErrSessionNotFound)) return;
    if (core::Is(view.error(), agent::runtime::ErrSessionBusy)) {
      http::WriteError(w, 409, "SESSION_BUSY", "会话正在运行，空闲后才能修改执行策略");
      return;
    }
    http::WriteError(w, 400, "BAD_REQUEST", view.error().Message());
    return;
  }
  WriteExecution(w, *view);
}

void ChatHandler::HandleDeleteSession(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string session_id = r.Param("id");
  // A delete is an archiving: the event is conversation.archived and the log says the same. The
  // request's context goes along with the call, and the failure's step picks the answer.
  auto stored = conversations_.Delete(r.ctx, user_id, session_id);
  if (!stored) {
    const app::ConversationFailure& failure = stored.error();
    switch (failure.step) {
      case app::ConversationStep::kLookup:
        http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "会话不存在");
        return;
      // The session's run has not ended yet, so the delete is called off and the client is asked
      // to retry. This is expected in normal use, hence a warning and a 409, not an error and a
      // 500.
      case app::ConversationStep::kEvict:
        logger_.Warn("会话运行尚未结束，取消删除", {{"session_id", session_id}, {"error", failure.error}});
        http::WriteError(w, 409, "BAD_REQUEST", "会话正在结束，请稍后重试删除");
        return;
      case app::ConversationStep::kWrite:
        logger_.Error("归档会话失败", {{"session_id", session_id}, {"error", failure.error}});
        break;
      // What remains is reading the session back after the write, so the archiving may already
      // hold although the answer is a 500.
      default:
        logger_.Error("读取已归档会话失败", {{"session_id", session_id}, {"error", failure.error}});
        break;
    }
    http::WriteInternalError(w);
    return;
  }
  PublishConversationEvent("conversation.archived", *stored);
  logger_.Info("会话已归档", {{"session_id", session_id}, {"user_id", user_id}});
  w.WriteHeader(204);
}

// The routes keep a reference to h, so the handler must outlive the router they are added to. They
// all go into the second group; the first is not used.
api::RouteModule ChatRoutes(ChatHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group chat = api.Sub("/chat");
    chat.Post("/sessions", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleCreateSession(w, r); });
    chat.Get("/sessions", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListSessions(w, r); });
    chat.Get("/sessions/{id}/messages",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListMessages(w, r); });
    chat.Get("/sessions/{id}/host-execution",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetHostExecution(w, r); });
    chat.Put("/sessions/{id}/host-execution",
             [&h](http::ResponseWriter& w, http::Request& r) { h.HandleUpdateHostExecution(w, r); });
    chat.Delete("/sessions/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDeleteSession(w, r); });
  };
}

}  // namespace talveron::server::chatapi
