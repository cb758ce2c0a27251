// Streaming routes over real sockets: the body read in pieces, answers
// written in pieces, the middleware chain in front and the request log
// after the answer.
#include "internal/server/http/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/server/http/http_testing.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/router.h"
#include "internal/server/http/run_blocking.h"
#include "internal/server/http/server.h"
#include "internal/server/http/write.h"
#include "internal/store/store_testing.h"

namespace talveron::server::http {
namespace {

namespace asio = boost::asio;

// Reads the body with a buffer of 1000 bytes and answers, in three chunks,
// how many bytes came in how many reads. "/blocking" reads on a worker
// through BlockingBody; "/silent" reads and never answers.
class CountingHandler final : public StreamHandler {
 public:
  asio::awaitable<void> Serve(StreamExchange& ex) override { return Count(ex, *this); }

  // Atomic because the handler runs on the server's threads while the test reads the counters from
  // its own.
  std::atomic<int> runs{0};
  // Updated by the ReadBody branch only; "/stream/blocking" leaves it as it was.
  std::atomic<size_t> largest_read{0};

 private:
  static asio::awaitable<void> Count(StreamExchange& ex, CountingHandler& self) {
    ++self.runs;
    size_t total = 0, reads = 0;
    if (ex.request().path == "/stream/blocking") {
      BodySource body = ex.BlockingBody();
      // Capturing by reference works because the coroutine stays suspended, with its locals alive,
      // until the worker is done. The result is either the error or the final 0.
      auto drain = [&]() -> core::Result<size_t> {
        char buf[1000];
        for (;;) {
          auto n = body(buf, sizeof buf);
          if (!n || *n == 0) return n;
          total += *n;
          ++reads;
        }
      };
      // The loop must run on a worker: each blocking read waits for the I/O thread, which
      // therefore has to stay free to perform it.
      core::Result<size_t> end = co_await RunBlocking(ex.workers(), drain);
      if (!end) co_return;
    } else {
      char buf[1000];
      for (;;) {
        core::Result<size_t> n = co_await ex.ReadBody(buf, sizeof buf);
        if (!n) co_return;
        if (*n == 0) break;
        self.largest_read = std::max(self.largest_read.load(), *n);
        total += *n;
        ++reads;
      }
    }
    // The body has been read to its end by now, so what the test sees is purely the missing
    // answer.
    if (ex.request().path == "/stream/silent") co_return;
    // The wildcard's match, "a/b" for "/stream/a/b". It has to be set before BeginBody, after
    // which header fields can no longer change the answer.
    ex.Header().Set("X-Param", ex.request().Param("*"));
    // Left empty on purpose: without a length BeginBody chooses chunked encoding.
    std::optional<uint64_t> chunked;
    core::Status begun = co_await ex.BeginBody(201, chunked);
    if (!begun) co_return;
    // Named strings, because the views in the loop below point into them and must stay valid while
    // WriteBody is suspended.
    const std::string first = "bytes=" + std::to_string(total);
    const std::string second = " reads=" + std::to_string(reads);
    for (std::string_view piece : {std::string_view(first), std::string_view(second), std::string_view(" end")}) {
      core::Status written = co_await ex.WriteBody(piece);
      if (!written) co_return;
    }
    core::Status ended = co_await ex.EndBody();
    (void)ended;
  }
};

class StreamListener : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(RequestID());
    // Registered ahead of the denying step, so refused requests are logged as well.
    router_.Use(Logging(logger_));
    router_.Use([](Handler next) -> Handler {
      return [next = std::move(next)](ResponseWriter& w, Request& r) {
        // Plays the part of a gate that answers by itself: next is not called, so the route's
        // handler never starts.
        if (r.headers.Has("X-Deny")) {
          WriteError(w, 401, "DENIED", "no");
          return;
        }
        next(w, r);
      };
    });
    router_.Root().Stream("/stream/*", handler_);
    router_.Root().Get("/plain", [](ResponseWriter& w, Request&) { w.Write("plain"); });
    ASSERT_TRUE(router_.Check());
    ServerOptions o;
    // Port 0 lets the system pick a free port; the tests ask LocalAddr for it.
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    o.max_body_bytes = 1024;  // ordinary routes only
    server_ = std::make_unique<HttpServer>(
        rt_, o, [this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); }, nullptr, log::Logger());
    server_->SetStreamLookup(
        [this](std::string_view method, std::string_view path) { return router_.FindStream(method, path); });
    rt_.Start();
    ASSERT_TRUE(server_->Start([](core::Error) {}));
  }
  void TearDown() override {
    // The server shuts down while the runtime still runs, as its connections need those threads to
    // finish. The pointer is null when SetUp stopped at the router check.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt_.Stop();
  }

  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  CountingHandler handler_;
  Router router_;
  IoRuntime rt_{{.io_threads = 2, .worker_threads = 2}};
  // Declared last and so destroyed first, while the runtime and the router it refers to still
  // exist.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(StreamListener, BodiesAreReadInPiecesAndAnswersWrittenInPieces) {
  TestClient client(server_->LocalAddr());
  const std::string body(100000, 'b');  // far above the limit of ordinary routes
  ClientResponse r;
  ASSERT_TRUE(client.Do("PUT", "/stream/a/b?q=1", {}, body, &r));
  EXPECT_EQ(r.status, 201);
  // The number of reads depends on how the bytes arrive at the socket, so only the total is fixed.
  EXPECT_TRUE(r.body.starts_with("bytes=100000 reads=")) << r.body;
  EXPECT_TRUE(r.body.ends_with(" end")) << r.body;
  EXPECT_EQ(r.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.headers.Get("X-Param"), "a/b");
  EXPECT_EQ(r.headers.Get("X-Request-Id").size(), 32u);
  EXPECT_TRUE(r.keep_alive);
  // No read may exceed the handler's buffer, so 100000 bytes took at least 100 reads.
  EXPECT_LE(handler_.largest_read.load(), 1000u);

  // The same connection serves the next request, streamed or not.
  ASSERT_TRUE(client.Do("GET", "/stream/x", {}, "", &r));
  EXPECT_EQ(r.body, "bytes=0 reads=0 end");
  ASSERT_TRUE(client.Do("GET", "/plain", {}, "", &r));
  EXPECT_EQ(r.body, "plain");
  // Ordinary routes keep their body limit.
  ASSERT_TRUE(client.Do("POST", "/plain", {}, std::string(2000, 'x'), &r));
  EXPECT_EQ(r.status, 413);
}

