/*
 * Answers the two usage requests from app::Metering. The summary takes an optional window, parses
 * and checks it, and returns the grouped rows with the start of the window; the trace request
 * returns one page of records with a total. Rows pass through the view functions on the way out,
 * and a service failure is logged in detail while the client gets the plain 500.
 */
#include "internal/server/meteringapi/metering_handler.h"

#include <string>
#include <utility>

#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::server::meteringapi {

namespace {

// The tests look for the opening words and for the examples 1h, 24h and 168h, so change the text
// together with them.
constexpr std::string_view kBadWindow =
    "window 参数非法：请使用时长写法（数字加单位 ns、us、ms、s、m、h，可组合），例如 1h、24h、168h";

}  // namespace

// Keys appear in the order they are set; the tests compare the text.
core::Json MeteringSummaryView(const app::MeteringSummaryRow& row) {
  core::Json view = core::Json::object();
  view["model"] = row.model;
  view["agent"] = row.agent;
  view["purpose"] = row.purpose;
  view["calls"] = row.calls;
  view["prompt_tokens"] = row.prompt_tokens;
  view["completion_tokens"] = row.completion_tokens;
  view["total_tokens"] = row.total_tokens;
  view["cost_estimate"] = row.cost_estimate;
  return view;
}

core::Json MeteringRecordView(const app::MeteringRecord& record) {
  core::Json view = core::Json::object();
  view["trace_id"] = record.trace_id;
  view["agent"] = record.agent;
  view["role"] = record.role;
  view["model"] = record.model;
  view["purpose"] = record.purpose;
  view["prompt_tokens"] = record.prompt_tokens;
  view["completion_tokens"] = record.completion_tokens;
  view["total_tokens"] = record.total_tokens;
  view["cost_estimate"] = record.cost_estimate;
  view["created_at"] = record.created_at.FormatRFC3339Nano();
  return view;
}

MeteringHandler::MeteringHandler(app::Metering& metering, log::Logger logger)
    : metering_(metering), logger_(std::move(logger)) {}

void MeteringHandler::HandleSummary(http::ResponseWriter& w, http::Request& r) {
  core::Duration window = kDefaultMeteringWindow;
  // An absent window and an empty one both read as "" and keep the default of 24 hours.
  if (const std::string text = r.query.Get("window"); !text.empty()) {
    auto parsed = core::ParseDuration(text);
    // The parse result is tested first because count() needs a value. Zero or less, such as "0s"
    // or "-1h", would put the start of the window at or after now.
    if (!parsed || parsed->count() <= 0) {
      http::WriteError(w, 400, "BAD_REQUEST", kBadWindow);
      return;
    }
    window = *parsed;
  }
  auto summary = metering_.Summary(window);
  if (!summary) {
    logger_.Error("聚合计量记录失败", {{"window", core::FormatDuration(window)}, {"error", summary.error()}});
    http::WriteInternalError(w);
    return;
  }
  core::Json rows = core::Json::array();
  for (const auto& row : summary->rows) rows.push_back(MeteringSummaryView(row));
  core::Json body = core::Json::object();
  body["rows"] = std::move(rows);
  body["since"] = summary->since.FormatRFC3339Nano();
  // The window in normal form, not as typed: "90m" comes back as "1h30m0s".
  body["window"] = core::FormatDuration(window);
  http::WriteJSON(w, 200, body);
}

void MeteringHandler::HandleTraceMetering(http::ResponseWriter& w, http::Request& r) {
  // The name must match "{id}" in the route below.
  const std::string trace_id = r.Param("id");
  http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxListPageSize);
  auto usage = metering_.TraceRecords(trace_id, page.size, page.Offset());
  if (!usage) {
    // The failed step changes the log message alone; the client sees the same 500 for both.
    const bool counting = usage.error().step == app::TraceUsageStep::kCount;
    logger_.Error(counting ? "统计链路计量明细失败" : "查询链路计量明细失败",
                  {{"trace_id", trace_id}, {"error", usage.error().error}});
    http::WriteInternalError(w);
    return;
  }
  core::Json list = core::Json::array();
  for (const auto& record : usage->records) list.push_back(MeteringRecordView(record));
  core::Json body = core::Json::object();
  body["page"] = page.page;
  body["page_size"] = page.size;
  body["records"] = std::move(list);
  // Counts the records of the trace, not of this page: page 2 of size 1 over two records still
  // gives 2.
  body["total"] = usage->total;
  http::WriteJSON(w, 200, body);
}

// The routes hold h by reference, so the handler must outlive them.
api::RouteModule MeteringRoutes(MeteringHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group metering = api.Sub("/metering");
    metering.Get("/summary", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleSummary(w, r); });
    metering.Get("/traces/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleTraceMetering(w, r); });
  };
}

}  // namespace talveron::server::meteringapi
