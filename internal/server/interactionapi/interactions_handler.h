// GET /api/v1/interactions: the questions and approval requests put to the
// user across the user's projects, newest first, filtered by status,
// project and conversation. Answering one goes over the WebSocket
// gateways, not through these routes.
#pragma once

#include <string_view>

#include "internal/app/interactions.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::server::interactionapi {

// The interaction view, keys in this order: id, project_id, session_id,
// revision, workflow_id, task_id, ui_kind, source_revision,
// target_agent_id (those five left out when empty or 0), response_schema
// (the stored schema, {} when empty or broken), map_id, map_generation
// (left out when empty or 0), agent, type, status, payload ({} when empty
// or broken), reply (null when empty or broken), run_id, created_at,
// answered_at and expired_at (null when unset), expires_at (left out when
// unset). Cancellation instant, handling state and checkpoint are not
// shown.
core::Json InteractionView(const app::Interaction& interaction);

// Whether status is one of "pending", "answered", "expired", "cancelled"
// (exactly; letter case counts).
bool ValidInteractionStatus(std::string_view status);

class InteractionsHandler {
 public:
  // interactions must outlive the handler.
  InteractionsHandler(app::Interactions& interactions, log::Logger logger);

  // GET /interactions?status&project_id&session_id&page&page_size (at most
  // 100): 200 {"interactions", "page", "page_size", "total"}.
  void HandleListInteractions(http::ResponseWriter& w, http::Request& r);

 private:
  app::Interactions& interactions_;
  log::Logger logger_;
};

// The route module of GET "/api/v1/interactions".
api::RouteModule InteractionRoutes(InteractionsHandler& handler);

}  // namespace talveron::server::interactionapi
