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

core::Result<std::vector<MeteringRecord>> Metering::TraceRecords(const std::string& trace_id, int64_t limit,
                                                                 int64_t offset) {
  store::MeteringFilter filter;
  filter.trace_id = trace_id;
  filter.limit = limit;
  filter.offset = offset;
  return rows_.QueryMetering(filter);
}

core::Result<int64_t> Metering::CountTraceRecords(const std::string& trace_id) {
  store::MeteringFilter filter;
  filter.trace_id = trace_id;
  return rows_.CountMetering(filter);
}

}  // namespace talveron::app
