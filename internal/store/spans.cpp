// Trace spans, the trace list and the captured input and output of spans.
#include "internal/store/spans.h"

#include <re2/re2.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/escape.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// ---- masking patterns (RE2 syntax, compiled once at start-up) ----

// The patterns are matched byte-wise (Latin-1): "\S" then matches every byte
// that is not ASCII white space, including bytes of invalid UTF-8, so a
// credential with a stray invalid byte is masked whole rather than only up
// to that byte. Valid UTF-8 matches as it would character-wise, since every
// literal of the patterns is ASCII and "\s", "\b" and the classes are ASCII.
RE2::Options MaskOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// An authorization header or setting: the word, ":" or "=", and the one or
// two white-space-separated words after it (scheme and credential).
const RE2 redactAuthorization(R"((?i)Authorization\s*[:=]\s*\S+(?:\s+\S+)?)", MaskOptions());
// A bearer credential outside such a header.
const RE2 redactBearerToken(R"((?i)\bBearer\s+[A-Za-z0-9._\-+/=]+)", MaskOptions());
// An API key assignment: the name and separator stay, the value goes.
const RE2 redactAPIKeyEq(R"((?i)(api[_-]?key\s*[:=]\s*)(\S+))", MaskOptions());
// A provider secret key: the prefix at a word boundary and at least 8
// letters or digits.
const RE2 redactSK(R"((?i)\b)" + std::string(kSecretKeyPrefix) + "[A-Za-z0-9]{8,}", MaskOptions());

// ---- UTF-8 decoding with one character per invalid byte ----

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// byte there does not start one (overlong forms, surrogates, values above
// U+10FFFF and cut-off sequences are invalid).
size_t ValidSequenceLength(std::string_view s, size_t i) {
  size_t len = 1;
  return core::DecodeUtf8(s, i, len) < 0 ? 0 : len;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// ---- row reading ----

// Reads the spans of trace_spans selected by tail (a WHERE clause and order).
core::Result<std::vector<Span>> scanSpans(Conn& s, std::string_view tail, const std::vector<Arg>& args) {
  static const std::string select = "SELECT " + ColumnList(kSpanFields) + " FROM trace_spans ";
  std::vector<Span> spans;
  auto st = QueryRows(
      s, select + std::string(tail), args,
      [&](const Row& r) {
        spans.push_back(Scan(kSpanFields, r));
        return core::Ok();
      },
      // The caller names the trace around every failure.
      "", "扫描 trace 跨度失败", "遍历 trace 跨度失败");
  if (!st) return core::Fail(st.error());
  return spans;
}

// Fills name, kind and start of every page line from its trace's root span
// (earliest start, lower id on ties), reading the roots of the whole page
// with one query. Lines whose trace has no span keep empty values.
core::Status fillTraceRoots(Conn& s, std::vector<TraceSummary>& page) {
  if (page.empty()) return core::Ok();
  std::string sql = "SELECT trace_id, name, kind, started_at FROM trace_spans WHERE trace_id IN (";
  std::vector<Arg> args;
  args.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(page[i].trace_id);
  }
  sql += ") ORDER BY started_at, id";

  struct Root {
    std::string name;
    std::string kind;
    core::Time started_at;
  };
  std::unordered_map<std::string, Root> roots;
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        std::string trace_id = r.Text(0);
        if (roots.contains(trace_id)) return core::Ok();  // not the first row of its trace
        roots.emplace(std::move(trace_id), Root{r.Text(1), r.Text(2), r.Time(3)});
        return core::Ok();
      },
      "查询链路根跨度失败", "扫描链路根跨度失败", "遍历链路根跨度失败");
  if (!st) return st;
  for (auto& line : page) {
    auto it = roots.find(line.trace_id);
    if (it == roots.end()) continue;
    line.name = it->second.name;
    line.kind = it->second.kind;
    line.started_at = it->second.started_at;
  }
  return core::Ok();
}

}  // namespace

// ---- masking, cutting, preparing ----

std::string RedactSpanIO(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  RE2::GlobalReplace(&out, redactAuthorization, "Authorization: ***");
  RE2::GlobalReplace(&out, redactBearerToken, "Bearer ***");
  RE2::GlobalReplace(&out, redactAPIKeyEq, "\\1***");
  RE2::GlobalReplace(&out, redactSK, std::string(kSecretKeyPrefix) + "***");
  return out;
}

