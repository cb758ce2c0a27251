/*
 * Runs a real Host on a loopback port and checks it from both ends: test clients send requests
 * over sockets, while fake upstreams record what the relays pass on and answer through a handler.
 * A test installs a handler where it needs one, calls Start, sends its requests, then compares the
 * client's answer with the recorded requests and the collected log. The host's threads, the
 * handlers and the test run side by side, so the log text sits behind a mutex and a gate holds an
 * answer back where the order matters.
 */
#include "internal/webhost/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/http/http_testing.h"
#include "internal/webhost/webhost_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"

namespace talveron::webhost {
namespace {

using namespace std::chrono_literals;

// Members are destroyed from last to first, so the host goes before the log, the text and the
// mutex its threads use, and before the upstreams it talks to. Keep host_ last.
class HostTest : public ::testing::Test {
 protected:
  // The served root is web/, so secret.txt lies one level above it and must not be reachable by
  // any path.
  void SetUp() override {
    dir_.Write("web/index.html", "<!doctype html><p>app");
    dir_.Write("web/assets/a.js", "console.log(1)");
    dir_.Write("web/.env", "SECRET=1");
    dir_.Write("secret.txt", "outside the root");
  }
  // The gate opens first: a handler still waiting at it, say after a failed assertion, is released
  // before the host stops. host_ is null when a test never got as far as Start.
  void TearDown() override {
    gate_.Open();
    if (host_) host_->Stop();
  }

  // Port 0 lets the system pick a free port, which addr() reads back. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void Start(const Upstream& api, const Upstream& ws, std::chrono::nanoseconds header_limit = 10s) {
    host_ = std::make_unique<Host>(HostOptions{.listen = "127.0.0.1:0",
                                               .root = dir_.path() + "/web",
                                               .api = api,
                                               .ws = ws,
                                               .io_threads = 2,
                                               .header_limit = header_limit},
                                   log_);
    auto started = host_->Start([this](core::Error err) { Log(err.Message()); });
    ASSERT_TRUE(started) << started.error().Message();
  }
  void Start() { Start(api_.AsUpstream(), ws_.AsUpstream()); }

  std::string addr() const { return host_->LocalAddr(); }

  // One raw request on a connection of its own; the whole answer.
  std::string Raw(const std::string& bytes) {
    server::http::TestClient client(addr());
    return client.Raw(bytes);
  }

  // Each call opens a connection of its own, so no kept-alive state carries over between calls. A
  // failed exchange marks the test as failed but still returns a response, for the caller's checks
  // to run on.
  server::http::ClientResponse Do(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& body = "") {
    server::http::TestClient client(addr());
    server::http::ClientResponse out;
    std::string error;
    EXPECT_TRUE(client.Do(method, target, headers, body, &out, &error)) << error;
    return out;
  }

