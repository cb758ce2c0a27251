/*
 * Lists, creates and archives the conversations of one project over HTTP. Each handler first
 * obtains the project through OwnedProject, which answers by itself when the project is missing,
 * foreign or archived, and then works with the ids of the project it got back. Store failures
 * carry the step at which they happened, and that step decides how they are answered. A successful
 * create or archive first publishes a resource event and then sends the same conversation body as
 * the response.
 */
#include <utility>

#include "internal/app/conversations.h"
#include "internal/server/auth/context.h"
#include "internal/server/chatapi/chat_handler.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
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

// Sets both the project and the session, so the event's envelope is tied to the conversation as
// well as to its project. The revision is the conversation's own.
ResourceRef ConversationRef(const app::ChatSession& conversation) {
  ResourceRef ref;
  ref.project_id = conversation.project_id;
  ref.session_id = conversation.id;
  ref.resource_type = "conversation";
  ref.resource_id = conversation.id;
  ref.revision = conversation.revision;
  return ref;
}

core::Json ConversationBody(const app::ChatSession& conversation) {
  core::Json body = core::Json::object();
  body["conversation"] = chatapi::SessionView(conversation);
  return body;
}

}  // namespace

void ProjectsHandler::HandleListConversations(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  // QueryFlag gives false for a missing or unrecognised value, so archived conversations have to
  // be asked for explicitly, for example with include_archived=1.
  auto conversations = conversations_.ListByProject(project->id, QueryFlag(r, "include_archived"));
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
  // OwnedProject lets an inactive project through, so creation has to test for it here; listing
  // and archiving have no such test in their handlers.
  if (!project->is_active) {
    http::WriteError(w, 409, "PROJECT_INACTIVE", "请先激活 Project");
    return;
  }
  CreateConversationRequest req;
  // A limit of -1 switches off the size check in DecodeBody; the body must still parse and decode.
  if (!DecodeBody(w, r, -1, [&req](const core::Json& value) { return FromJson(value, req); })) return;

  app::NewConversation request;
  request.user_id = project->owner_id;
  request.project_id = project->id;
  // A title of "  Plan  " is stored as "Plan", and one made only of white space counts as empty
  // and gets the default title.
  const std::string title(core::TrimUnicodeSpace(req.title));
  request.title = title.empty() ? std::string(chatapi::kDefaultSessionTitle) : title;
  auto stored = conversations_.Create(request);
  if (!stored) {
    const app::ConversationFailure& failure = stored.error();
    if (failure.step == app::ConversationStep::kWrite) {
      (void)WriteStoreError(w, core::Fail(failure.error));  // always answers an error
    } else if (failure.step == app::ConversationStep::kSetup) {
      // WriteMappedStoreError writes nothing when it returns false, so exactly one answer is sent.
      // Calling it directly instead of WriteStoreError lets an unmapped setup failure keep its own
      // log message.
      if (!WriteMappedStoreError(w, failure.error)) InternalError(w, "初始化 Conversation 模型失败", failure.error);
    } else {
      InternalError(w, "读取新建 Conversation 失败", failure.error);
    }
    return;
  }
  PublishResourceEvent(ConversationRef(*stored), "conversation.created", ConversationBody(*stored));
  http::WriteJSON(w, 201, ConversationBody(*stored));
}

void ProjectsHandler::HandleArchiveConversation(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  const std::string conversation_id = r.Param("conversation_id");
  auto archived = conversations_.Archive(r.ctx, project->owner_id, project->id, conversation_id);
  if (!archived) {
    if (archived.error().step == app::ConversationStep::kLookup) {
      // A failed lookup is answered here because the shared store table would turn a not-found
      // error into PROJECT_NOT_FOUND, although the project was found and the conversation was not.
      http::WriteError(w, 404, "CHAT_SESSION_NOT_FOUND", "Conversation 不存在");
    } else {
      (void)WriteStoreError(w, core::Fail(archived.error().error));  // always answers an error
    }
    return;
  }
  PublishResourceEvent(ConversationRef(*archived), "conversation.archived", ConversationBody(*archived));
  http::WriteJSON(w, 200, ConversationBody(*archived));
}

}  // namespace talveron::server::projectapi