TEST_F(StreamListener, ChunkedBodiesBlockingReadsAndTheContinueAnswer) {
  {
    TestClient raw(server_->LocalAddr());
    // Two chunks of 5 and 7 bytes, 12 in all; the chunk framing must not be counted.
    std::string answer = raw.Raw(
        "POST /stream/c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    // Chunks of the answer: one per piece written.
    EXPECT_NE(answer.find("\r\n8\r\nbytes=12\r\n"), std::string::npos) << answer;
  }
  {
    TestClient raw(server_->LocalAddr());
    std::string answer = raw.Raw(
        "POST /stream/blocking HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
        "Content-Length: 2500\r\n\r\n" +
        std::string(2500, 'z'));
    // The interim answer is due when the handler first reads the body, here through BlockingBody,
    // so it must come before the 201.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201")) << answer;
    // Only the data of the chunk is matched; its size line would be hexadecimal a, for 10
    // characters.
    EXPECT_NE(answer.find("\r\nbytes=2500\r\n"), std::string::npos) << answer;
  }
}

TEST_F(StreamListener, MiddlewaresComeFirstAndTheLogFollowsTheAnswer) {
  TestClient client(server_->LocalAddr());
  ClientResponse r;
  ASSERT_TRUE(client.Do("PUT", "/stream/d", {{"X-Deny", "1"}}, "body", &r));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(handler_.runs.load(), 0);

  // A fresh connection, since a body left unread closes the old one after the answer.
  TestClient other(server_->LocalAddr());
  ASSERT_TRUE(other.Do("PUT", "/stream/e", {}, "body", &r));
  EXPECT_EQ(r.status, 201);
  // The streamed request is logged after its answer, before the connection
  // reads the next request.
  ASSERT_TRUE(other.Do("GET", "/plain", {}, "", &r));
  auto logged = capture_->Records("HTTP 请求完成");
  // One record each for the refused, the streamed and the plain request, in the order they were
  // sent.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["status"], 401);
  EXPECT_EQ(logged[1]["status"], 201);
  EXPECT_EQ(logged[1]["path"], "/stream/e");
}

TEST_F(StreamListener, AHandlerThatNeverAnswersGets500) {
  TestClient client(server_->LocalAddr());
  ClientResponse r;
  ASSERT_TRUE(client.Do("PUT", "/stream/silent", {}, "body", &r));
  EXPECT_EQ(r.status, 500);
  // The listener supplies this body itself, as the handler returned without beginning an answer.
  // The whole text is compared, final newline included.
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"服务内部错误\"}}\n");
}

}  // namespace
}  // namespace talveron::server::http
