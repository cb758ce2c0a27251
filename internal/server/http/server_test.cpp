// The listeners over real sockets on 127.0.0.1.
#include "internal/server/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

#include "internal/server/http/http_testing.h"
#include "internal/server/http/request_parser.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/store/store_testing.h"

namespace talveron::server::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the HTTP listener alone. Each test passes its own handler to Start; TearDown then
// shuts the server down before it stops the runtime, because Shutdown waits for requests that
// still need the runtime's threads to finish.
class Listener : public ::testing::Test {
 protected:
  // The ASSERT below returns only from this helper, not from the test that called it. Passing no
  // runs_inline sends every request to a worker.
  void Start(Handler handler, std::function<bool(const Request&)> runs_inline = nullptr) {
    ServerOptions o;
    // Port 0 lets the system pick a free port, so tests must ask LocalAddr for the address to
    // connect to.
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    // Kept small so that a test can exceed it cheaply: the 5000 bytes declared in the bad-request
    // test are over 1024.
    o.max_body_bytes = 1024;
    server_ = std::make_unique<HttpServer>(rt_, o, std::move(handler), std::move(runs_inline), log::Logger());
    rt_.Start();
    ASSERT_TRUE(server_->Start([](core::Error) {}));
  }
  void TearDown() override {
    // The result is dropped because some tests have already shut the server down, one of them with
    // an expired deadline; a second call is allowed. server_ is null when a test never called
    // Start.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt_.Stop();
  }

  // Declared before server_, so it is destroyed after it: the server is built on a reference to
  // this runtime.
  IoRuntime rt_{{.io_threads = 2, .worker_threads = 2}};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(Listener, ServesRequestsOnAKeptAliveConnection) {
  // Atomic because the predicate runs on a thread of the runtime while the test thread reads the
  // count.
  std::atomic<int> inline_runs{0};
  Start(
      [](ResponseWriter& w, Request& r) {
        // The handler sends back what it was given, so the client can check how the request was
        // parsed.
        w.Header().Set("X-Path", r.path);
        w.Header().Set("X-Raw-Path", r.raw_path);
        w.Header().Set("X-Query", r.query.Get("q"));
        w.Header().Set("X-Remote", r.RemoteIP());
        w.Write(r.method + ":" + r.body);
      },
      [&inline_runs](const Request& r) {
        if (r.path != "/inline") return false;
        ++inline_runs;
        return true;
      });
  TestClient client(server_->LocalAddr());
  // The query is split before its values are decoded: q=a%26b gives the single value "a&b",
  // whereas decoding first would end the value at "a". The path is decoded to "/x y" while
  // raw_path keeps "/x%20y".
  ClientResponse a = client.Post("/x%20y?q=a%26b", "hello");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST:hello");
  EXPECT_EQ(a.headers.Get("X-Path"), "/x y");
  EXPECT_EQ(a.headers.Get("X-Raw-Path"), "/x%20y");
  EXPECT_EQ(a.headers.Get("X-Query"), "a&b");
  EXPECT_EQ(a.headers.Get("X-Remote"), "127.0.0.1");
  EXPECT_TRUE(a.keep_alive);
  ClientResponse b = client.Get("/inline");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "GET:");
  // The POST returned false before the increment, so a count of 1 means that the predicate was
  // asked exactly once about "/inline".
  EXPECT_EQ(inline_runs.load(), 1);
}

TEST_F(Listener, BadRequestsGetAnAnswerAndAClosedConnection) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // Each case holds the raw bytes to send and the start of the expected status line. The last one
  // declares 5000 bytes but sends none, so the 413 has to come from the Content-Length header
  // alone, without waiting for a body.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", "HTTP/1.1 400"},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"no path", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, since the server closes the connection after refusing a request.
    TestClient client(server_->LocalAddr());
    std::string answer = client.Raw(c.bytes);  // reads until the server closes
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
  }
  // The listener goes on serving.
  TestClient client(server_->LocalAddr());
  EXPECT_EQ(client.Get("/").body, "ok");
}

TEST_F(Listener, AnswersWithoutABodyStayWithoutOne) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/nobody") {
      // A 204 answer cannot carry a body. Bytes sent after it would be taken by the client for the
      // start of the next answer.
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.path == "/bad-status") {
      // 42 is not a three-digit status code, so it cannot go on the wire; the client must see 500
      // instead.
      w.WriteHeader(42);
    } else {
      w.Write("ok");
    }
  });
  TestClient client(server_->LocalAddr());
  ClientResponse none = client.Get("/nobody");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(client.Get("/bad-status").status, 500);
  ClientResponse head;
  // HEAD runs the same handler as GET: Content-Length gives the 2 bytes of "ok", but the body
  // itself is not sent.
  ASSERT_TRUE(client.Do("HEAD", "/", {}, "", &head));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "2");
  // A stray body after the 204 or HEAD answer would spoil this one, so a plain "ok" shows that the
  // answers stayed in step.
  EXPECT_EQ(client.Get("/").body, "ok");
}

