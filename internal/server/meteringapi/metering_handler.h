// GET /api/v1/metering/summary and /api/v1/metering/traces/{id}: the
// language-model usage of a recent window per model, agent and purpose,
// and the usage records of one trace. Usage carries no owner: every user
// sees the same figures.
#pragma once

#include <chrono>

#include "internal/app/metering.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::server::meteringapi {

// The window of the summary when the request names none.
inline constexpr auto kDefaultMeteringWindow = std::chrono::hours(24);

// The summary row: model, agent, purpose, calls, prompt_tokens,
// completion_tokens, total_tokens, cost_estimate.
core::Json MeteringSummaryView(const app::MeteringSummaryRow& row);
// The usage record: trace_id, agent, role, model, purpose, prompt_tokens,
// completion_tokens, total_tokens, cost_estimate, created_at (its own id is
// not shown).
core::Json MeteringRecordView(const app::MeteringRecord& record);

class MeteringHandler {
 public:
  // metering must outlive the handler.
  MeteringHandler(app::Metering& metering, log::Logger logger);

  // GET /metering/summary?window (a duration such as 90m, 1h30m, 168h; 24h
  // when absent): 200 {"rows", "since", "window"}; a window that does not
  // parse or is not positive answers 400.
  void HandleSummary(http::ResponseWriter& w, http::Request& r);
  // GET /metering/traces/{id}?page&page_size (at most 100): 200 {"page",
  // "page_size", "records", "total"}, oldest first; an unknown trace has no
  // records.
  void HandleTraceMetering(http::ResponseWriter& w, http::Request& r);

 private:
  app::Metering& metering_;
  log::Logger logger_;
};

// The route module of these routes under "/api/v1/metering".
api::RouteModule MeteringRoutes(MeteringHandler& handler);

}  // namespace talveron::server::meteringapi
