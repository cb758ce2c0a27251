/*
 * Answers three GET routes over recorded traces by turning the results of app::Traces into JSON.
 * Each handler takes the user id from the request context and passes it on with the query's
 * project_id, so what the caller may see is decided in the service and not here. A result becomes
 * a 200 body through TraceView, SpanView or direct assignment; a failure goes to WriteFailure,
 * which maps the failed step to an answer. TraceRoutes binds the handlers to their paths.
 */
#include "internal/server/traceapi/traces_handler.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"

namespace talveron::server::traceapi {

namespace {

// A base-10 64-bit integer above 0 (an optional "+" allowed), the whole text.
std::optional<int64_t> PositiveID(std::string_view text) {
  // std::from_chars takes no leading "+", so one is removed here: "+7" is read as 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test comes first because front() needs a character. The sign tests refuse a second
  // sign after the removed one, such as "+-7" or "++7".
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Comparing end with the end of the text refuses "1x", where parsing stops after the 1 without
  // an error. A number too large for int64_t sets ec, and 0 parses well but is refused by the last
  // test.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

void WriteTraceNotFound(http::ResponseWriter& w) { http::WriteError(w, 404, "TRACE_NOT_FOUND", "Trace 不存在"); }

}  // namespace

core::Json TraceView(const app::TraceSummary& trace) {
  // Keys are written out in the order they are assigned, here and in SpanView, so moving a line
  // changes the bytes of the answer.
  core::Json view = core::Json::object();
  view["trace_id"] = trace.trace_id;
  view["name"] = trace.name;
  view["kind"] = trace.kind;
  view["started_at"] = trace.started_at.FormatRFC3339Nano();
  view["duration_ms"] = trace.duration_ms;
  view["span_count"] = trace.span_count;
  return view;
}

core::Json SpanView(const app::TraceSpan& span, bool has_io) {
  core::Json view = core::Json::object();
  view["id"] = span.id;
  view["parent_id"] = span.parent_id;
  view["name"] = span.name;
  view["kind"] = span.kind;
  view["started_at"] = span.started_at.FormatRFC3339Nano();
  view["duration_ms"] = span.duration_ms;
  // The stored text is embedded as a JSON value, not as a quoted string; the fallback keeps one
  // unreadable value from spoiling the whole span list.
  view["attrs"] = http::handlers::RawJSONOr(span.attrs, "{}");
  view["has_io"] = has_io;
  return view;
}

TracesHandler::TracesHandler(app::Traces& traces, log::Logger logger) : traces_(traces), logger_(std::move(logger)) {}

void TracesHandler::WriteFailure(http::ResponseWriter& w, const app::TraceFailure& failure, const std::string& trace_id,
                                 int64_t span_id) {
  // Cases that return are ordinary refusals, answered with 404 and not logged. Cases that break
  // log the error with the ids known at that step and share the internal error below. There is no
  // default, so a new step without a case would reach that answer with no log line.
  switch (failure.step) {
    case app::TraceStep::kProject:
      http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
      return;
    case app::TraceStep::kTraceHidden:
      WriteTraceNotFound(w);
      return;
    case app::TraceStep::kSpanIOMissing:
      http::WriteError(w, 404, "SPAN_IO_NOT_FOUND", "跨度输入输出不存在");
      return;
    case app::TraceStep::kList:
      logger_.Error("查询 trace 列表失败", {{"error", failure.error}});
      break;
    case app::TraceStep::kTraceCheck:
      logger_.Error("校验 Trace Project 归属失败", {{"error", failure.error}, {"trace_id", trace_id}});
      break;
    case app::TraceStep::kSpans:
      logger_.Error("查询 span 明细失败", {{"error", failure.error}, {"trace_id", trace_id}});
      break;
    case app::TraceStep::kSpanMarks:
      logger_.Error("查询 span 输入输出标记失败", {{"error", failure.error}, {"trace_id", trace_id}});
      break;
    case app::TraceStep::kSpanIO:
      logger_.Error("查询 span 输入输出失败", {{"error", failure.error}, {"trace_id", trace_id}, {"span_id", span_id}});
      break;
  }
  // The failure is not passed on, so its text stays in the log.
  http::WriteInternalError(w);
}

void TracesHandler::HandleListTraces(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  // The parsed values, not the raw query, are used for the read and echoed in the body:
  // page=0&page_size=500 is reported as page 1 with size 100.
  http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxListPageSize);
  auto listed = traces_.List(user_id, r.query.Get("project_id"), r.query.Get("trace_id"), page.size, page.Offset());
  if (!listed) {
    // No single trace or span is involved; the project and list steps of WriteFailure use neither
    // argument.
    WriteFailure(w, listed.error(), "", 0);
    return;
  }
  core::Json traces = core::Json::array();
  for (const auto& trace : listed->traces) traces.push_back(TraceView(trace));
  core::Json body = core::Json::object();
  body["page"] = page.page;
  body["page_size"] = page.size;
  body["total"] = listed->total;
  body["traces"] = std::move(traces);
  http::WriteJSON(w, 200, body);
}

void TracesHandler::HandleGetSpans(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string trace_id = r.Param("trace_id");
  auto read = traces_.Spans(user_id, r.query.Get("project_id"), trace_id);
  if (!read) {
    WriteFailure(w, read.error(), trace_id, 0);
    return;
  }
  core::Json spans = core::Json::array();
  // with_io holds the ids of the spans that have captured texts, so has_io is a lookup and the
  // texts themselves are not put in this answer.
  for (const auto& span : read->spans) spans.push_back(SpanView(span, read->with_io.contains(span.id)));
  core::Json body = core::Json::object();
  body["spans"] = std::move(spans);
  http::WriteJSON(w, 200, body);
}

void TracesHandler::HandleGetSpanIO(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string trace_id = r.Param("trace_id");
  // Checked before the service is asked, so a malformed id gets 400 even when the trace is one the
  // caller may not see.
  std::optional<int64_t> span_id = PositiveID(r.Param("span_id"));
  if (!span_id) {
    http::WriteError(w, 400, "BAD_REQUEST", "span_id 不是合法整数");
    return;
  }
  auto io = traces_.SpanTexts(user_id, r.query.Get("project_id"), trace_id, *span_id);
  if (!io) {
    WriteFailure(w, io.error(), trace_id, *span_id);
    return;
  }
  core::Json body = core::Json::object();
  body["input"] = io->input;
  body["input_sha256"] = io->input_sha256;
  body["input_truncated"] = io->input_truncated;
  body["output"] = io->output;
  body["output_sha256"] = io->output_sha256;
  body["output_truncated"] = io->output_truncated;
  body["span_id"] = io->span_id;
  http::WriteJSON(w, 200, body);
}

api::RouteModule TraceRoutes(TracesHandler& h) {
  // The routes go on the second group only. The lambdas keep a reference to h, so the handler must
  // outlive the router that holds them.
  return [&h](const http::Group&, const http::Group& api) {
    api.Get("/traces", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListTraces(w, r); });
    api.Get("/traces/{trace_id}/spans", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetSpans(w, r); });
    api.Get("/traces/{trace_id}/spans/{span_id}/io",
            [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetSpanIO(w, r); });
  };
}

}  // namespace talveron::server::traceapi