  // Runs on the host's I/O threads as well as through log_, hence the lock.
  void Log(std::string_view line) {
    std::lock_guard lock(mu_);
    logged_ += line;
  }
  // Returns a copy made under the lock, so the caller can search it while the host goes on
  // logging.
  std::string Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  TempFolder dir_;
  // Before the upstreams: their handlers may wait at it until TearDown.
  Gate gate_;
  FakeUpstream api_;
  FakeUpstream ws_;
  std::mutex mu_;
  std::string logged_;
  LineLog log_{core::SystemClock(), [this](std::string_view line) { Log(line); }};
  std::unique_ptr<Host> host_;
};

TEST_F(HostTest, RoutesRedirectsAndStaticFiles) {
  Start();
  // Paths are judged after decoding: "/assets/..%2f..%2fsecret.txt" becomes
  // "/assets/../../secret.txt", whose clean form is "/secret.txt", and that gives 404 because the
  // root has no such file. "/assets%2fa.js" decodes to a path that is clean already, so it is
  // served without a redirect. "/wsx" is neither "/ws" nor below "/ws/" and falls to the static
  // files.
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/a/../assets/a.js", 301, "/assets/a.js"},
      {"/a/%2e%2e/assets/a.js?v=1", 301, "/assets/a.js?v=1"},
      {"//assets//a.js", 301, "/assets/a.js"},
      {"/%2e%2e/%2e%2e/secret.txt", 301, "/secret.txt"},
      {"/assets/..%2f..%2fsecret.txt", 301, "/secret.txt"},
      {"/api", 301, "/api/"},
      {"/api?token=T", 301, "/api/?token=T"},
      {"/secret.txt", 404, ""},
      {"/assets%2fa.js", 200, ""},
      {"/.env", 404, ""},
      {"/assets/a.js%00.png", 404, ""},
      {"/assets%5Ca.js", 404, ""},
      {"/..%5C..%5Csecret.txt", 404, ""},
      {"/c:/secret.txt", 404, ""},
      {"/wsx", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = Do("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    // An empty location in the table means that the answer must carry no redirect target.
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
    EXPECT_EQ(res.body.find("outside the root"), std::string::npos) << c.target;
  }
  // No file has this path, so the front-end's index page answers and the app can do its own
  // routing.
  auto app = Do("GET", "/projects/42");
  EXPECT_EQ(app.body, "<!doctype html><p>app");
  EXPECT_EQ(app.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(app.headers.Get("X-Content-Type-Options"), "nosniff");
  auto refused = Do("POST", "/x", {}, "data");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "method not allowed\n");
  // The "/api" redirects come from the host itself, so even those cases leave the upstream
  // untouched.
  EXPECT_EQ(api_.Requests().size(), 0u);
}

TEST_F(HostTest, RelaysByPathWithHostQueryAndForwardedFor) {
  // The upstream's own path goes before the request's path and its query before the request's
  // query: "/base" and "/api/v1/x" join directly, "k=v" and "token=T" with "&".
  Start(api_.AsUpstream("/base?k=v"), ws_.AsUpstream());
  auto res =
      Do("POST", "/api/v1/x?token=T", {{"Host", "front.example:3000"}, {"X-Forwarded-For", "10.0.0.9"}}, "payload");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  ASSERT_EQ(api_.Requests().size(), 1u);
  const SeenRequest seen = api_.Requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/base/api/v1/x?k=v&token=T");
  EXPECT_EQ(seen.Get("Host"), "front.example:3000");
  // The relay appends the address it sees the client at to the list the client sent, rather than
  // replacing it.
  EXPECT_EQ(seen.Get("X-Forwarded-For"), "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(seen.body, "payload");

  // Without the handshake fields, a request to the WebSocket route is relayed as an ordinary one.
  EXPECT_EQ(Do("GET", "/ws").status, 200);
  EXPECT_EQ(Do("GET", "/ws/chat?x=1").status, 200);
  ASSERT_EQ(ws_.Requests().size(), 2u);
  EXPECT_EQ(ws_.Requests()[0].target, "/ws");
  EXPECT_EQ(ws_.Requests()[1].target, "/ws/chat?x=1");
  // Still the one request from above: the "/ws" paths did not go to the API upstream.
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST_F(HostTest, SmugglingShapedRequestsNeverReachTheUpstream) {
  Start();
  // Most rows leave the end of the body open to two readings. In the first, the body "0\r\n\r\n"
  // has 5 bytes: Content-Length ends it after 4, chunked framing after 5. A lone "gzip, chunked"
  // is consistent but unsupported, hence 501, while gzip next to a Content-Length is already a
  // conflict, hence 400. The last rows cover Host, the version and the target.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 4, 5\r\n\r\nabcde", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nX-Pad: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\tchunked\r\n\tx\r\n\r\n0\r\n\r\n", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length : 4\r\n\r\nabcd", 400},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"GET /api/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /api/x HTTP/1.1\r\n\r\n", 400},
      {"GET /api/x HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET /api/x HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string answer = Raw(c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << c.request;
    // After a refusal nobody can tell where the next request would begin, so the connection must
    // not be kept.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.request;
  }
  // A proper request afterwards is the only one the upstream ever saw.
  EXPECT_EQ(Do("GET", "/api/after").status, 200);
  // Waiting for one request and then demanding exactly one catches a refused request that was
  // relayed after all.
  ASSERT_TRUE(api_.WaitForRequests(1));
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].target, "/api/after");
}

// Two kinds of field must go: the well-known hop-by-hop ones, and those a Connection field names,
// here X-Resp in the answer and X-Secret in the request.
TEST_F(HostTest, HopByHopFieldsStopAtTheHostBothWays) {
  api_.SetHandler([](const SeenRequest&, UpstreamConn& conn) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nConnection: X-Resp\r\nX-Resp: r\r\nKeep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\n"
        "Trailer: X-T\r\nUpgrade: h2c\r\nX-End: e\r\nContent-Length: 2\r\n\r\nok");
  });
  Start();
  auto res = Do("GET", "/api/x",
                {{"Connection", "X-Secret"},
                 {"X-Secret", "s"},
                 {"Keep-Alive", "300"},
                 {"Proxy-Authorization", "Basic eA=="},
                 {"Proxy-Connection", "keep-alive"},
                 {"TE", "trailers"},
                 {"Trailer", "X-T"},
                 {"X-Keep", "k"}});
  EXPECT_EQ(res.status, 200);
  // Connection is not in this list because the host may write one of its own towards the client.
  for (std::string name : {"X-Resp", "Keep-Alive", "Proxy-Authenticate", "Trailer", "Upgrade"}) {
    EXPECT_FALSE(res.headers.Has(name)) << name;
  }
  // X-End here and X-Keep below are the counterpart: a relay that dropped every field would fail
  // on them.
  EXPECT_EQ(res.headers.Get("X-End"), "e");
  ASSERT_EQ(api_.Requests().size(), 1u);
  const SeenRequest seen = api_.Requests()[0];
  for (std::string name : {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "TE",
                           "Trailer", "Upgrade"}) {
    EXPECT_FALSE(seen.Has(name)) << name;
  }
  EXPECT_EQ(seen.Get("X-Keep"), "k");
}

