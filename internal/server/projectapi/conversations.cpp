#include <chrono>
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/chatapi/chat_handler.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/ws/chat_handlers.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::projectapi {

namespace {


// "project_id" is accepted and not used here.
struct CreateConversationRequest {
  std::string title;
  std::string project_id;
};

core::Status FromJson(const core::Json& value, CreateConversationRequest& out) {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "createSessionRequest", options);
  f.Text("title", out.title).Text("project_id", out.project_id);
  return f.Done();
}

ResourceRef ConversationRef(const store::ChatSession& conversation) {
  ResourceRef ref;
  ref.project_id = conversation.project_id;
  ref.session_id = conversation.id;
  ref.resource_type = "conversation";
  ref.resource_id = conversation.id;
  ref.revision = conversation.revision;
  return ref;
}

core::Json ConversationBody(const store::ChatSession& conversation) {
  core::Json body = core::Json::object();
  body["conversation"] = chatapi::SessionView(conversation);
  return body;
}

}  // namespace

void ProjectsHandler::HandleListConversations(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto conversations = store::Conversations(store_).ListChatSessionsByProjectIncludingArchived(
      project->id, QueryFlag(r, "include_archived"));
  if (!conversations) {
    InternalError(w, "查询 Conversation 失败", conversations.error());
    return;
  }
  core::Json list = core::Json::array();
  for (const auto& conversation : *conversations) list.push_back(chatapi::SessionView(conversation));
  core::Json body = core::Json::object();
  body["conversations"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleCreateConversation(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  if (!project->is_active) {
    http::WriteError(w, 409, "PROJECT_INACTIVE", "请先激活 Project");
    return;
  }
  CreateConversationRequest req;
  if (!DecodeBody(w, r, -1, [&req](const core::Json& value) { return FromJson(value, req); })) return;

  store::ChatSession conversation;
  conversation.id = "cs-" + core::NewUUID();
  conversation.user_id = project->owner_id;
  conversation.project_id = project->id;
  const std::string title(core::TrimUnicodeSpace(req.title));
  conversation.title = title.empty() ? std::string(chatapi::kDefaultSessionTitle) : title;
  conversation.created_at = core::Time::Now();
  conversation.updated_at = conversation.created_at;
  store::Conversations conversations(store_);
  if (WriteStoreError(w, conversations.CreateChatSession(conversation))) return;

  if (deps_.initialize_session) {
    const SessionInitializer& initialize = deps_.initialize_session;
    auto initialized = conversations.WithWritableConversation(
        conversation.user_id, conversation.id,
        [&initialize](const store::ChatSession& session, const store::Project&) { return initialize(session.id); });
    if (!initialized) {
      (void)conversations.DeleteChatSession(conversation.id);  // undone; its own failure changes nothing
      if (!WriteMappedStoreError(w, initialized.error())) {
        InternalError(w, "初始化 Conversation 模型失败", initialized.error());
      }
      return;
    }
  }

  auto stored = conversations.GetChatSession(conversation.id);
  if (!stored) {
    InternalError(w, "读取新建 Conversation 失败", stored.error());
    return;
  }
  PublishResourceEvent(ConversationRef(*stored), "conversation.created", ConversationBody(*stored));
  http::WriteJSON(w, 201, ConversationBody(*stored));
}

void ProjectsHandler::HandleArchiveConversation(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  const std::string conversation_id = r.Param("conversation_id");
  store::Conversations conversations(store_);
  auto current = conversations.GetChatSession(conversation_id);
  if (!current || current->project_id != project->id || current->user_id != project->owner_id || current->archived_at) {
    http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "Conversation 不存在");
    return;
  }
  auto archived = conversations.ArchiveConversation(project->owner_id, project->id, conversation_id, core::Time::Now());
  if (!archived) {
    (void)WriteStoreError(w, core::Fail(archived.error()));  // always answers an error
    return;
  }
  if (auto* evictor = dynamic_cast<ws::SessionEvictor*>(deps_.runtime)) {
    // The limit stays in force until the answer has been written.
    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, chatapi::kEvictionWaitLimit);
    if (auto evicted = evictor->EvictSession(ctx, conversation_id); !evicted) {
      logger_.Warn("Conversation 已归档但运行态缓存清理失败",
                   {{"conversation_id", conversation_id}, {"error", evicted.error()}});
    }
    PublishResourceEvent(ConversationRef(*archived), "conversation.archived", ConversationBody(*archived));
    http::WriteJSON(w, 200, ConversationBody(*archived));
    cancel();
    return;
  }
  PublishResourceEvent(ConversationRef(*archived), "conversation.archived", ConversationBody(*archived));
  http::WriteJSON(w, 200, ConversationBody(*archived));
}

}  // namespace talveron::server::projectapi
