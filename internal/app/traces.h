// The recorded traces of agent runs as the HTTP routes read them: the trace
// list, the spans of one trace and the captured model input and output of
// one span, each limited to what the caller may see.
//
// A trace belongs to the project of the runs that carry its identifier. A
// caller sees the traces of their own projects (archived ones included) and
// traces that no run carries; the spans and captured texts of a trace whose
// newest run lies in another user's project are answered as missing, so
// that no user reads another user's model input and output.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "internal/store/project_access.h"
#include "internal/store/runs.h"
#include "internal/store/spans.h"
#include "pkg/core/error.h"

namespace talveron::app {

using TraceSummary = store::TraceSummary;
using TraceList = store::TraceList;
using TraceSpan = store::Span;
using SpanIO = store::SpanIO;

// Where a trace read stopped.
enum class TraceStep {
  kProject,        // project_id names no project of the caller, or an archived one
  kTraceHidden,    // the trace is not the caller's (or not of project_id)
  kTraceCheck,     // reading the trace's newest run failed
  kList,           // reading the trace list failed
  kSpans,          // reading the spans failed
  kSpanMarks,      // reading which spans have captured texts failed
  kSpanIOMissing,  // the span has no captured texts in that trace
  kSpanIO,         // reading the captured texts failed
};

struct TraceFailure {
  TraceStep step;
  core::Error error;
};

// The spans of a trace by start, then id, and the ids of those with
// captured texts.
struct TraceSpans {
  std::vector<TraceSpan> spans;
  std::set<int64_t> with_io;
};

class Traces {
 public:
  // The store areas must outlive the service.
  Traces(store::Spans& spans, store::Runs& runs, store::ProjectAccess& access)
      : spans_(spans), runs_(runs), access_(access) {}

  // One page of the traces the caller may see, newest first, with the
  // number of all of them. A non-empty project_id must be a project of the
  // caller that is not archived (kProject) and limits the list to its
  // traces; a non-empty trace_id limits it to that trace.
  std::expected<TraceList, TraceFailure> List(const std::string& user_id, const std::string& project_id,
                                              const std::string& trace_id, int64_t limit, int64_t offset);
  // The spans of a trace the caller may see (CheckTrace).
  std::expected<TraceSpans, TraceFailure> Spans(const std::string& user_id, const std::string& project_id,
                                                const std::string& trace_id);
  // The captured texts of one span of a trace the caller may see
  // (CheckTrace); kSpanIOMissing when the span has none or belongs to
  // another trace.
  std::expected<SpanIO, TraceFailure> SpanTexts(const std::string& user_id, const std::string& project_id,
                                                const std::string& trace_id, int64_t span_id);

 private:
  // With project_id: the trace's newest run must be of that project, and
  // the project the caller's and not archived. Without: a trace carried by
  // no run is open to all, else its newest run's project must be the
  // caller's. Refusals are kTraceHidden; a failed run read kTraceCheck
  // (with project_id only after the ownership check passed).
  std::expected<void, TraceFailure> CheckTrace(const std::string& user_id, const std::string& project_id,
                                               const std::string& trace_id);

  store::Spans& spans_;
  store::Runs& runs_;
  store::ProjectAccess& access_;
};

}  // namespace talveron::app