// Only a WebSocket upgrade is passed on. For h2c the upgrade fields are removed, HTTP2-Settings
// too since Connection names it, and the rest goes upstream as a plain GET.
TEST_F(HostTest, OtherUpgradesAreOrdinaryRequests) {
  Start();
  auto res = Do("GET", "/api/x",
                {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAMAAABkAAQ"}});
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(api_.Requests().size(), 1u);
  for (std::string name : {"Connection", "Upgrade", "HTTP2-Settings"}) EXPECT_FALSE(api_.Requests()[0].Has(name));
}

TEST_F(HostTest, BodiesAreFramedAnewBothWays) {
  api_.SetHandler([](const SeenRequest& seen, UpstreamConn& conn) {
    // Declares 10 bytes and sends none, as an answer to HEAD may.
    if (seen.method == "HEAD") {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      return;
    }
    // An answer without a length ends with the connection.
    conn.Write("HTTP/1.1 200 OK\r\n\r\necho:" + seen.body);
    conn.Close();
  });
  Start();
  {
    RawClient client(addr());
    ASSERT_TRUE(
        client.Send("POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    // The upstream marks the end of its answer by closing; the host turns that into a last chunk,
    // so the client sees a proper end.
    ASSERT_TRUE(client.ReadUntil("0\r\n\r\n"));
    EXPECT_NE(client.received().find("Transfer-Encoding: chunked"), std::string::npos);
    // Finding the text in one run relies on the echo arriving as a single chunk; a size line would
    // otherwise split it.
    EXPECT_NE(client.received().find("echo:abcde"), std::string::npos);
  }
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_TRUE(api_.Requests()[0].chunked);
  EXPECT_EQ(api_.Requests()[0].body, "abcde");

  // Expect: 100-continue is answered before the body is read.
  RawClient client(addr());
  ASSERT_TRUE(client.Send("PUT /api/y HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("100 Continue\r\n\r\n"));
  // The body is held back until the interim answer has come. If the host waited for the body
  // first, both sides would wait for each other.
  ASSERT_TRUE(client.Send("xyz"));
  ASSERT_TRUE(client.ReadUntil("echo:xyz"));
  EXPECT_EQ(api_.Requests()[1].Get("Content-Length"), "3");

  // HEAD keeps the declared length and sends no body; the connection stays
  // usable.
  server::http::TestClient kept(addr());
  server::http::ClientResponse head;
  ASSERT_TRUE(kept.Do("HEAD", "/api/z", {}, "", &head));
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
  // A second request on the same connection shows that nothing was left over: stray body bytes
  // after the HEAD answer would be read as the start of this one.
  EXPECT_EQ(kept.Get("/assets/a.js").body, "console.log(1)");
}

TEST_F(HostTest, StreamedAnswersReachTheClientAsTheyArrive) {
  // The chunk sizes count the line break: "first\n" is 6 bytes and "second\n" is 7.
  api_.SetHandler([this](const SeenRequest&, UpstreamConn& conn) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\nfirst\n\r\n");
    gate_.Wait();
    conn.Write("7\r\nsecond\n\r\n0\r\n\r\n");
  });
  Start();
  RawClient client(addr());
  ASSERT_TRUE(client.Send("GET /api/events HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The first event is there while the upstream still holds the rest.
  ASSERT_TRUE(client.ReadUntil("first\n"));
  // The gate is still closed, so the second event cannot have been sent yet.
  EXPECT_EQ(client.received().find("second"), std::string::npos);
  gate_.Open();
  ASSERT_TRUE(client.ReadUntil("second\n\r\n0\r\n\r\n"));
}

TEST_F(HostTest, UpstreamConnectionsAreReusedAndStaleOnesReplaced) {
  Start();
  server::http::TestClient client(addr());
  // One client for all three requests matters: its connection stays on one I/O thread, and idle
  // upstream connections are reused only within the same thread's context. New clients could land
  // on the other thread and open a second upstream connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/api/x").status, 200);
  EXPECT_EQ(api_.Connections(), 1u);

  // An upstream that closes every connection after its answer without
  // saying so: each next request finds out and starts afresh.
  api_.SetHandler([](const SeenRequest&, UpstreamConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    conn.Close();
  });
  // The relay either notices the closed connection before using it or, since a GET has its whole
  // request in hand, sends it again on a new one. Either way the client sees only 200.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Get("/api/y").status, 200) << i;
}

TEST_F(HostTest, WebSocketHandshakesAreJoinedByteForByte) {
  ws_.SetHandler([](const SeenRequest&, UpstreamConn& conn) {
    // The switch and the first bytes of the new protocol in one write.
    conn.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\nhello");
    // Echoes until a read returns nothing, which ends the connection.
    for (;;) {
      std::string bytes = conn.ReadSome();
      if (bytes.empty()) break;
      conn.Write("echo:" + bytes);
    }
    conn.Close();
  });
  Start();
  RawClient client(addr());
  ASSERT_TRUE(
      client.Send("GET /ws/chat?token=T HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\n"
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://front.example\r\n\r\n"));
  // "hello" may be read together with the upstream's header, so the relay must write those
  // buffered bytes to the client before it starts copying.
  ASSERT_TRUE(client.ReadUntil("\r\n\r\nhello"));
  EXPECT_EQ(StatusOf(client.received()), 101);
  EXPECT_NE(client.received().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  ASSERT_TRUE(client.Send("ping"));
  ASSERT_TRUE(client.ReadUntil("echo:ping"));

  ASSERT_EQ(ws_.Requests().size(), 1u);
  const SeenRequest seen = ws_.Requests()[0];
  EXPECT_EQ(seen.target, "/ws/chat?token=T");
  EXPECT_EQ(seen.Get("Host"), "front.example");
  // Both fields are hop-by-hop and are removed from the client's request; the relay writes them
  // anew for a handshake.
  EXPECT_EQ(seen.Get("Upgrade"), "websocket");
  EXPECT_EQ(seen.Get("Connection"), "Upgrade");
  EXPECT_EQ(seen.Get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");

  // A joined connection is not waited for by a shutdown.
  EXPECT_TRUE(host_->Shutdown(std::chrono::steady_clock::now() + 5s));
  // Shutdown leaves the I/O threads running, so bytes still pass in both directions until Stop.
  ASSERT_TRUE(client.Send("still"));
  ASSERT_TRUE(client.ReadUntil("echo:still"));
}

TEST_F(HostTest, RefusedHandshakesAreAnsweredAsTheUpstreamAnswers) {
  ws_.SetHandler([](const SeenRequest&, UpstreamConn& conn) {
    // The length of 33 is 30 bytes of JSON, a line break and two spaces. Without a 101 the relay
    // treats the answer like any other.
    conn.Write(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n"
        "{\"error\":{\"code\":\"FORBIDDEN\"}}\n  ");
  });
  Start();
  auto res = Do("GET", "/ws/devices",
                {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("FORBIDDEN"), std::string::npos);
}

TEST_F(HostTest, UpstreamDownGivesBadGatewayAndNoQueryInTheLog) {
  // A port that is bound but not listening: connections are refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads it back. Holding the socket
  // keeps others from taking that port during the test.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const Upstream gone = *ParseUpstream("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  Start(gone, gone);
  auto res = Do("GET", "/api/v1/projects?token=SECRET-TOKEN");
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.headers.Get("Content-Length"), "0");
  EXPECT_EQ(Do("GET", "/ws/devices?token=SECRET-TOKEN").status, 502);
  // Dead upstreams do not affect the static files.
  EXPECT_EQ(Do("GET", "/").status, 200);
  // The relay logs the failure before it writes the 502, so the lines are there once the answers
  // have been read.
  const std::string logged = Logged();
  EXPECT_NE(logged.find("http: proxy error: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET-TOKEN"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("/api/v1"), std::string::npos) << logged;
  ::close(held);
}

TEST_F(HostTest, ShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  api_.SetHandler([this](const SeenRequest& seen, UpstreamConn& conn) {
    if (seen.target == "/api/slow") {
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbegun\r\n");
      gate_.Wait();
      conn.Write("0\r\n\r\n");
      return;
    }
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Start();
  server::http::TestClient idle(addr());
  EXPECT_EQ(idle.Get("/api/quick").status, 200);
  RawClient slow(addr());
  ASSERT_TRUE(slow.Send("GET /api/slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Seeing "begun" proves that the request is in progress before the shutdown starts.
  ASSERT_TRUE(slow.ReadUntil("begun"));

  // The streaming answer outlasts the limit.
  auto timed_out = host_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");
  // The idle connection is closed even though the shutdown as a whole ran out of time.
  EXPECT_TRUE(idle.ClosedByPeer());

  // Once it ends, the shutdown completes and the connection closes.
  gate_.Open();
  // Shutdown may be called again after a timeout and then waits for what is left.
  EXPECT_TRUE(host_->Shutdown(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(slow.ReadToEnd());
  // The last chunk shows that the answer was completed, not cut off.
  EXPECT_NE(slow.received().find("0\r\n\r\n"), std::string::npos);
}

TEST_F(HostTest, HeadersMustArriveWithinTheLimit) {
  Start(api_.AsUpstream(), ws_.AsUpstream(), 300ms);
  // Silent, cut off in the middle of a header, and waiting for a second
  // request: each is closed without an answer.
  RawClient silent(addr());
  RawClient partial(addr());
  ASSERT_TRUE(partial.Send("GET /api/x HTTP/1.1\r\nHost: h\r\n"));
  RawClient kept(addr());
  ASSERT_TRUE(kept.Send("GET /assets/a.js HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.ReadUntil("console.log(1)"));
  // Drops the first answer, so the check below sees only what comes after it.
  kept.Clear();
  for (RawClient* client : {&silent, &partial, &kept}) {
    EXPECT_TRUE(client->ReadToEnd());
    EXPECT_EQ(client->received(), "");
  }
  // The cut-off request was meant for the API, but nothing is relayed before its header is
  // complete.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(HostTest, HttpsUpstreamsAreVerified) {
  const TestCertificate trusted = MakeCertificate("127.0.0.1");
  const std::string bundle = dir_.Write("trusted.pem", trusted.certificate);
  TlsUpstream secure(trusted);
  // Made for the same address as the trusted one but absent from the bundle, so only the missing
  // trust can make it fail.
  TlsUpstream stranger(MakeCertificate("127.0.0.1"));
  // The system's trust store, as OpenSSL reads it, holds only the trusted
  // certificate.
  ASSERT_TRUE(core::env::Set("SSL_CERT_FILE", bundle));
  const std::string port = std::to_string(secure.port());
  // Both routes lead to the same server and differ only in the host name that its certificate is
  // checked against.
  Start(*ParseUpstream("https://127.0.0.1:" + port), *ParseUpstream("https://localhost:" + port));

  auto res = Do("GET", "/api/x?token=T", {{"Host", "front.example"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure");
  ASSERT_EQ(secure.Requests().size(), 1u);
  EXPECT_EQ(secure.Requests()[0].target, "/api/x?token=T");
  EXPECT_EQ(secure.Requests()[0].Get("Host"), "front.example");

  // The certificate does not name "localhost".
  EXPECT_EQ(Do("GET", "/ws/x").status, 502);
  // The word comes from the handshake error, which tells this 502 apart from a failed connection.
  EXPECT_NE(Logged().find("TLS"), std::string::npos) << Logged();

  // A certificate nobody vouches for.
  host_->Stop();
  Start(*ParseUpstream("https://127.0.0.1:" + std::to_string(stranger.port())), api_.AsUpstream());
  EXPECT_EQ(Do("GET", "/api/x").status, 502);
  // The handshake fails before any request bytes are sent.
  EXPECT_TRUE(stranger.Requests().empty());
  // The environment belongs to the whole process, so later tests would see the bundle too.
  ASSERT_TRUE(core::env::Unset("SSL_CERT_FILE"));
}

}  // namespace
}  // namespace talveron::webhost