TEST_F(Listener, AnExceptionOutsideTheRecoveryMiddlewareStillGetsAnAnswer) {
  Start([](ResponseWriter&, Request&) { throw std::runtime_error("no recovery here"); });
  TestClient client(server_->LocalAddr());
  ClientResponse r = client.Get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("INTERNAL_ERROR"));
  // A second request shows that the exception did not take away the thread or the listener that
  // serves it.
  EXPECT_EQ(client.Get("/").status, 500);
}

TEST_F(Listener, AClientThatLeavesCancelsItsHandlersContext) {
  // Two signals from the handler: started says that it is running, ended carries whether its sleep
  // was cut short. Each promise can be set only once, so "/wait" may be requested only once.
  std::promise<bool> ended;
  auto ended_future = ended.get_future();
  std::promise<void> started;
  auto started_future = started.get_future();
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path != "/wait") return w.Write("quick");
    started.set_value();
    // Bounded so that a broken watch fails the test instead of hanging it.
    bool cancelled = !r.ctx.SleepFor(std::chrono::seconds(20));
    // SleepFor returning false counts as cancelled. Sleeping the full 20 seconds would report
    // false here and fail the test.
    ended.set_value(cancelled);
  });
  // A handler that answers leaves the connection usable.
  TestClient client(server_->LocalAddr());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/quick").body, "quick");
  {
    // A bare socket in its own scope: leaving the block closes it while the answer is still owed,
    // which is how the client leaves.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    auto addr = server_->LocalAddr();
    auto colon = addr.rfind(':');
    socket.connect({boost::asio::ip::make_address(addr.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
    const std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    // Without this wait the socket could close before the handler had started, and the test would
    // not cover a running handler.
    started_future.wait();
  }
  // 15 seconds is less than the handler's 20-second sleep, so a cancellation that never comes
  // fails here rather than after the sleep has run out.
  ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(ended_future.get());
}

TEST_F(Listener, ShutdownWaitsForRequestsInProgressAndClosesIdleConnections) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the handler, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  Start([&entered, released](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  // One finished request leaves this connection open with nothing in progress, which makes it the
  // idle one.
  TestClient idle(server_->LocalAddr());
  ASSERT_EQ(idle.Get("/").status, 200);

  std::string slow_body;
  // Get blocks until the answer arrives, so the slow request needs its own thread. slow_body is
  // read only after the join, so it needs no lock.
  std::thread slow([&] {
    TestClient client(server_->LocalAddr());
    slow_body = client.Get("/slow").body;
  });
  // Shutdown must begin only once the slow request is inside its handler; otherwise there might be
  // nothing to wait for.
  entered.get_future().wait();

  // Shutdown blocks until the handler is released further down, so it runs on another thread. The
  // async policy makes it start at once; a deferred call would not run until get().
  auto shutdown = std::async(std::launch::async, [this] {
    return server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  // The idle connection is closed at once; the busy one is waited for.
  EXPECT_TRUE(idle.ClosedByPeer());
  // A zero wait only polls. The idle connection has already been closed, so Shutdown is under way,
  // and it must still be waiting for the handler.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(shutdown.get());
  slow.join();
  EXPECT_EQ(slow_body, "done");
}

TEST_F(Listener, ShutdownReportsAnExpiredLimit) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Start([&entered, released](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("late");
  });
  std::thread busy([this] {
    TestClient client(server_->LocalAddr());
    client.Get("/");
  });
  entered.get_future().wait();
  // The deadline has passed by the time it is checked, and the handler cannot finish because
  // release is set only afterwards, so the outcome does not depend on timing.
  auto result = server_->Shutdown(std::chrono::steady_clock::now());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  // Frees the worker held by the handler, so that the client thread can be joined and TearDown can
  // stop the runtime.
  release.set_value();
  busy.join();
}

// The runtime is never started here: Start has to bind the address and report a failure through
// its own result, not through on_failure.
TEST(ListenerStart, ATakenOrBadAddressFails) {
  IoRuntime rt({.io_threads = 1, .worker_threads = 1});
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  HttpServer first(rt, o, [](ResponseWriter&, Request&) {}, nullptr, log::Logger());
  ASSERT_TRUE(first.Start(nullptr));
  // Reuses the exact address the first server is bound to, so the second bind must fail.
  o.addr = first.LocalAddr();
  HttpServer second(rt, o, [](ResponseWriter&, Request&) {}, nullptr, log::Logger());
  auto taken = second.Start(nullptr);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(), HasSubstr("监听 " + o.addr + " 失败"));
  // One case each for a missing port, a port above 65535 and a port that is not a number. The
  // message must call the address invalid, unlike the failed bind above.
  for (const char* bad : {"nonsense", "127.0.0.1:99999", "127.0.0.1:x"}) {
    o.addr = bad;
    HttpServer s(rt, o, [](ResponseWriter&, Request&) {}, nullptr, log::Logger());
    auto started = s.Start(nullptr);
    ASSERT_FALSE(started) << bad;
    EXPECT_THAT(started.error().Message(), HasSubstr("非法")) << bad;
  }
}

// Upgrades and echoes one text message, or refuses when the query says so.
class EchoEndpoint : public WsEndpoint {
 public:
  // Checks the token on a worker while the coroutine is suspended, then either refuses or takes
  // over the socket, echoes one message and closes. Failures in the awaited WebSocket calls leave
  // as exceptions.
  boost::asio::awaitable<void> Serve(WsUpgrade& up) override {
    std::string token = Query::Parse(up.RawQuery()).Get("token");
    // Capturing token by reference works because it lives in the coroutine frame, which outlasts
    // the awaited call.
    auto check = [&token] { return token == "good"; };
    bool ok = co_await RunBlocking(up.workers, check);
    if (!ok) {
      co_await RefuseUpgrade(up, 401, "AUTH_TOKEN_INVALID", "访问令牌无效");
      co_return;
    }
    // The socket moves into the WebSocket stream, so from here on answers can go only through ws;
    // up.request is still needed for the handshake.
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(up.socket));
    co_await ws.async_accept(up.request, boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, boost::asio::use_awaitable);
    // A named string, because asio::buffer only points at the bytes and they must stay alive until
    // async_write completes.
    std::string text = "echo:" + boost::beast::buffers_to_string(buffer.data());
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
    co_await ws.async_close(boost::beast::websocket::close_code::normal, boost::asio::use_awaitable);
  }
};

TEST(WsListener, ServesExactPathsOfItsTable) {
  IoRuntime rt({.io_threads = 2, .worker_threads = 1});
  auto routes = std::make_shared<WsRoutes>();
  // The first Add succeeds; the same path again and a path without a leading slash are both
  // refused.
  ASSERT_TRUE(routes->Add("/ws/echo", std::make_shared<EchoEndpoint>()));
  EXPECT_FALSE(routes->Add("/ws/echo", std::make_shared<EchoEndpoint>()));
  EXPECT_FALSE(routes->Add("ws/x", std::make_shared<EchoEndpoint>()));
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.read_timeout = std::chrono::seconds(10);
  WsServer server(rt, o, routes, log::Logger());
  rt.Start();
  ASSERT_TRUE(server.Start(nullptr));

  {
    TestClient client(server.LocalAddr());
    // A trailing slash, a parent path and a sibling: none of them equals "/ws/echo", so matching
    // is exact and not by prefix.
    for (const char* path : {"/ws/echo/", "/ws", "/ws/other"}) {
      ClientResponse r = client.Get(path);
      EXPECT_EQ(r.status, 404) << path;
    }
    // The query takes no part in the match: the request reaches the endpoint and gets its 401, not
    // a 404.
    ClientResponse refused = client.Get("/ws/echo?token=bad");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "{\"error\":{\"code\":\"AUTH_TOKEN_INVALID\",\"message\":\"访问令牌无效\"}}\n");
  }

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  std::string addr = server.LocalAddr();
  auto results = resolver.resolve("127.0.0.1", addr.substr(addr.rfind(':') + 1));
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), results);
  ws.handshake(addr, "/ws/echo?token=good");
  ws.write(boost::asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buffer;
  // Reads the echo but not the close frame that follows, so the closing handshake is still
  // unanswered when Shutdown is called below.
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo:hi");

  // Upgraded connections are not waited for.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  rt.Stop();
}

