// Trace spans (trace_spans) and the captured input and output of a span
// (trace_span_io).
//
// Every agent run carries a trace id; the agent kernel inserts one span per
// model call, tool call or other step when it starts (duration 0) and
// completes it with its duration and attributes when it ends. For model
// calls it also stores the text that went into the model and the text that
// came out: masked for credentials, cut to kSpanIOMaxChars characters, with
// the SHA-256 digest of the whole masked text.
//
// None of these records has a JSON form of its own; the HTTP layer builds
// its own views. The field tables give their columns.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// One span (row of trace_spans).
struct Span {
  int64_t id = 0;           // assigned by the database on insert (ascending)
  std::string trace_id;     // the trace the span belongs to
  std::string parent_id;    // the parent span's ID as decimal text; "" without parent
  std::string name;         // the step's name
  std::string kind;         // the kind of component that ran the step
  core::Time started_at;    // when the step started
  int64_t duration_ms = 0;  // 0 until the span is completed
  std::string attrs;        // JSON text of the span's attributes
};
inline constexpr auto kSpanFields =
    core::Fields<Span>("Span", core::Field("id", &Span::id), core::Field("trace_id", &Span::trace_id),
                       core::Field("parent_id", &Span::parent_id), core::Field("name", &Span::name),
                       core::Field("kind", &Span::kind), core::Field("started_at", &Span::started_at),
                       core::Field("duration_ms", &Span::duration_ms), core::Field("attrs", &Span::attrs));

// Filter of ListTraces; an empty field does not filter.
struct TraceFilter {
  std::string project_id;  // traces that a run of the project carries
  std::string trace_id;
  // Traces this user may see: those a run of one of the user's projects
  // (archived ones too) carries, and those no run carries at all.
  std::string viewer_id;
};

// One line of the trace list.
struct TraceSummary {
  std::string trace_id;
  std::string name;         // the root span's name
  std::string kind;         // the root span's kind
  core::Time started_at;    // the root span's start (the earliest of the trace)
  int64_t duration_ms = 0;  // sum of the durations of all the trace's spans
  int64_t span_count = 0;
};

// One page of ListTraces and the number of all matching traces.
struct TraceList {
  std::vector<TraceSummary> traces;
  int64_t total = 0;
};

// The captured input and output of one span (row of trace_span_io).
struct SpanIO {
  int64_t span_id = 0;
  std::string input;   // masked, at most kSpanIOMaxChars characters
  std::string output;  // masked, at most kSpanIOMaxChars characters
  bool input_truncated = false;
  bool output_truncated = false;
  std::string input_sha256;   // SHA-256 of the masked input before cutting (64 lower-case hex)
  std::string output_sha256;  // the same for the output
};
inline constexpr auto kSpanIOFields = core::Fields<SpanIO>(
    "SpanIO", core::Field("span_id", &SpanIO::span_id), core::Field("input", &SpanIO::input).Column("input_text"),
    core::Field("output", &SpanIO::output).Column("output_text"),
    core::Field("input_truncated", &SpanIO::input_truncated),
    core::Field("output_truncated", &SpanIO::output_truncated), core::Field("input_sha256", &SpanIO::input_sha256),
    core::Field("output_sha256", &SpanIO::output_sha256));

// The most characters (Unicode code points) of captured text kept per side.
inline constexpr int kSpanIOMaxChars = 16384;

// The prefix of model provider secret keys that masking recognises (the
// form in which OpenAI-compatible providers issue their keys); a match is
// replaced by this prefix followed by "***".
inline constexpr std::string_view kSecretKeyPrefix = "sk-";

// Masks credentials: an authorization header or setting becomes
// "Authorization: ***", a bearer credential "Bearer ***", the value of an
// api_key / api-key / apikey assignment "***", and a provider secret key of
// at least 8 letters or digits after its prefix "sk-***". The four rules
// run in that order, each over the result of the one before. An empty text
// is returned unchanged.
std::string RedactSpanIO(std::string_view text);

// A text after TruncateSpanIO and whether it was cut.
struct TruncatedText {
  std::string text;
  bool truncated = false;
};

// Cuts text to its first max_chars characters (code points; every byte
// that does not start a valid UTF-8 sequence counts as one character and
// becomes U+FFFD in a cut text). A text that is not longer, or a maximum of
// 0 or less, is returned unchanged and not flagged. No marker is appended.
TruncatedText TruncateSpanIO(std::string_view text, int max_chars);

// The record to store for a span's captured text: both sides masked, cut
// to kSpanIOMaxChars, with the digests of the masked texts before cutting.
SpanIO PrepareSpanIO(int64_t span_id, std::string_view input, std::string_view output);

// Trace spans and their captured input and output.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Spans {
 public:
  explicit Spans(Store& store) : store_(store) {}

  // Inserts the span (its id is ignored) and returns the new id.
  core::Result<int64_t> InsertSpan(const Span& span);
  // Sets duration and attributes. An unknown id fails with the plain
  // "完成 trace 跨度 <id> 失败: 记录不存在" (not ErrNotFound).
  core::Status CompleteSpan(int64_t span_id, int64_t duration_ms, const std::string& attrs);
  // The trace's spans in id order.
  core::Result<std::vector<Span>> QuerySpans(const std::string& trace_id);
  // The trace's spans by start, then id.
  core::Result<std::vector<Span>> GetSpans(const std::string& trace_id);
  // One page of traces, the latest-starting first, with the number of all
  // matching traces; limit and offset go to SQL as given.
  core::Result<TraceList> ListTraces(const TraceFilter& filter, int64_t limit, int64_t offset);
  // Stores the span's captured text (prepared by PrepareSpanIO); a second
  // write for the span replaces the first.
  core::Status UpsertSpanIO(const SpanIO& io);
  // The ids of the trace's spans that have captured text.
  core::Result<std::set<int64_t>> SpanIDsWithIO(const std::string& trace_id);
  // The captured text of a span of that trace; wraps ErrNotFound when there
  // is none (also for a span of another trace).
  core::Result<SpanIO> GetSpanIO(const std::string& trace_id, int64_t span_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
