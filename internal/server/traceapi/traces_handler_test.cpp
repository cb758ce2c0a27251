// The trace routes over HTTP on 127.0.0.1, behind the real router and
// authentication gate, against a migrated store. The admin is the caller;
// "user-b" owns the other user's project.
#include "internal/server/traceapi/traces_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/spans.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::traceapi {
namespace {

// Gives the whole expected body, including the final newline. Both arguments are inserted as they
// are, so they must not contain characters that JSON would escape.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

TEST(TraceViews, KeysInOrder) {
  app::TraceSpan span;
  span.id = 7;
  span.trace_id = "tr-1";
  span.parent_id = "3";
  span.name = "llm";
  span.kind = "model";
  // The second argument is nanoseconds: 250000000 is a quarter of a second and prints as ".25",
  // without trailing zeros.
  span.started_at = store::At(1797422400, 250000000);
  span.duration_ms = 12;
  // Empty text, plain text and cut-off JSON must all come out as an empty object.
  for (const char* attrs : {"", "not json", "{\"broken\":"}) {
    span.attrs = attrs;
    EXPECT_EQ(core::Marshal(SpanView(span, false)),
              R"({"id":7,"parent_id":"3","name":"llm","kind":"model","started_at":"2026-12-16T12:00:00.25Z",)"
              R"("duration_ms":12,"attrs":{},"has_io":false})")
        << attrs;
  }
  span.attrs = R"({"model":"m<1>"})";
  EXPECT_EQ(core::Marshal(SpanView(span, true)),
            R"({"id":7,"parent_id":"3","name":"llm","kind":"model","started_at":"2026-12-16T12:00:00.25Z",)"
            R"("duration_ms":12,"attrs":{"model":"m\u003c1\u003e"},"has_io":true})");

  app::TraceSummary trace{"tr-1", "agent", "agent", store::At(1797422400), 40, 3};
  EXPECT_EQ(core::Marshal(TraceView(trace)),
            R"({"trace_id":"tr-1","name":"agent","kind":"agent","started_at":"2026-12-16T12:00:00Z",)"
            R"("duration_ms":40,"span_count":3})");
}

// Traces: "tr-own" in the admin's project (two spans, the second with
// captured texts), "tr-old" in the admin's archived project, "tr-b" in
// user B's project (with captured texts), "tr-free" carried by no run.
class TraceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {TraceRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    auto seeded = api::SeedCallerProjects(ts_);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    own_ = seeded->own;
    old_ = seeded->old;
    foreign_ = seeded->foreign;
    store::Projects projects(*ts_);
    // Archiving takes the project's current revision, so it is read just before the call.
    ASSERT_TRUE(projects.ArchiveProject(seeded->admin_id, old_, projects.GetProject(old_)->revision));

    // The last argument is the start offset in seconds. The list shows the latest start first, so
    // these offsets fix the order the tests expect: tr-free, tr-b, tr-old, tr-own.
    Span("tr-own", "agent", 100);
    own_io_ = Span("tr-own", "llm", 101);
    Span("tr-old", "agent", 150);
    foreign_io_ = Span("tr-b", "agent", 200);
    Span("tr-free", "agent", 300);
    ASSERT_TRUE(spans_.UpsertSpanIO(store::PrepareSpanIO(own_io_, "in <own>", "out")));
    ASSERT_TRUE(spans_.UpsertSpanIO(store::PrepareSpanIO(foreign_io_, "secret in", "secret out")));
    // A run row is what ties a trace to a project. tr-free gets none on purpose, to stand for a
    // trace that belongs to no project.
    Run("run-own", own_, "tr-own");
    Run("run-old", old_, "tr-old");
    Run("run-b", foreign_, "tr-b");
  }

