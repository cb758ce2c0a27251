// The request id, recovery and request log middlewares and the JSON
// answer writers.
#include "internal/server/http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "internal/server/http/http_testing.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The chain the API uses (without authentication) over one handler.
class Chain : public ::testing::Test {
 protected:
  Chain() : logger_(log::Logger::New(log::Level::kInfo, log_)) {
    // RequestID is registered first so that the identifier is already in the request context when
    // the other two log; the tests look for the same trace_id in the failure record and in the
    // completion record.
    router_.Use(RequestID());
    router_.Use(Recovery(logger_));
    // Logging runs inside Recovery, so an exception passes through it before Recovery catches it.
    // That is why a failed request leaves a failure record and no completion record.
    router_.Use(Logging(logger_));
  }

  // Registers the handler under the path without its query, sends one GET through the whole chain
  // and returns the recorded answer. Routes stay on the shared router_ for the rest of a test, so
  // each call within a test uses a path of its own.
  RecordingWriter Serve(const std::string& path, Handler handler,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // Without a "?" find gives npos, and substr(0, npos) is the whole path;
    // "/q?token=secret-value" is registered as "/q".
    router_.Root().Handle("*", path.substr(0, path.find('?')), std::move(handler));
    Request r;
    r.method = "GET";
    // The target keeps the query while r.path loses it, so a log line built from the target would
    // show the token.
    r.target = path;
    size_t q = path.find('?');
    r.path = path.substr(0, q);
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    RecordingWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  // Declared before logger_ because members are initialised in declaration order and the
  // constructor hands log_ to the logger.
  std::shared_ptr<store::CaptureWriter> log_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_;
  Router router_;
};

TEST_F(Chain, RequestIdIsMadeOrTakenAndLoggedAsTraceId) {
  std::string seen;
  auto w = Serve("/a", [&seen](ResponseWriter& w, Request& r) {
    seen = log::TraceIDFromContext(r.ctx);
    w.Write("x");
  });
  std::string id = w.headers().Get("X-Request-Id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(seen, id);
  auto done = log_->Records("HTTP 请求完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["trace_id"], id);

  // Drops the first request's record, so the size check below counts the second request alone.
  log_->Clear();
  auto given = Serve("/b", [](ResponseWriter&, Request&) {}, {{"X-Request-Id", "abc"}});
  EXPECT_EQ(given.headers().Get("X-Request-Id"), "abc");
  done = log_->Records("HTTP 请求完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["trace_id"], "abc");
}

TEST_F(Chain, TheRequestLogRecordsStatusPathAndDuration) {
  struct Case {
    const char* name;
    std::string path;
    Handler handler;
    int want_status;
    std::string want_path;
  } cases[] = {
      {"body without status", "/body", [](ResponseWriter& w, Request&) { w.Write("hi"); }, 200, "/body"},
      {"nothing written", "/empty", [](ResponseWriter&, Request&) {}, 200, "/empty"},
      {"first status counts", "/twice",
       [](ResponseWriter& w, Request&) {
         // StatusWriter keeps a status only while its own is still 0, so 404 is logged and the
         // later 500 is not.
         w.WriteHeader(404);
         w.WriteHeader(500);
       },
       404, "/twice"},
      {"query left out", "/q?token=secret-value", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }, 204, "/q"},
      {"transfer token left out", "/pilot/v1/transfers/tok-secret/file",
       [](ResponseWriter& w, Request&) { w.WriteHeader(201); }, 201, "/pilot/v1/transfers/…"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Serve(c.path, std::move(c.handler));
    auto done = log_->Records("HTTP 请求完成");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["method"], "GET");
    EXPECT_EQ(done[0]["path"], c.want_path);
    EXPECT_EQ(done[0]["status"], c.want_status);
    std::string duration = done[0]["duration"];
    // The duration differs from run to run, so only its form is checked: digits or dots followed
    // by a unit.
    EXPECT_TRUE(std::regex_match(duration, std::regex("[0-9.]+(ns|µs|ms|s)"))) << duration;
    // Both the query case and the transfer case carry "secret" in their path, so a leak in any
    // field of any captured line fails here.
    for (const auto& line : log_->Lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
  }
}

TEST_F(Chain, AFailingHandlerGetsOneLineAndTheInternalError) {
  auto w = Serve("/pilot/v1/transfers/tok-secret", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"服务内部错误\"}}\n");
  EXPECT_FALSE(w.headers().Get("X-Request-Id").empty());
  EXPECT_TRUE(log_->Records("HTTP 请求完成").empty());
  auto panics = log_->Records("HTTP 处理发生 panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["panic"], "boom");
  EXPECT_EQ(panics[0]["path"], "/pilot/v1/transfers/…");
  EXPECT_EQ(panics[0]["trace_id"], w.headers().Get("X-Request-Id"));

  // A status already sent stays; something that is not an exception class
  // is caught too.
  log_->Clear();
  auto sent = Serve("/late", [](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    throw 42;
  });
  EXPECT_EQ(sent.status(), 202);
  EXPECT_EQ(log_->Records("HTTP 处理发生 panic").size(), 1u);
}

TEST(Write, JSONAnswersAreEscapedAndEndInANewline) {
  RecordingWriter w;
  WriteError(w, 418, "SOME_CODE", "a < b & c > d");
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"SOME_CODE\",\"message\":\"a \\u003c b \\u0026 c \\u003e d\"}}\n");

  RecordingWriter j;
  WriteJSON(j, 201, core::Json::object({{"b", 1}, {"a", "x"}}));
  EXPECT_EQ(j.status(), 201);
  EXPECT_EQ(j.body(), "{\"b\":1,\"a\":\"x\"}\n");
}

// Only a path below the prefix is shortened; "/pilot/v1/transfers" has no slash after it, holds no
// token and stays as it is.
TEST(LogPath, HidesOnlyTransferTokens) {
  EXPECT_EQ(LogPath("/pilot/v1/transfers/abc"), "/pilot/v1/transfers/…");
  EXPECT_EQ(LogPath("/pilot/v1/transfers"), "/pilot/v1/transfers");
  EXPECT_EQ(LogPath("/api/v1/projects/p1"), "/api/v1/projects/p1");
}

// Get returns the first of repeated values and Values returns them in order. "%20" and "+" both
// decode to a space, the empty pair in "&&" is skipped, and "%zz" is not hexadecimal, so its pair
// is dropped. Get gives "" for a missing name, so presence has to be asked with Has.
TEST(Query, ParsesPairsAndDecodes) {
  Query q = Query::Parse("a=1&b=x%20y+z&a=2&&broken=%zz&flag");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y z");
  EXPECT_FALSE(q.Has("broken"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("none"), "");
}

// An IPv6 address contains colons itself, so the port is what follows the brackets, and the
// brackets are dropped with it.
TEST(Request, RemoteIPDropsThePort) {
  Request r;
  r.remote_addr = "127.0.0.1:5555";
  EXPECT_EQ(r.RemoteIP(), "127.0.0.1");
  r.remote_addr = "[::1]:80";
  EXPECT_EQ(r.RemoteIP(), "::1");
}

}  // namespace
}  // namespace talveron::server::http