// Both listeners on one runtime: an HTTP listener answering "ok" and a
// WebSocket listener with the echo endpoint.
class BothListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    http_ = std::make_unique<HttpServer>(rt_, o, [](ResponseWriter& w, Request&) { w.Write("ok"); }, nullptr, logger_);
    auto routes = std::make_shared<WsRoutes>();
    ASSERT_TRUE(routes->Add("/ws/echo", std::make_shared<EchoEndpoint>()));
    // Cleared for the WebSocket listener, whose connections are long-lived. The HTTP server took
    // its options by value, so it keeps its 10 seconds.
    o.write_timeout = {};
    ws_ = std::make_unique<WsServer>(rt_, o, routes, logger_);
    rt_.Start();
    ASSERT_TRUE(http_->Start(nullptr));
    ASSERT_TRUE(ws_->Start(nullptr));
  }
  void TearDown() override {
    EXPECT_TRUE(http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_TRUE(ws_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    rt_.Stop();
  }

  // Makes one full round trip with a blocking client: connect, upgrade with the accepted token,
  // send, read the reply. A failure at any step throws and so fails the calling test.
  std::string Echo(const std::string& text) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    const std::string addr = ws_->LocalAddr();
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", addr.substr(addr.rfind(':') + 1)));
    ws.handshake(addr, "/ws/echo?token=good");
    ws.write(boost::asio::buffer(text));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }

  // The order of these members matters, as they are initialised from top to bottom: the logger
  // writes to capture_, and the runtime and both servers use the logger. Tests read capture_ to
  // see what the runtime logged.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  IoRuntime rt_{{.io_threads = 2, .worker_threads = 2}, logger_};
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<WsServer> ws_;
};