  // The name "llm" selects the model kind and the tokens attribute; other names give an agent span
  // with empty attributes. Returns the new span's id, or 0 after recording a failure.
  int64_t Span(const std::string& trace, const std::string& name, int64_t at) {
    store::Span span;
    span.trace_id = trace;
    span.name = name;
    span.kind = name == "llm" ? "model" : "agent";
    span.started_at = store::At(1797422400 + at);
    span.duration_ms = 5;
    span.attrs = name == "llm" ? R"({"tokens":3})" : "";
    auto id = spans_.InsertSpan(span);
    // EXPECT is used because ASSERT macros return without a value and so can't stand in a function
    // that returns one.
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : 0;
  }
  void Run(const std::string& id, const std::string& project, const std::string& trace) {
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO run_sessions (id, project_id, chat_session_id, trace_id, status, started_at, "
                            "updated_at) VALUES (?, ?, 'cs-1', ?, 'completed', ?, ?)",
                            {id, project, trace, store::kT0, store::kT0});
  }
  http::ClientResponse Get(const std::string& target) { return server_->Do("GET", "/api/v1" + target); }
  // Only for targets that should answer 200; a body that doesn't parse becomes a null value, on
  // which the caller's own checks then fail.
  core::Json Body(const std::string& target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto body = core::Parse(r.body);
    return body ? *body : core::Json();
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // membership.
  static std::vector<std::string> Ids(const core::Json& body) {
    std::vector<std::string> out;
    for (const auto& t : body["traces"]) out.push_back(t["trace_id"]);
    return out;
  }

  // The order of these members matters: each is built from ones declared above it. Destruction
  // runs in reverse, so server_ goes before the handler its routes refer to, and the store goes
  // last.
  store::TestStore ts_ = store::OpenTestStore();
  store::Spans spans_{*ts_};
  store::Runs runs_{*ts_};
  store::ProjectAccess access_{*ts_};
  app::Traces traces_{spans_, runs_, access_};
  std::shared_ptr<store::CaptureWriter> log_ = std::make_shared<store::CaptureWriter>();
  TracesHandler handler_{traces_, log::Logger::New(log::Level::kInfo, log_)};
  std::unique_ptr<api::TestAPIServer> server_;
  std::string own_, old_, foreign_;
  int64_t own_io_ = 0, foreign_io_ = 0;
};

TEST_F(TraceRoutesTest, TheListShowsOnlyTheCallersTracesAndThoseOfNoRun) {
  core::Json all = Body("/traces");
  // tr-old is listed although its project is archived, because no project_id is given; tr-b is
  // left out and not counted in the total.
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"tr-free", "tr-old", "tr-own"}));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 50);
  EXPECT_EQ(all["traces"][2]["span_count"], 2);
  // The sum of the two spans' 5 ms, not the time elapsed: the second span starts a whole second
  // after the first.
  EXPECT_EQ(all["traces"][2]["duration_ms"], 10);
  EXPECT_EQ(all["traces"][2]["name"], "agent");
  // The envelope's keys come sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "page_size", "total", "traces"}));

  EXPECT_EQ(Ids(Body("/traces?project_id=" + own_)), std::vector<std::string>{"tr-own"});
  // Filtering by a trace the caller may not see gives an empty page with 200, unlike the span
  // routes, which answer 404.
  EXPECT_EQ(Ids(Body("/traces?trace_id=tr-b")), std::vector<std::string>{});
  EXPECT_EQ(Body("/traces?trace_id=tr-b")["total"], 0);
  // Three traces are visible, so the second page of two holds only the oldest, while total still
  // counts all three.
  core::Json paged = Body("/traces?page=2&page_size=2");
  EXPECT_EQ(Ids(paged), std::vector<std::string>{"tr-own"});
  EXPECT_EQ(paged["total"], 3);
}

TEST_F(TraceRoutesTest, PagingValuesAreBounded) {
  core::Json body = Body("/traces?page=0&page_size=500");
  EXPECT_EQ(body["page"], 1);
  EXPECT_EQ(body["page_size"], 100);
  EXPECT_EQ(Body("/traces?page_size=x")["page_size"], 50);
  // With this page number, (page - 1) * 100 doesn't fit in 64 bits. The answer must still be an
  // empty page past the end, with the true total, and not a wrapped offset.
  core::Json far = Body("/traces?page=9223372036854775807&page_size=100");
  EXPECT_EQ(Ids(far), std::vector<std::string>{});
  EXPECT_EQ(far["total"], 3);
}

