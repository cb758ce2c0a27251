// The model usage the HTTP routes report: an aggregate over a recent
// window and the usage records of one trace. Usage rows carry no owner:
// every user sees the same figures.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/store/metering.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::app {

using MeteringRecord = store::Metering;
using MeteringSummaryRow = store::MeteringSummary;

// The usage of the window up to now.
struct MeteringSummary {
  core::Time since;  // now minus the window
  std::vector<MeteringSummaryRow> rows;
};

// One page of a trace's usage records.
struct TraceUsage {
  std::vector<MeteringRecord> records;
  int64_t total = 0;  // the trace's records on every page
};

// Which read of TraceRecords failed.
enum class TraceUsageStep {
  kRecords,  // reading the page
  kCount,    // counting the trace's records
};

struct TraceUsageFailure {
  TraceUsageStep step;
  core::Error error;
};

class Metering {
 public:
  // rows and clock must outlive the service.
  Metering(store::MeteringLog& rows, const core::Clock& clock) : rows_(rows), clock_(clock) {}

  // The usage of the last window (> 0) per model, agent and purpose, most
  // total tokens first.
  core::Result<MeteringSummary> Summary(core::Duration window);
  // A page of the trace's records, oldest first, with the number of all
  // of them; a trace without records is no error.
  std::expected<TraceUsage, TraceUsageFailure> TraceRecords(const std::string& trace_id, int64_t limit, int64_t offset);

 private:
  store::MeteringLog& rows_;
  const core::Clock& clock_;
};

}  // namespace talveron::app