TEST_F(BothListeners, RefuseFieldsTooLongAndServeOn) {
  for (const OversizedRequest& request : OversizedRequests("/", "/auth/login", "/ws/echo")) {
    for (const bool websocket : {false, true}) {
      SCOPED_TRACE(request.name + (websocket ? " to the WebSocket listener" : " to the HTTP listener"));
      const std::string addr = websocket ? ws_->LocalAddr() : http_->LocalAddr();
      std::string answer = TestClient(addr).Raw(request.bytes);
      EXPECT_TRUE(RefusedOversized(request, answer)) << answer.substr(0, 200);
      // A field the parser could not hold is a header over the limit.
      if (!request.may_reset) {
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 431")) << answer.substr(0, 200);
      }
      // The same listener answers the next request.
      if (websocket) {
        // A path outside the table is enough to show that this listener still answers; the upgrade
        // itself is tried after the loop.
        EXPECT_EQ(TestClient(addr).Get("/ws/none").status, 404);
      } else {
        EXPECT_EQ(TestClient(addr).Get("/").body, "ok");
      }
    }
  }
  EXPECT_EQ(Echo("still here"), "echo:still here");
  // Refused by the parser: nothing reached a run loop.
  EXPECT_TRUE(capture_->Records("I/O 线程处理发生异常").empty());
}

TEST_F(BothListeners, AFieldJustShortOfTheParsersLimitIsServed) {
  TestClient client(http_->LocalAddr());
  ClientResponse r;
  // The counterpart of the test above: a value of exactly kMaxFieldBytes must still be accepted.
  ASSERT_TRUE(client.Do("GET", "/", {{"X-Long", std::string(kMaxFieldBytes, 'v')}}, "", &r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// Waits for an operation whose completion handler throws instead of
// resuming it: the exception leaves the I/O thread's run loop, and the
// coroutine is destroyed without being resumed.
class ThrowsPastItsCoroutine final : public StreamHandler {
 public:
  boost::asio::awaitable<void> Serve(StreamExchange&) override {
    // Posting to the coroutine's own executor makes the throw happen on an I/O thread, inside the
    // run loop.
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiate = [executor](auto handler) {
      // The lambda owns the completion handler and throws without calling it. When the lambda is
      // destroyed, the handler goes with it, and so does the suspended coroutine that it would
      // have resumed.
      boost::asio::post(executor,
                        [h = std::move(handler)]() mutable -> void { throw std::runtime_error("completion failed"); });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                        boost::asio::use_awaitable);
  }
};

TEST(IoThreadFault, EndsOnlyItsConnection) {
  auto capture = std::make_shared<store::CaptureWriter>();
  log::Logger logger = log::Logger::New(log::Level::kInfo, capture);
  // One I/O thread: the fault must not end it.
  IoRuntime rt({.io_threads = 1, .worker_threads = 1}, logger);
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.read_timeout = std::chrono::seconds(10);
  // Without a router the handler admits the streaming route itself.
  HttpServer server(
      rt, o,
      [](ResponseWriter& w, Request& r) {
        // Admits the request and returns without writing, since any answer is left to the stream
        // handler.
        if (r.path == "/throws") {
          r.stream_admitted = true;
          return;
        }
        w.Write("ok");
      },
      nullptr, logger);
  ThrowsPastItsCoroutine throws;
  // Set before Start, as the server requires. Null for other paths sends them to the ordinary
  // handler, which the later request for "/" relies on.
  server.SetStreamLookup([&throws](std::string_view, std::string_view path) -> StreamHandler* {
    return path == "/throws" ? &throws : nullptr;
  });
  rt.Start();
  ASSERT_TRUE(server.Start(nullptr));

  // The connection closes without an answer.
  EXPECT_EQ(TestClient(server.LocalAddr()).Raw("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  auto logged = capture->Records("I/O 线程处理发生异常");
  // Exactly one record: the fault is logged once. The ASSERT also guards the index on the next
  // line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "completion failed");
  // The thread serves on, and the connection was let go: shutdown has no
  // request in progress to wait for.
  EXPECT_EQ(TestClient(server.LocalAddr()).Get("/").body, "ok");
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  rt.Stop();
}

}  // namespace
}  // namespace talveron::server::http