TEST_F(TraceRoutesTest, AProjectNotTheCallersOrArchivedIsNotFound) {
  // An archived project, another user's and one that doesn't exist must give the same body, so the
  // answer doesn't tell the caller which it was.
  for (const std::string& project : {old_, foreign_, std::string("proj-none")}) {
    auto r = Get("/traces?project_id=" + project);
    EXPECT_EQ(r.status, 404) << project;
    EXPECT_EQ(r.body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")) << project;
  }
}

TEST_F(TraceRoutesTest, SpansOfTracesTheCallerMaySee) {
  core::Json own = Body("/traces/tr-own/spans");
  ASSERT_EQ(own["spans"].size(), 2u);
  // This span was stored with empty attributes, which come back as an object and not as an empty
  // string.
  EXPECT_EQ(own["spans"][0]["attrs"], core::Json::object());
  EXPECT_EQ(own["spans"][0]["has_io"], false);
  EXPECT_EQ(own["spans"][1]["id"], own_io_);
  EXPECT_EQ(own["spans"][1]["attrs"]["tokens"], 3);
  EXPECT_EQ(own["spans"][1]["has_io"], true);
  EXPECT_EQ(Body("/traces/tr-own/spans?project_id=" + own_)["spans"].size(), 2u);
  EXPECT_EQ(Body("/traces/tr-old/spans")["spans"].size(), 1u);
  EXPECT_EQ(Body("/traces/tr-free/spans")["spans"].size(), 1u);
  // An id with no spans at all is not an error: it gives 200 with an empty array.
  EXPECT_EQ(Body("/traces/tr-none/spans")["spans"], core::Json::array());
}

TEST_F(TraceRoutesTest, AnotherUsersTraceOrAnotherProjectsIsNotFound) {
  const std::string not_found = ErrorAnswer("TRACE_NOT_FOUND", "Trace 不存在");
  const std::string io = "/io";
  // The targets cover another user's trace with and without its project_id, and traces named with
  // a project they don't belong to. tr-old can be read without a project_id but not through its
  // archived project, and tr-free is in no project. Here even a foreign project_id is reported as
  // TRACE_NOT_FOUND, where the list says PROJECT_NOT_FOUND.
  for (const std::string& target :
       std::vector<std::string>{"/traces/tr-b/spans", "/traces/tr-b/spans/" + std::to_string(foreign_io_) + io,
                                "/traces/tr-b/spans?project_id=" + foreign_, "/traces/tr-own/spans?project_id=" + old_,
                                "/traces/tr-old/spans?project_id=" + old_, "/traces/tr-free/spans?project_id=" + own_,
                                "/traces/tr-own/spans/" + std::to_string(own_io_) + "/io?project_id=" + foreign_}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, not_found) << target;
  }
}

TEST_F(TraceRoutesTest, CapturedTextsOfOneSpan) {
  auto r = Get("/traces/tr-own/spans/" + std::to_string(own_io_) + "/io");
  ASSERT_EQ(r.status, 200) << r.body;
  // Built by the same function that prepared the stored row, so this checks that the stored hashes
  // reach the body unchanged, not how they are computed.
  store::SpanIO want = store::PrepareSpanIO(own_io_, "in <own>", "out");
  EXPECT_EQ(r.body, R"({"input":"in \u003cown\u003e","input_sha256":")" + want.input_sha256 +
                        R"(","input_truncated":false,"output":"out","output_sha256":")" + want.output_sha256 +
                        R"(","output_truncated":false,"span_id":)" + std::to_string(own_io_) + "}\n");

  // In turn: zero, a negative number, no digits, digits with a tail, and a value beyond int64_t.
  for (const char* bad : {"0", "-1", "abc", "1x", "99999999999999999999"}) {
    auto refused = Get("/traces/tr-own/spans/" + std::string(bad) + "/io");
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, ErrorAnswer("BAD_REQUEST", "span_id 不是合法整数")) << bad;
  }
  // A span of another trace, and one without captured texts.
  const std::string missing = ErrorAnswer("SPAN_IO_NOT_FOUND", "跨度输入输出不存在");
  // The first target names a span that has texts but belongs to tr-b, so the trace and the span
  // must match together. The second relies on consecutive ids: own_io_ - 1 is the agent span
  // inserted just before the llm one.
  for (const std::string& target :
       std::vector<std::string>{"/traces/tr-own/spans/" + std::to_string(foreign_io_) + "/io",
                                "/traces/tr-own/spans/" + std::to_string(own_io_ - 1) + "/io"}) {
    auto r2 = Get(target);
    EXPECT_EQ(r2.status, 404) << target;
    EXPECT_EQ(r2.body, missing) << target;
  }
}

}  // namespace
}  // namespace talveron::server::traceapi
