/*
 * Reads traces, their spans and captured texts on behalf of one user. List leaves visibility to
 * the store by passing the viewer in the filter, while Spans and SpanTexts go through CheckTrace
 * before they touch any span. Each failure carries the TraceStep at which it arose, next to the
 * store's error.
 */
#include "internal/app/traces.h"

#include <utility>

#include "internal/store/errors.h"

namespace talveron::app {

namespace {

std::unexpected<TraceFailure> Failed(TraceStep step, core::Error error) {
  return std::unexpected(TraceFailure{step, std::move(error)});
}

}  // namespace

std::expected<TraceList, TraceFailure> Traces::List(const std::string& user_id, const std::string& project_id,
                                                    const std::string& trace_id, int64_t limit, int64_t offset) {
  if (!project_id.empty()) {
    if (auto owned = access_.ProjectOwnedByUser(user_id, project_id); !owned) {
      return Failed(TraceStep::kProject, owned.error());
    }
  }
  store::TraceFilter filter;
  filter.project_id = project_id;
  filter.trace_id = trace_id;
  // Set even when project_id is empty, since the ownership check above is skipped then and the
  // viewer is what limits the list.
  filter.viewer_id = user_id;
  auto list = spans_.ListTraces(filter, limit, offset);
  if (!list) return Failed(TraceStep::kList, list.error());
  return std::move(*list);
}

std::expected<void, TraceFailure> Traces::CheckTrace(const std::string& user_id, const std::string& project_id,
                                                     const std::string& trace_id) {
  auto run = runs_.GetRunSessionByTraceID(trace_id);
  // Separates a trace that no run carries from a run read that failed; the two are answered
  // differently below.
  const bool no_run = !run && core::Is(run.error(), store::ErrNotFound);
  if (project_id.empty()) {
    if (no_run) return {};
    if (!run) return Failed(TraceStep::kTraceCheck, run.error());
    // An archived project is still its owner's.
    auto owned = access_.ProjectOwnedByUser(user_id, run->project_id);
    // Only this branch lets an archived project pass; when project_id is given, the ownership
    // check further down refuses it.
    if (!owned && !core::Is(owned.error(), store::ErrProjectArchived)) {
      return Failed(TraceStep::kTraceHidden, owned.error());
    }
    return {};
  }
  // A trace without a run and a trace of another project both give ErrNotFound, so the answer does
  // not reveal that the trace exists elsewhere. A failed run read passes this test and waits until
  // ownership is settled.
  if (no_run || (run && run->project_id != project_id)) {
    return Failed(TraceStep::kTraceHidden, no_run ? run.error() : core::Error(store::ErrNotFound));
  }
  if (auto owned = access_.ProjectOwnedByUser(user_id, project_id); !owned) {
    return Failed(TraceStep::kTraceHidden, owned.error());
  }
  if (!run) return Failed(TraceStep::kTraceCheck, run.error());
  return {};
}

std::expected<TraceSpans, TraceFailure> Traces::Spans(const std::string& user_id, const std::string& project_id,
                                                      const std::string& trace_id) {
  if (auto visible = CheckTrace(user_id, project_id, trace_id); !visible) return std::unexpected(visible.error());
  TraceSpans out;
  auto spans = spans_.GetSpans(trace_id);
  if (!spans) return Failed(TraceStep::kSpans, spans.error());
  out.spans = std::move(*spans);
  // A second read, so that the list can mark spans with captured texts without loading the texts.
  auto marks = spans_.SpanIDsWithIO(trace_id);
  if (!marks) return Failed(TraceStep::kSpanMarks, marks.error());
  out.with_io = std::move(*marks);
  return out;
}

std::expected<SpanIO, TraceFailure> Traces::SpanTexts(const std::string& user_id, const std::string& project_id,
                                                      const std::string& trace_id, int64_t span_id) {
  if (auto visible = CheckTrace(user_id, project_id, trace_id); !visible) return std::unexpected(visible.error());
  auto io = spans_.GetSpanIO(trace_id, span_id);
  if (!io) {
    // ErrNotFound gets its own step, which lets the caller tell a span without texts from a failed
    // read.
    return Failed(core::Is(io.error(), store::ErrNotFound) ? TraceStep::kSpanIOMissing : TraceStep::kSpanIO,
                  io.error());
  }
  return std::move(*io);
}

}  // namespace talveron::app
