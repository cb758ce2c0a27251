// The trace routes: the recorded traces of agent runs, the spans of one
// trace and the captured model input and output of one span, limited to
// what the caller may see (app::Traces). Read only.
#pragma once

#include "internal/app/traces.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::server::traceapi {

// {"trace_id", "name", "kind", "started_at", "duration_ms", "span_count"}
core::Json TraceView(const app::TraceSummary& trace);
// {"id", "parent_id", "name", "kind", "started_at", "duration_ms", "attrs"
// (the stored attributes as JSON, {} when empty or not JSON), "has_io"}
core::Json SpanView(const app::TraceSpan& span, bool has_io);

class TracesHandler {
 public:
  // traces must outlive the handler.
  TracesHandler(app::Traces& traces, log::Logger logger);

  // GET /traces?page&page_size (at most 100)&trace_id&project_id:
  // 200 {"page", "page_size", "total", "traces"}. A project_id that is not
  // the caller's, or archived: 404 PROJECT_NOT_FOUND "Project 不存在".
  void HandleListTraces(http::ResponseWriter& w, http::Request& r);
  // GET /traces/{trace_id}/spans?project_id: 200 {"spans": [...]}; a trace
  // the caller may not see: 404 TRACE_NOT_FOUND "Trace 不存在".
  void HandleGetSpans(http::ResponseWriter& w, http::Request& r);
  // GET /traces/{trace_id}/spans/{span_id}/io?project_id: 200 {"span_id",
  // "input", "output", "input_truncated", "output_truncated",
  // "input_sha256", "output_sha256"}. A span_id that is not a positive
  // integer: 400 BAD_REQUEST "span_id 不是合法整数"; a trace the caller may
  // not see: 404 TRACE_NOT_FOUND; no captured texts for that span in that
  // trace: 404 SPAN_IO_NOT_FOUND "跨度输入输出不存在".
  void HandleGetSpanIO(http::ResponseWriter& w, http::Request& r);

 private:
  // Answers a failure of the service (logging the unexpected ones).
  void WriteFailure(http::ResponseWriter& w, const app::TraceFailure& failure, const std::string& trace_id,
                    int64_t span_id);

  app::Traces& traces_;
  log::Logger logger_;
};

// The route module of the routes under "/api/v1/traces".
api::RouteModule TraceRoutes(TracesHandler& handler);

}  // namespace talveron::server::traceapi
