/*
 * Answers the interaction list request. The handler takes the user from the request context,
 * checks the status filter, reads paging and the other filters, asks app::Interactions for rows
 * and a total, and turns the rows into JSON views. A failure at the project step becomes a 404;
 * other failures are logged and become a 500.
 */
#include "internal/server/interactionapi/interactions_handler.h"

#include <string>
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"

namespace talveron::server::interactionapi {

namespace {

core::Json OptionalTime(const std::optional<core::Time>& t) {
  return t ? core::Json(t->FormatRFC3339Nano()) : core::Json();
}

}  // namespace

bool ValidInteractionStatus(std::string_view status) {
  return status == app::kInteractionPending || status == app::kInteractionAnswered ||
         status == app::kInteractionExpired || status == app::kInteractionCancelled;
}

core::Json InteractionView(const app::Interaction& in) {
  core::Json view = core::Json::object();
  // The two helpers write into view through a reference. Their calls stand between the plain
  // assignments because keys come out in the order they are set, which clients see.
  auto text = [&view](const char* key, const std::string& value) {
    if (!value.empty()) view[key] = value;
  };
  auto number = [&view](const char* key, int64_t value) {
    if (value != 0) view[key] = value;
  };
  view["id"] = in.id;
  view["project_id"] = in.project_id;
  view["session_id"] = in.session_id;
  view["revision"] = in.revision;
  text("workflow_id", in.workflow_id);
  text("task_id", in.task_id);
  text("ui_kind", in.ui_kind);
  number("source_revision", in.source_revision);
  text("target_agent_id", in.target_agent_id);
  // Stored JSON text is embedded as a value, not as a quoted string, so the fallback must itself
  // be JSON text: "{}" here, "null" for reply.
  view["response_schema"] = http::handlers::RawJSONOr(in.response_schema, "{}");
  text("map_id", in.map_id);
  number("map_generation", in.map_generation);
  view["agent"] = in.agent;
  view["type"] = in.type;
  view["status"] = in.status;
  view["payload"] = http::handlers::RawJSONOr(in.payload, "{}");
  view["reply"] = http::handlers::RawJSONOr(in.reply, "null");
  view["run_id"] = in.run_id;
  view["created_at"] = in.created_at.FormatRFC3339Nano();
  view["answered_at"] = OptionalTime(in.answered_at);
  view["expired_at"] = OptionalTime(in.expired_at);
  if (in.expires_at) view["expires_at"] = in.expires_at->FormatRFC3339Nano();
  return view;
}

InteractionsHandler::InteractionsHandler(app::Interactions& interactions, log::Logger logger)
    : interactions_(interactions), logger_(std::move(logger)) {}

void InteractionsHandler::HandleListInteractions(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  app::InteractionQuery query;
  query.status = r.query.Get("status");
  // An empty status means no filter. Other text must match exactly, so "Pending" is refused before
  // the service is called.
  if (!query.status.empty() && !ValidInteractionStatus(query.status)) {
    http::WriteError(w, 400, "BAD_REQUEST", "status 参数非法（取值：pending/answered/expired/cancelled）");
    return;
  }
  http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxListPageSize);
  query.project_id = r.query.Get("project_id");
  query.session_id = r.query.Get("session_id");
  auto listed = interactions_.ListForUser(user_id, query, page.size, page.Offset());
  if (!listed) {
    // Foreign, archived and unknown projects share this one answer, so the caller cannot tell
    // which it was.
    if (listed.error().step == app::InteractionListStep::kProject) {
      http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
      return;
    }
    logger_.Error("查询交互记录失败", {{"error", listed.error().error}});
    http::WriteInternalError(w);
    return;
  }
  core::Json interactions = core::Json::array();
  for (const auto& interaction : listed->interactions) interactions.push_back(InteractionView(interaction));
  core::Json body = core::Json::object();
  body["interactions"] = std::move(interactions);
  body["page"] = page.page;
  // The size after capping, so a request for 150 reads 100 here.
  body["page_size"] = page.size;
  // Counts the matches over the whole list, not this page: page 2 of size 2 over three rows has
  // one row and total 3.
  body["total"] = listed->total;
  http::WriteJSON(w, 200, body);
}

// The lambdas hold h by reference, so the handler must outlive the router that keeps them.
api::RouteModule InteractionRoutes(InteractionsHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    api.Get("/interactions", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListInteractions(w, r); });
  };
}

}  // namespace talveron::server::interactionapi