TruncatedText TruncateSpanIO(std::string_view text, int max_chars) {
  if (max_chars <= 0) return {std::string(text), false};
  // Find where the character after the first max_chars ones starts.
  size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < max_chars) {
    size_t n = ValidSequenceLength(text, pos);
    pos += n == 0 ? 1 : n;
    ++count;
  }
  if (pos >= text.size()) return {std::string(text), false};

  // Write the kept characters out again; an invalid byte becomes U+FFFD.
  std::string out;
  out.reserve(pos + 16);
  for (size_t i = 0; i < pos;) {
    size_t n = ValidSequenceLength(text, i);
    if (n == 0) {
      out += kReplacementChar;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return {std::move(out), true};
}

SpanIO PrepareSpanIO(int64_t span_id, std::string_view input, std::string_view output) {
  std::string masked_in = RedactSpanIO(input);
  std::string masked_out = RedactSpanIO(output);
  TruncatedText in = TruncateSpanIO(masked_in, kSpanIOMaxChars);
  TruncatedText out = TruncateSpanIO(masked_out, kSpanIOMaxChars);
  SpanIO io;
  io.span_id = span_id;
  io.input_sha256 = core::Sha256Hex(masked_in);
  io.output_sha256 = core::Sha256Hex(masked_out);
  io.input = std::move(in.text);
  io.output = std::move(out.text);
  io.input_truncated = in.truncated;
  io.output_truncated = out.truncated;
  return io;
}

// ---- spans ----

core::Result<int64_t> Spans::InsertSpan(const Span& span) {
  static const auto insert = Insert(kSpanFields, "trace_spans").Skip("id");
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(span));
  if (!r) return core::Fail(core::Error::Wrap("写入 trace 跨度 " + core::Quote(span.name) + " 失败", r.error()));
  // The lease still holds the connection, so this is our insert's id.
  return s.LastInsertRowID();
}

core::Status Spans::CompleteSpan(int64_t span_id, int64_t duration_ms, const std::string& attrs) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("UPDATE trace_spans SET duration_ms = ?, attrs = ? WHERE id = ?", {duration_ms, attrs, span_id});
  if (!r) return core::Fail(core::Error::Wrap(fmt::format("完成 trace 跨度 {} 失败", span_id), r.error()));
  if (*r == 0) return core::Fail(fmt::format("完成 trace 跨度 {} 失败: 记录不存在", span_id));
  return core::Ok();
}

core::Result<std::vector<Span>> Spans::QuerySpans(const std::string& trace_id) {
  auto s = store_.db().Acquire();
  auto spans = scanSpans(s, "WHERE trace_id = ? ORDER BY id", {trace_id});
  if (!spans) return core::Fail(core::Error::Wrap("查询链路 " + core::Quote(trace_id) + " 的跨度失败", spans.error()));
  return spans;
}

core::Result<std::vector<Span>> Spans::GetSpans(const std::string& trace_id) {
  auto s = store_.db().Acquire();
  auto spans = scanSpans(s, "WHERE trace_id = ? ORDER BY started_at, id", {trace_id});
  if (!spans) return core::Fail(core::Error::Wrap("查询链路 " + core::Quote(trace_id) + " 的跨度失败", spans.error()));
  return spans;
}

