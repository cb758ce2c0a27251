// Metering (one row per model call with its token counts and estimated
// cost) and the overviews of recorded data for performance views.
//
// None of these records has a JSON form of its own; the HTTP layer builds
// its own views. The field tables give their columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// One model call (row of metering).
struct Metering {
  int64_t id = 0;        // assigned by the database on insert (ascending)
  std::string trace_id;  // the trace of the run that made the call
  std::string agent;
  std::string role;
  std::string model;
  std::string purpose;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;  // as reported with the call
  double cost_estimate = 0;  // computed by the caller from the model's prices
  core::Time created_at;     // when the row was written (given by the caller)
};
inline constexpr auto kMeteringFields = core::Fields<Metering>(
    "Metering", core::Field("id", &Metering::id), core::Field("trace_id", &Metering::trace_id),
    core::Field("agent", &Metering::agent), core::Field("role", &Metering::role),
    core::Field("model", &Metering::model), core::Field("purpose", &Metering::purpose),
    core::Field("prompt_tokens", &Metering::prompt_tokens),
    core::Field("completion_tokens", &Metering::completion_tokens),
    core::Field("total_tokens", &Metering::total_tokens), core::Field("cost_estimate", &Metering::cost_estimate),
    core::Field("created_at", &Metering::created_at));

// Filter and page of QueryMetering and CountMetering. An empty text and an
// unset (zero) time do not filter; both time bounds are inclusive.
struct MeteringFilter {
  std::string trace_id;
  std::string model;
  std::string agent;
  core::Time since;
  core::Time until;
  int64_t limit = 0;   // 1 or more; otherwise kDefaultMeteringLimit
  int64_t offset = 0;  // applied when above 0
};

// The page size of QueryMetering when the filter gives none.
inline constexpr int64_t kDefaultMeteringLimit = 500;

// One aggregate line per model, agent and purpose.
struct MeteringSummary {
  std::string model;
  std::string agent;
  std::string purpose;
  int64_t calls = 0;  // number of rows
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  double cost_estimate = 0;
};

// The spans of one kind.
struct SpanKindStat {
  std::string kind;
  int64_t spans = 0;
  int64_t duration_ms = 0;  // sum of their durations
};

// The window of time and the counts that traces, metering and runs cover.
// A time is unset (zero) when there is no row to take it from.
struct PerfWindow {
  core::Time trace_earliest;  // earliest started_at of any span
  core::Time trace_latest;    // latest started_at of any span
  int64_t traces = 0;         // distinct trace ids among the spans
  int64_t spans = 0;
  core::Time metering_earliest;  // earliest created_at of any metering row
  core::Time metering_latest;    // latest created_at of any metering row
  int64_t metering_calls = 0;
  int64_t runs = 0;  // rows of run_sessions
};

// A WHERE clause (" WHERE a = ? AND b = ?", or "" when nothing filters) and
// its arguments in order.
struct WhereClause {
  std::string sql;
  std::vector<Arg> args;
};

// The conditions of the filter's set fields, in the order trace, model,
// agent, since, until. Limit and Offset play no part.
WhereClause meteringWhere(const MeteringFilter& filter);

// Model call metering and the performance window.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class MeteringLog {
 public:
  explicit MeteringLog(Store& store) : store_(store) {}

  // Inserts the row (its id is ignored) and returns the new id.
  core::Result<int64_t> InsertMetering(const Metering& m);
  // One page of matching rows, oldest (lowest id) first.
  core::Result<std::vector<Metering>> QueryMetering(const MeteringFilter& filter);
  // All matching rows, whatever the filter's limit and offset.
  core::Result<int64_t> CountMetering(const MeteringFilter& filter);
  // One line per model, agent and purpose of the rows created at or after
  // since (all rows when unset); most total tokens first, then by model,
  // agent and purpose.
  core::Result<std::vector<MeteringSummary>> SummarizeMetering(core::Time since);
  // One line per span kind; longest total duration first, then by kind.
  core::Result<std::vector<SpanKindStat>> SummarizeSpanKinds();
  // Counts and time bounds of spans, metering and runs (each read on its
  // own, so they may come from slightly different moments).
  core::Result<PerfWindow> PerfDataWindow();

 private:
  Store& store_;
};

}  // namespace talveron::store
