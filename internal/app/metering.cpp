/*
 * Reports model usage from the metering log, either summed over a window that ends at the clock's
 * present or as one page of a trace's records with their total.
 */
#include "internal/app/metering.h"

#include <utility>

namespace talveron::app {

core::Result<MeteringSummary> Metering::Summary(core::Duration window) {
  MeteringSummary summary;
  summary.since = clock_.Now().Add(-window);
  auto rows = rows_.SummarizeMetering(summary.since);
  if (!rows) return core::Fail(rows.error());
  summary.rows = std::move(*rows);
  return summary;
}

std::expected<TraceUsage, TraceUsageFailure> Metering::TraceRecords(const std::string& trace_id, int64_t limit,
                                                                    int64_t offset) {
  store::MeteringFilter filter;
  filter.trace_id = trace_id;
  filter.limit = limit;
  filter.offset = offset;
  auto records = rows_.QueryMetering(filter);
  if (!records) return std::unexpected(TraceUsageFailure{TraceUsageStep::kRecords, records.error()});
  // The count gets a filter of its own carrying only the trace, so the page's limit and offset do
  // not reach it. It is a second read: a record written in between can be counted yet absent from
  // the page.
  store::MeteringFilter all;
  all.trace_id = trace_id;
  auto total = rows_.CountMetering(all);
  if (!total) return std::unexpected(TraceUsageFailure{TraceUsageStep::kCount, total.error()});
  return TraceUsage{std::move(*records), *total};
}

}  // namespace talveron::app