core::Result<TraceList> Spans::ListTraces(const TraceFilter& filter, int64_t limit, int64_t offset) {
  std::vector<std::string> conds;
  std::vector<Arg> args;
  if (!filter.project_id.empty()) {
    // A trace belongs to a project when a run of that project carries it.
    conds.emplace_back(
        "EXISTS (SELECT 1 FROM run_sessions r WHERE r.trace_id = trace_spans.trace_id AND r.project_id = ?)");
    args.emplace_back(filter.project_id);
  }
  if (!filter.trace_id.empty()) {
    conds.emplace_back("trace_id = ?");
    args.emplace_back(filter.trace_id);
  }
  if (!filter.viewer_id.empty()) {
    conds.emplace_back(
        "(NOT EXISTS (SELECT 1 FROM run_sessions r WHERE r.trace_id = trace_spans.trace_id) OR EXISTS (SELECT 1 FROM "
        "run_sessions r JOIN projects p ON p.id = r.project_id WHERE r.trace_id = trace_spans.trace_id AND "
        "p.owner_id = ?))");
    args.emplace_back(filter.viewer_id);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];

  auto s = store_.db().Acquire();
  TraceList list;
  auto counted = s.QueryRow("SELECT COUNT(DISTINCT trace_id) FROM trace_spans" + where, args, [&](const Row& r) {
    list.total = r.Int(0);
    return core::Ok();
  });
  if (!counted) return core::Fail(core::Error::Wrap("统计链路数失败", counted.error()));

  std::vector<Arg> page_args = args;
  page_args.emplace_back(limit);
  page_args.emplace_back(offset);
  auto st = QueryRows(
      s,
      "SELECT trace_id, COUNT(*), COALESCE(SUM(duration_ms), 0) FROM trace_spans" + where +
          " GROUP BY trace_id ORDER BY MIN(started_at) DESC, trace_id DESC LIMIT ? OFFSET ?",
      page_args,
      [&](const Row& r) {
        TraceSummary line;
        line.trace_id = r.Text(0);
        line.span_count = r.Int(1);
        line.duration_ms = r.Int(2);
        list.traces.push_back(std::move(line));
        return core::Ok();
      },
      "查询链路列表失败", "扫描链路聚合行失败", "遍历链路列表失败");
  if (!st) return core::Fail(st.error());
  if (auto roots = fillTraceRoots(s, list.traces); !roots) return core::Fail(roots.error());
  return list;
}

// ---- captured input and output ----

core::Status Spans::UpsertSpanIO(const SpanIO& io) {
  static const auto insert = Insert(kSpanIOFields, "trace_span_io");
  static const std::string sql =
      insert.Sql() +
      " ON CONFLICT(span_id) DO UPDATE SET input_text = excluded.input_text, output_text = excluded.output_text, "
      "input_truncated = excluded.input_truncated, output_truncated = excluded.output_truncated, "
      "input_sha256 = excluded.input_sha256, output_sha256 = excluded.output_sha256";
  auto s = store_.db().Acquire();
  auto r = s.Exec(sql, insert.Args(io));
  if (!r) return core::Fail(core::Error::Wrap(fmt::format("写入 trace 跨度 {} 输入输出失败", io.span_id), r.error()));
  return core::Ok();
}

core::Result<std::set<int64_t>> Spans::SpanIDsWithIO(const std::string& trace_id) {
  auto s = store_.db().Acquire();
  std::set<int64_t> ids;
  const std::string q = core::Quote(trace_id);
  auto st = QueryRows(
      s, "SELECT io.span_id FROM trace_span_io io JOIN trace_spans sp ON sp.id = io.span_id WHERE sp.trace_id = ?",
      {trace_id},
      [&](const Row& r) {
        ids.insert(r.Int(0));
        return core::Ok();
      },
      "查询链路 " + q + " 的跨度输入输出标记失败", "扫描链路 " + q + " 的跨度输入输出标记失败",
      "遍历链路 " + q + " 的跨度输入输出标记失败");
  if (!st) return core::Fail(st.error());
  return ids;
}

core::Result<SpanIO> Spans::GetSpanIO(const std::string& trace_id, int64_t span_id) {
  static const std::string sql = "SELECT " + ColumnList(kSpanIOFields, "io.") +
                                 " FROM trace_span_io io JOIN trace_spans sp ON sp.id = io.span_id "
                                 "WHERE io.span_id = ? AND sp.trace_id = ?";
  auto s = store_.db().Acquire();
  SpanIO io;
  auto found = s.QueryRow(sql, {span_id, trace_id}, [&](const Row& r) {
    io = Scan(kSpanIOFields, r);
    return core::Ok();
  });
  const std::string msg = fmt::format("查询链路 {} 跨度 {} 输入输出失败", core::Quote(trace_id), span_id);
  if (!found) return core::Fail(core::Error::Wrap(msg, found.error()));
  if (!*found) return core::Fail(core::Error::Wrap(msg, ErrNotFound));
  return io;
}

}  // namespace talveron::store
