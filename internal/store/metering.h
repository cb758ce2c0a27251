// Metering (one row per model call with its token counts and estimated
// cost) and the overviews of recorded data for performance views.
//
// None of these records has a JSON form of its own; the HTTP layer builds
// its own views.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// One model call (row of metering).
struct Metering {
  int64_t ID = 0;  // assigned by the database on insert (ascending)
  std::string TraceID;  // the trace of the run that made the call
  std::string Agent;
  std::string Role;
  std::string Model;
  std::string Purpose;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;      // as reported with the call
  double CostEstimate = 0;      // computed by the caller from the model's prices
  core::Time CreatedAt;         // when the row was written (given by the caller)
};

// Filter and page of QueryMetering and CountMetering. An empty text and an
// unset (zero) time do not filter; both time bounds are inclusive.
struct MeteringFilter {
  std::string TraceID;
  std::string Model;
  std::string Agent;
  core::Time Since;
  core::Time Until;
  int64_t Limit = 0;   // 1 or more; otherwise kDefaultMeteringLimit
  int64_t Offset = 0;  // applied when above 0
};

// The page size of QueryMetering when the filter gives none.
inline constexpr int64_t kDefaultMeteringLimit = 500;

// One aggregate line per model, agent and purpose.
struct MeteringSummary {
  std::string Model;
  std::string Agent;
  std::string Purpose;
  int64_t Calls = 0;  // number of rows
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  double CostEstimate = 0;
};

// The spans of one kind.
struct SpanKindStat {
  std::string Kind;
  int64_t Spans = 0;
  int64_t DurationMs = 0;  // sum of their durations
};

// The window of time and the counts that traces, metering and runs cover.
// A time is unset (zero) when there is no row to take it from.
struct PerfWindow {
  core::Time TraceEarliest;  // earliest started_at of any span
  core::Time TraceLatest;    // latest started_at of any span
  int64_t Traces = 0;        // distinct trace ids among the spans
  int64_t Spans = 0;
  core::Time MeteringEarliest;  // earliest created_at of any metering row
  core::Time MeteringLatest;    // latest created_at of any metering row
  int64_t MeteringCalls = 0;
  int64_t Runs = 0;  // rows of run_sessions
};

// A WHERE clause (" WHERE a = ? AND b = ?", or "" when nothing filters) and
// its arguments in order.
struct WhereClause {
  std::string SQL;
  std::vector<Arg> Args;
};

// The conditions of the filter's set fields, in the order trace, model,
// agent, since, until. Limit and Offset play no part.
WhereClause meteringWhere(const MeteringFilter& filter);

}  // namespace talveron::store
