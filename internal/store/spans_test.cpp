/*
 * Checks how trace spans and their captured input and output are masked, cut, stored and read
 * back. The pure text functions are tested first with tables of cases, then PrepareSpanIO, which
 * joins them and adds digests, and then the Spans operations against a database. Store tests open
 * their own store and make a Spans view for a call, so what one call leaves for the next lives in
 * the database. Spans are inserted first, because the ids InsertSpan returns are what
 * CompleteSpan, UpsertSpanIO and GetSpanIO work on. Raw SQL arranges run and project rows, breaks
 * a table on purpose and inspects stored columns.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/spans.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

// Written out as a literal, so the digest of an empty side is compared with a fixed value and not
// with a second call of the same hash helper.
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- masking ----

TEST(RedactSpanIOTest, MasksCredentials) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The expected texts fix what survives masking. A header takes scheme and credential together
  // and is rewritten as "Authorization: ***", even from "authorization=tok123"; a bearer token
  // outside a header is rewritten as "Bearer ***"; an api key keeps its own spelling, blanks and
  // separator. Literals with an invalid byte are split because a hex escape takes in all hex
  // digits that follow: without the break, the "d" of "def" would become part of the escape.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"nothing to mask", "plain text, key=value", "plain text, key=value"},
      {"header with scheme and credential", "Authorization: Bearer abc.def", "Authorization: ***"},
      {"header keeps the text around it", "curl -H Authorization: Basic dXNlcjpwYXNz next",
       "curl -H Authorization: *** next"},
      {"lower case with equals and one word", "authorization=tok123", "Authorization: ***"},
      {"bearer in any case outside a header", "token is bearer Tok_en.1", "token is Bearer ***"},
      {"bearer upper case", "BEARER abc+/=xyz rest", "Bearer *** rest"},
      {"every bearer", "Bearer a1 and Bearer b2", "Bearer *** and Bearer ***"},
      {"bearer needs a word boundary", "xbearer abcdef", "xbearer abcdef"},
      {"api key upper case with hyphen and blanks", "API-KEY = s3cr3t", "API-KEY = ***"},
      {"apikey with colon", "apikey:xyz next", "apikey:*** next"},
      {"api_key assignment", "export OPENAI_API_KEY=abc123", "export OPENAI_API_KEY=***"},
      {"secret key of 7 stays", "key sk-abcdefg end", "key sk-abcdefg end"},
      {"secret key of 8 is masked", "key sk-abcdefgh end", "key sk-*** end"},
      {"secret key any case", "SK-ABCDEF123456789", "sk-***"},
      {"secret key needs a word boundary", "ask-abcdefghij", "ask-abcdefghij"},
      {"secret key after punctuation", "(sk-0123456789)", "(sk-***)"},
      {"credential with an invalid byte is masked whole",
       "Authorization: Bearer abc\xff"
       "def tail",
       "Authorization: *** tail"},
      {"api key value with an invalid byte",
       "api_key=ab\xfe"
       "cd tail",
       "api_key=*** tail"},
      {"multi-byte text around a credential", "密钥 Bearer tok3n。完", "密钥 Bearer ***。完"},
      {"multi-byte value of an api key", "apikey: 秘密值 next", "apikey: *** next"},
  };
  for (const auto& c : cases) {
    // EXPECT, not ASSERT, lets the remaining cases run after a failure; the case name tells which
    // one failed.
    EXPECT_EQ(RedactSpanIO(c.in), c.want) << c.name;
  }
}

// ---- cutting ----

TEST(TruncateSpanIOTest, CutsByCharacters) {
  struct Case {
    const char* name;
    std::string in;
    // Counted in characters, not bytes; zero or less means no limit.
    int max;
    std::string want;
    bool cut;
  };
  // A byte that is not part of a valid sequence counts as one character, and in a cut text it
  // becomes U+FFFD, which takes three bytes. The surrogate case has 3 invalid bytes and "x", so 4
  // characters against a maximum of 3: it is cut, and the result is 9 bytes long although the
  // input had 4. Code that sizes a buffer from the input length must allow for this growth.
  const std::vector<Case> cases = {
      {"zero maximum", "abcdef", 0, "abcdef", false},
      {"negative maximum", "abcdef", -1, "abcdef", false},
      {"shorter", "abc", 5, "abc", false},
      {"exactly the maximum", "abcde", 5, "abcde", false},
      {"ascii cut", "abcdef", 5, "abcde", true},
      {"multi-byte characters are never split", "你好世界", 2, "你好", true},
      {"four-byte characters", "a😀b😀", 2, "a😀", true},
      {"multi-byte exactly the maximum", "你好", 2, "你好", false},
      // Invalid bytes count one character each; a text that is not cut
      // keeps them, a cut one has them replaced.
      {"invalid byte kept when not cut",
       "a\xff"
       "b",
       3,
       "a\xff"
       "b",
       false},
      {"invalid byte replaced when cut",
       "a\xff"
       "bc",
       2, "a\xEF\xBF\xBD", true},
      {"cut-off sequence counts per byte",
       "\xe4\xbd"
       "x",
       2, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"surrogate encoding counts per byte",
       "\xed\xa0\x80"
       "x",
       3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"overlong encoding counts per byte",
       "\xc0\xaf"
       "x",
       1, "\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    auto got = TruncateSpanIO(c.in, c.max);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.truncated, c.cut) << c.name;
  }
}

// ---- preparing ----

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  // Here n counts repetitions, so "é" with n = 3 gives 6 bytes. It must not be negative: the
  // product is unsigned, and -1 would turn into an enormous size that reserve refuses by throwing.
  out.reserve(unit.size() * n);
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The input is one character over the limit and the output exactly on it, so one call shows both
// sides of the boundary and that the two sides are handled independently.
TEST(PrepareSpanIOTest, CutsAtTheLimitAndDigestsTheWholeMaskedText) {
  // Two-byte characters make a byte-based cut visible.
  const std::string exact = Repeat("é", kSpanIOMaxChars);
  // With two-byte characters this is 16385 characters in 32770 bytes. The extra character differs
  // from the others, so a cut at the wrong end would show.
  const std::string longer = exact + "ü";

  auto io = PrepareSpanIO(7, longer, exact);
  EXPECT_EQ(io.span_id, 7);
  EXPECT_TRUE(io.input_truncated);
  EXPECT_EQ(io.input, exact);  // 16384 characters, the last one whole
  // The digest covers the text before the cut, so it does not match the stored input; two long
  // texts that differ only after the limit still get different digests.
  EXPECT_EQ(io.input_sha256, core::Sha256Hex(longer));
  EXPECT_FALSE(io.output_truncated);
  EXPECT_EQ(io.output, exact);
  EXPECT_EQ(io.output_sha256, core::Sha256Hex(exact));
}

// The digest is taken from the masked text, so it cannot be compared with a hash of the raw text.
// An empty side still gets a digest of its own and is not marked as cut.
TEST(PrepareSpanIOTest, MasksBeforeDigestAndKeepsEmptySides) {
  auto io = PrepareSpanIO(3, "", "reply with Authorization: Bearer s3cret.tok");
  EXPECT_EQ(io.input, "");
  EXPECT_FALSE(io.input_truncated);
  EXPECT_EQ(io.input_sha256, kEmptySHA256);
  EXPECT_EQ(io.output, "reply with Authorization: ***");
  EXPECT_EQ(io.output_sha256, core::Sha256Hex("reply with Authorization: ***"));
}

// ---- spans ----

Span MakeSpan(const std::string& trace, const std::string& name, const std::string& kind, core::Time start,
              int64_t duration = 0) {
  // The id and parent_id keep their defaults, so spans made here have no parent until a test sets
  // one.
  Span sp;
  sp.trace_id = trace;
  sp.name = name;
  sp.kind = kind;
  sp.started_at = start;
  sp.duration_ms = duration;
  sp.attrs = "{}";
  return sp;
}

// The child is inserted second but starts 1.5 seconds before its parent. That makes the two orders
// differ: QuerySpans returns root then child by id, GetSpans returns child then root by start
// time.
TEST(SpansTest, InsertCompleteAndReadInBothOrders) {
  auto ts = OpenTestStore();
  // The fraction shows, when the span is read back, that a start time keeps its part below a
  // second.
  Span root = MakeSpan("tr-1", "run", "agent", At(1797422400, 500000000));
  root.id = 999;  // ignored
  auto root_id = Spans(*ts).InsertSpan(root);
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not called on
  // a successful result.
  ASSERT_TRUE(root_id) << root_id.error().Message();
  Span child = MakeSpan("tr-1", "llm.call", "model", At(1797422399));
  // Ids are integers but the parent link is text, so the id is stored in its decimal form.
  child.parent_id = std::to_string(*root_id);
  auto child_id = Spans(*ts).InsertSpan(child);
  ASSERT_TRUE(child_id);
  EXPECT_GT(*child_id, *root_id);
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-2", "other", "agent", At(1797422300))));

  // Completing replaces the duration and attributes given at insertion, here 0 and "{}"; the
  // checks on the root below show that other spans keep theirs.
  ASSERT_TRUE(Spans(*ts).CompleteSpan(*child_id, 1250, R"({"tokens":12})"));

  auto by_id = Spans(*ts).QuerySpans("tr-1");
  ASSERT_TRUE(by_id) << by_id.error().Message();
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_EQ((*by_id)[0].id, *root_id);
  EXPECT_EQ((*by_id)[0].name, "run");
  EXPECT_EQ((*by_id)[0].parent_id, "");
  EXPECT_EQ((*by_id)[0].started_at, At(1797422400, 500000000));
  EXPECT_EQ((*by_id)[0].duration_ms, 0);
  EXPECT_EQ((*by_id)[0].attrs, "{}");
  EXPECT_EQ((*by_id)[1].id, *child_id);
  EXPECT_EQ((*by_id)[1].trace_id, "tr-1");
  EXPECT_EQ((*by_id)[1].parent_id, std::to_string(*root_id));
  EXPECT_EQ((*by_id)[1].kind, "model");
  EXPECT_EQ((*by_id)[1].duration_ms, 1250);
  EXPECT_EQ((*by_id)[1].attrs, R"({"tokens":12})");

  auto by_start = Spans(*ts).GetSpans("tr-1");
  ASSERT_TRUE(by_start);
  ASSERT_EQ(by_start->size(), 2u);
  EXPECT_EQ((*by_start)[0].id, *child_id);
  EXPECT_EQ((*by_start)[1].id, *root_id);

  // An unknown trace reads as an empty list, not as an error.
  auto none = Spans(*ts).QuerySpans("tr-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SpansTest, CompleteUnknownSpanIsAPlainError) {
  auto ts = OpenTestStore();
  auto st = Spans(*ts).CompleteSpan(999999, 10, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "完成 trace 跨度 999999 失败: 记录不存在");
  // The message ends with the words for a missing record, yet the error is not of the ErrNotFound
  // kind. Callers cannot branch on that kind here, as they can with GetSpanIO.
  EXPECT_FALSE(core::Is(st.error(), ErrNotFound));
}

TEST(SpansTest, ReadFailuresNameTheTrace) {
  auto ts = OpenTestStore();
  {
    // The block ends s before the Spans calls below, so raw access and the store's own operations
    // do not overlap.
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("DROP TABLE trace_spans"));
  }
  auto spans = Spans(*ts).GetSpans("tr-x");
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().Message(), "查询链路 \"tr-x\" 的跨度失败: no such table: trace_spans");
  // A failed insert is identified by the span's name, while the failed read above is identified by
  // its trace id.
  auto st = Spans(*ts).InsertSpan(MakeSpan("tr-x", "step", "tool", At(1)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "写入 trace 跨度 \"step\" 失败: no such table: trace_spans");
}

// ---- trace list ----

void InsertTracedRun(TestStore& ts, const std::string& id, const std::string& project_id, const std::string& trace_id) {
  // Writes the run row that ties a trace to a project through its trace_id. The project need not
  // exist; the viewer test relies on that for "proj-gone".
  auto s = ts.Raw();
  auto r = s.Exec(
      "INSERT INTO run_sessions (id, project_id, chat_session_id, trace_id, status, started_at, updated_at) "
      "VALUES (?, ?, 'cs-1', ?, 'completed', ?, ?)",
      {id, project_id, trace_id, At(1797422400), At(1797422400)});
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // continues.
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(ListTracesTest, EmptyTableGivesEmptyPage) {
  auto ts = OpenTestStore();
  auto list = Spans(*ts).ListTraces({}, 20, 0);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->traces.empty());
  EXPECT_EQ(list->total, 0);
}

TEST(ListTracesTest, RootsSumsOrderAndPaging) {
  auto ts = OpenTestStore();
  // tr-a: the root is the earliest span, not the one without parent; two
  // spans share the earliest start and the lower id wins.
  auto a1 = Spans(*ts).InsertSpan(MakeSpan("tr-a", "late-parentless", "agent", At(1000), 5));
  auto a2 = Spans(*ts).InsertSpan(MakeSpan("tr-a", "first-by-id", "model", At(900), 7));
  auto a3 = Spans(*ts).InsertSpan(MakeSpan("tr-a", "second-by-id", "tool", At(900), 11));
  ASSERT_TRUE(a1 && a2 && a3);
  // tr-b starts later than tr-a; tr-c and tr-d start together.
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-b", "b-root", "agent", At(2000))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-c", "c-root", "agent", At(500), 3)));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-d", "d-root", "agent", At(500))));

  auto list = Spans(*ts).ListTraces({}, 10, 0);
  ASSERT_TRUE(list) << list.error().Message();
  // Counts traces, not spans: six spans were inserted in four traces.
  EXPECT_EQ(list->total, 4);
  ASSERT_EQ(list->traces.size(), 4u);
  std::vector<std::string> order;
  for (const auto& t : list->traces) order.push_back(t.trace_id);
  // Newest start first: tr-b at 2000, tr-a at 900, then the two that start at 500, with tr-d ahead
  // of tr-c.
  EXPECT_EQ(order, (std::vector<std::string>{"tr-b", "tr-a", "tr-d", "tr-c"}));

  const TraceSummary& a = list->traces[1];
  EXPECT_EQ(a.name, "first-by-id");
  EXPECT_EQ(a.kind, "model");
  EXPECT_EQ(a.started_at, At(900));
  // The sum over the trace's spans, 5 + 7 + 11, not the root's own 7 and not the time from first
  // start to last end.
  EXPECT_EQ(a.duration_ms, 23);
  EXPECT_EQ(a.span_count, 3);
  EXPECT_EQ(list->traces[3].duration_ms, 3);
  EXPECT_EQ(list->traces[3].name, "c-root");

  // Limit 2 and offset 1 skip tr-b and return tr-a and tr-d, while the total still counts all
  // four.
  auto page = Spans(*ts).ListTraces({}, 2, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 4);
  ASSERT_EQ(page->traces.size(), 2u);
  EXPECT_EQ(page->traces[0].trace_id, "tr-a");
  EXPECT_EQ(page->traces[0].name, "first-by-id");
  EXPECT_EQ(page->traces[1].trace_id, "tr-d");
  EXPECT_EQ(page->traces[1].name, "d-root");

  // A limit of zero asks for no rows, not for unlimited ones; the total is still computed.
  auto empty_page = Spans(*ts).ListTraces({}, 0, 0);
  ASSERT_TRUE(empty_page);
  EXPECT_TRUE(empty_page->traces.empty());
  EXPECT_EQ(empty_page->total, 4);
}

TEST(ListTracesTest, FiltersByProjectRunsAndTrace) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-p1", "one", "agent", At(100))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-p1", "two", "tool", At(101))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-p2", "three", "agent", At(200))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-free", "four", "agent", At(300))));
  InsertTracedRun(ts, "run-1", "proj-a", "tr-p1");
  InsertTracedRun(ts, "run-2", "proj-b", "tr-p2");

  // The values are positional, project first and trace second, so reordering the fields of
  // TraceFilter would silently change these calls.
  auto a = Spans(*ts).ListTraces(TraceFilter{"proj-a", "", ""}, 10, 0);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->total, 1);
  ASSERT_EQ(a->traces.size(), 1u);
  EXPECT_EQ(a->traces[0].trace_id, "tr-p1");
  EXPECT_EQ(a->traces[0].span_count, 2);
  EXPECT_EQ(a->traces[0].name, "one");

  // The conditions are combined: tr-p2 exists, but its run belongs to proj-b, so nothing matches.
  auto both = Spans(*ts).ListTraces(TraceFilter{"proj-a", "tr-p2", ""}, 10, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->total, 0);
  EXPECT_TRUE(both->traces.empty());

  auto by_trace = Spans(*ts).ListTraces(TraceFilter{"", "tr-free", ""}, 10, 0);
  ASSERT_TRUE(by_trace);
  ASSERT_EQ(by_trace->traces.size(), 1u);
  EXPECT_EQ(by_trace->traces[0].name, "four");

  // A trace whose run rows are gone no longer belongs to the project.
  {
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("DELETE FROM run_sessions WHERE id = 'run-1'"));
  }
  // The spans of tr-p1 are still stored. Membership comes from the run row alone, so deleting it
  // takes the total from 1 to 0.
  auto gone = Spans(*ts).ListTraces(TraceFilter{"proj-a", "", ""}, 10, 0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->total, 0);
  EXPECT_TRUE(gone->traces.empty());
}

// A viewer sees a trace when one of its runs is in a project they own, archived or not, or when it
// has no run at all. So tr-free is visible to both users, while tr-lost, which has a run whose
// project is missing, is visible to neither.
TEST(ListTracesTest, AViewerSeesTracesOfTheirProjectsAndTracesWithoutRuns) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    for (const char* sql :
         {"INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) "
          "VALUES ('proj-a', 'user-a', 'A', '/tmp/a', ?, ?)",
          "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at, archived_at) "
          "VALUES ('proj-old', 'user-a', 'Old', '/tmp/old', ?, ?, ?)",
          "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at) "
          "VALUES ('proj-b', 'user-b', 'B', '/tmp/b', ?, ?)"}) {
      std::vector<Arg> args = {At(1), At(1)};
      // The archived project's statement has a third placeholder, so it needs a third value; the
      // other two take just the creation and update times.
      if (std::string_view(sql).find("archived_at") != std::string_view::npos) args.emplace_back(At(2));
      ASSERT_TRUE(s.Exec(sql, args));
    }
  }
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-a", "a", "agent", At(100))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-old", "old", "agent", At(150))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-b", "b", "agent", At(200))));
  // A second span in tr-b makes sure totals count traces: user-b must get 2, where counting spans
  // would give 3.
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-b", "b2", "tool", At(201))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-free", "free", "agent", At(300))));
  ASSERT_TRUE(Spans(*ts).InsertSpan(MakeSpan("tr-lost", "lost", "agent", At(400))));
  InsertTracedRun(ts, "run-a", "proj-a", "tr-a");
  InsertTracedRun(ts, "run-old", "proj-old", "tr-old");
  InsertTracedRun(ts, "run-b", "proj-b", "tr-b");
  // A run of a project that no longer exists belongs to nobody.
  InsertTracedRun(ts, "run-lost", "proj-gone", "tr-lost");

  auto filter = [](std::string project_id, std::string trace_id, std::string viewer_id) {
    TraceFilter f;
    f.project_id = std::move(project_id);
    f.trace_id = std::move(trace_id);
    f.viewer_id = std::move(viewer_id);
    return f;
  };
  // Returns the page's trace ids together with the total, so one comparison checks visibility,
  // order and count.
  auto ids = [&](const TraceFilter& f, int64_t limit = 10) {
    auto list = Spans(*ts).ListTraces(f, limit, 0);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    // Returning here avoids reading a failed result; -1 matches none of the expected totals.
    if (!list) return std::make_pair(out, int64_t{-1});
    for (const auto& t : list->traces) out.push_back(t.trace_id);
    return std::make_pair(out, list->total);
  };
  EXPECT_EQ(ids(filter("", "", "user-a")),
            std::make_pair(std::vector<std::string>{"tr-free", "tr-old", "tr-a"}, int64_t{3}));
  EXPECT_EQ(ids(filter("", "", "user-b")), std::make_pair(std::vector<std::string>{"tr-free", "tr-b"}, int64_t{2}));
  // The count ignores the page, not the viewer.
  EXPECT_EQ(ids(filter("", "", "user-b"), 1), std::make_pair(std::vector<std::string>{"tr-free"}, int64_t{2}));
  // Another owner's trace gives an empty page with total 0, not an error.
  EXPECT_EQ(ids(filter("", "tr-b", "user-a")), std::make_pair(std::vector<std::string>{}, int64_t{0}));
  // Naming a project also drops tr-free, which user-b could otherwise see, because it has no run
  // in proj-b.
  EXPECT_EQ(ids(filter("proj-b", "", "user-b")), std::make_pair(std::vector<std::string>{"tr-b"}, int64_t{1}));
}

// ---- captured input and output ----

TEST(SpanIOTest, UpsertReplacesAndReadsBackWithinItsTrace) {
  auto ts = OpenTestStore();
  auto s1 = Spans(*ts).InsertSpan(MakeSpan("tr-1", "llm", "model", At(100)));
  auto s2 = Spans(*ts).InsertSpan(MakeSpan("tr-1", "tool", "tool", At(101)));
  auto s3 = Spans(*ts).InsertSpan(MakeSpan("tr-2", "llm", "model", At(102)));
  ASSERT_TRUE(s1 && s2 && s3);

  ASSERT_TRUE(Spans(*ts).UpsertSpanIO(PrepareSpanIO(*s1, "first in", "first out")));
  // One character over the limit, so the replacement changes the input's flag from false to true
  // as well as the texts and digests.
  SpanIO second = PrepareSpanIO(*s1, Repeat("x", kSpanIOMaxChars + 1), "second out");
  ASSERT_TRUE(Spans(*ts).UpsertSpanIO(second));
  // Gives the span of tr-2 a captured row, so the failed read through tr-1 below can only come
  // from the trace not matching.
  ASSERT_TRUE(Spans(*ts).UpsertSpanIO(PrepareSpanIO(*s3, "other in", "other out")));

  auto got = Spans(*ts).GetSpanIO("tr-1", *s1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->span_id, *s1);
  EXPECT_EQ(got->input, second.input);
  EXPECT_EQ(got->output, "second out");
  EXPECT_TRUE(got->input_truncated);
  EXPECT_FALSE(got->output_truncated);
  EXPECT_EQ(got->input_sha256, second.input_sha256);
  EXPECT_EQ(got->output_sha256, core::Sha256Hex("second out"));

  {
    auto s = ts.Raw();
    int64_t rows = 0;
    // Starts at a value that neither flag can have, so a callback that did not run would be
    // noticed.
    int64_t in_flag = -1;
    int64_t out_flag = -1;
    ASSERT_TRUE(
        s.QueryRow("SELECT COUNT(*), MAX(input_truncated), MAX(output_truncated) FROM trace_span_io "
                   "WHERE span_id = ?",
                   {*s1}, [&](const Row& r) {
                     rows = r.Int(0);
                     in_flag = r.Int(1);
                     out_flag = r.Int(2);
                     return core::Ok();
                   }));
    // One row after two upserts shows that the second replaced the first; with a single row, each
    // MAX is simply that row's flag.
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(in_flag, 1);
    EXPECT_EQ(out_flag, 0);
  }

  auto ids = Spans(*ts).SpanIDsWithIO("tr-1");
  ASSERT_TRUE(ids) << ids.error().Message();
  // The second span is absent because nothing was captured for it, the third because it belongs to
  // tr-2.
  EXPECT_EQ(*ids, (std::set<int64_t>{*s1}));
  auto none = Spans(*ts).SpanIDsWithIO("tr-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A span of another trace reads as not found.
  auto other = Spans(*ts).GetSpanIO("tr-1", *s3);
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ErrNotFound));
  EXPECT_EQ(other.error().Message(), "查询链路 \"tr-1\" 跨度 " + std::to_string(*s3) + " 输入输出失败: 记录不存在");
  // This span is in the right trace but has no captured data; the error is of the same kind as for
  // a span of another trace.
  auto missing = Spans(*ts).GetSpanIO("tr-1", *s2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
}

TEST(SpanIOTest, SecretsNeverReachTheTable) {
  auto ts = OpenTestStore();
  auto id = Spans(*ts).InsertSpan(MakeSpan("tr-1", "llm", "model", At(100)));
  ASSERT_TRUE(id);
  // The bare values, without prefixes such as "sk-", one for each masking rule: header, bearer
  // token, api key and secret key.
  const std::vector<std::string> secrets = {"s3cr3tHeaderValue", "tok.en-abc", "k3yValue99", "abcdEFGH1234"};
  const std::string input = "Authorization: Bearer s3cr3tHeaderValue\nuse bearer tok.en-abc\napi_key = k3yValue99";
  const std::string output = "the key is sk-abcdEFGH1234.";
  ASSERT_TRUE(Spans(*ts).UpsertSpanIO(PrepareSpanIO(*id, input, output)));

  auto s = ts.Raw();
  std::string stored;
  // Joining both columns lets one search cover input and output.
  ASSERT_TRUE(s.QueryRow("SELECT input_text || '|' || output_text FROM trace_span_io", {}, [&](const Row& r) {
    stored = r.Text(0);
    return core::Ok();
  }));
  for (const auto& secret : secrets) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " stored in clear: " << stored;
  }
  // The exact text also shows that masking stops where it should: line breaks, the words around
  // the credentials and the final full stop remain.
  EXPECT_EQ(stored, "Authorization: ***\nuse Bearer ***\napi_key = ***|the key is sk-***.");
}

}  // namespace
}  // namespace talveron::store
