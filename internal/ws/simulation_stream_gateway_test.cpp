// /ws/simulation-stream over a real listener on 127.0.0.1, relaying a real
// WebSocket upstream served by the test: the refusals before the upgrade,
// the message-by-message copy, and how either side's end, and the
// server's shutdown, end both.
#include "internal/ws/simulation_stream_gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/store/store_testing.h"
#include "internal/ws/gateway_testing.h"
#include "internal/ws/timers_testing.h"
#include "pkg/core/clock_testing.h"

namespace talveron::ws::simulation_stream_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "tok-viewer";

// Blocking reads of a test socket give up after ten seconds.
void LimitReads(tcp::socket& socket) {
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// The runtime's side: a WebSocket server whose accepted connections the
// test drives, or that refuses the opening handshake.
class Upstream {
 public:
  using Socket = websocket::stream<tcp::socket>;

  Upstream() {
    thread_ = std::thread([this] { Accept(); });
  }
  ~Upstream() {
    // Wakes the blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  void RefuseHandshakes() { refuse_ = true; }
  // The next accepted connection, waiting at most ten seconds.
  std::shared_ptr<Socket> Next() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !accepted_.empty(); })) return nullptr;
    auto next = accepted_.front();
    accepted_.pop_front();
    return next;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void Accept() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      LimitReads(socket);
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      if (refuse_) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        http::response<http::string_body> refusal{http::status::forbidden, 11};
        refusal.body() = "no";
        refusal.prepare_payload();
        http::write(socket, refusal, ec);
        continue;
      }
      auto ws = std::make_shared<Socket>(std::move(socket));
      ws->accept(ec);
      if (ec) continue;
      std::lock_guard lock(mu_);
      accepted_.push_back(ws);
      changed_.notify_all();
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> refuse_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Socket>> accepted_;
  int connections_ = 0;
  std::thread thread_;
};

class Access final : public SimulationStreamAccess {
 public:
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    if (user_id == "u1" && project_id == "p1") return core::Ok();
    return core::Fail("记录不存在");
  }
};

class Sources final : public SimulationStreamSources {
 public:
  core::Result<std::string> ScenePoseURL(const std::string& project_id, const std::string& instance_id) override {
    asked.push_back("pose " + project_id + " " + instance_id);
    if (instance_id != "inst-1") return core::Fail("仿真资源不存在");
    return url;
  }
  core::Result<std::string> SensorFramesURL(const std::string& project_id, const std::string& instance_id,
                                            const std::string& robot_id, const std::string& sensor_id) override {
    asked.push_back("sensor " + project_id + " " + instance_id + " " + robot_id + " " + sensor_id);
    return url;
  }
  std::string url;
  std::vector<std::string> asked;
};

class SimulationStreamGatewayTest : public ::testing::Test {
 protected:
  SimulationStreamGatewayTest() {
    sources_.url = "ws://127.0.0.1:" + std::to_string(upstream_.port()) + "/api/v1/scene-instances/inst-1/pose-stream";
  }
  ~SimulationStreamGatewayTest() override { server_.Stop(); }

  static std::string Target(const std::string& query) { return "/ws/simulation-stream?" + query; }
  static std::string PoseQuery() {
    return "token=" + std::string(kToken) + "&project_id=p1&kind=pose&instance_id=inst-1";
  }

  // A viewer of the relay.
  struct Viewer {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::error_code error;
    bool binary = false;
    std::optional<std::string> Read() {
      beast::flat_buffer buffer;
      ws.read(buffer, error);
      if (error) return std::nullopt;
      binary = ws.got_binary();
      return beast::buffers_to_string(buffer.data());
    }
  };
  // Opens a viewer; the handshake's error and the refusal's status and
  // body when it fails.
  beast::error_code Open(Viewer& v, const std::string& query, int* status = nullptr, std::string* body = nullptr) {
    v.ws.next_layer().connect(server_.endpoint());
    LimitReads(v.ws.next_layer());
    websocket::response_type response;
    beast::error_code ec;
    v.ws.handshake(response, server_.Host(), Target(query), ec);
    if (status != nullptr) *status = response.result_int();
    if (body != nullptr) *body = response.body();
    return ec;
  }
  std::string Refusal(const std::string& query) {
    Viewer v;
    int status = 0;
    std::string body;
    EXPECT_TRUE(Open(v, query, &status, &body));
    return std::to_string(status) + " " + body;
  }

  // The upstream's next read: its message, or the close code it saw.
  static std::string UpstreamRead(Upstream::Socket& s) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    s.read(buffer, ec);
    if (ec == websocket::error::closed) return "closed " + std::to_string(s.reason().code);
    if (ec) return "failed " + ec.message();
    return "message " + beast::buffers_to_string(buffer.data());
  }

  Upstream upstream_;
  Access access_;
  Sources sources_;
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kDebug, capture_);
  TestGatewayServer server_{[this]() -> UpgradeGateway& { return gateway_; }};
  // The dial, write and close limits run on a clock the tests move.
  core::FakeClock clock_;
  ManualTimers timers_{clock_};
  // Relays hold sockets of the server's context: the gateway goes first.
  SimulationStreamGateway gateway_{OneUserVerifier(std::string(kToken)), access_, sources_, logger_,
                                   SimulationStreamGateway::Options{.timers = &timers_, .blocking = {}}};
};

TEST_F(SimulationStreamGatewayTest, RefusalsBeforeTheUpgrade) {
  const std::string token = "token=" + std::string(kToken);
  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"project_id=p1&kind=pose&instance_id=inst-1", R"(401 {"error":{"code":"AUTH_INVALID","message":"登录状态无效"}})"
                                                     "\n"},
      {"token=wrong&project_id=p1&kind=pose&instance_id=inst-1",
       R"(401 {"error":{"code":"AUTH_INVALID","message":"登录状态无效"}})"
       "\n"},
      {token + "&kind=pose&instance_id=inst-1",
       R"(404 {"error":{"code":"PROJECT_NOT_FOUND","message":"Project 不存在"}})"
       "\n"},
      {token + "&project_id=p2&kind=pose&instance_id=inst-1",
       R"(404 {"error":{"code":"PROJECT_NOT_FOUND","message":"Project 不存在"}})"
       "\n"},
      {token + "&project_id=p1&kind=video&instance_id=inst-1",
       R"(400 {"error":{"code":"SIMULATION_STREAM_INVALID","message":"仿真流参数无效"}})"
       "\n"},
      {token + "&project_id=p1&instance_id=inst-1",
       R"(400 {"error":{"code":"SIMULATION_STREAM_INVALID","message":"仿真流参数无效"}})"
       "\n"},
      {token + "&project_id=p1&kind=pose&instance_id=inst-2",
       R"(400 {"error":{"code":"SIMULATION_STREAM_INVALID","message":"仿真流参数无效"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Refusal(c.query), c.want);
  }
  EXPECT_EQ(upstream_.Connections(), 0);  // no runtime was asked for a stream

  // A runtime that accepts the connection but refuses the handshake, and
  // one that is not there.
  upstream_.RefuseHandshakes();
  const std::string offline = R"(502 {"error":{"code":"SIMULATION_STREAM_OFFLINE","message":"仿真画面不可用"}})"
                              "\n";
  EXPECT_EQ(Refusal(PoseQuery()), offline);
  EXPECT_EQ(upstream_.Connections(), 1);
  sources_.url = "ws://127.0.0.1:1/nothing";
  EXPECT_EQ(Refusal(PoseQuery()), offline);
  EXPECT_EQ(gateway_.Relays(), 0u);
}

TEST_F(SimulationStreamGatewayTest, MessagesAreCopiedByTypeAndByteForByte) {
  Viewer v;
  ASSERT_FALSE(Open(v, PoseQuery()));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  EXPECT_EQ(gateway_.Relays(), 1u);

  up->text(true);
  up->write(asio::buffer(std::string(R"({"poses":[1,2]})")));
  const std::string bytes("\x00\xff\x01binary\x7f", 10);
  up->binary(true);
  up->write(asio::buffer(bytes));
  auto text = v.Read();
  ASSERT_TRUE(text) << v.error.message();
  EXPECT_EQ(*text, R"({"poses":[1,2]})");
  EXPECT_FALSE(v.binary);
  auto frame = v.Read();
  ASSERT_TRUE(frame) << v.error.message();
  EXPECT_EQ(*frame, bytes);
  EXPECT_TRUE(v.binary);

  // What the viewer sends goes nowhere; its close ends the upstream.
  v.ws.write(asio::buffer(std::string("ignored")));
  v.ws.close(websocket::close_code::normal);
  EXPECT_EQ(UpstreamRead(*up), "closed 1000");
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(capture_->Records("仿真上游流已结束").empty());
}

TEST_F(SimulationStreamGatewayTest, SensorStreamsNameTheRobotAndTheSensor) {
  Viewer v;
  ASSERT_FALSE(Open(v, "token=" + std::string(kToken) +
                           "&project_id=p1&kind=sensor&instance_id=inst-1&robot_id=r%201&sensor_id=head_rgb"));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  EXPECT_EQ(sources_.asked.back(), "sensor p1 inst-1 r 1 head_rgb");
  v.ws.close(websocket::close_code::normal);
  EXPECT_EQ(UpstreamRead(*up), "closed 1000");
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(SimulationStreamGatewayTest, AnUpstreamThatEndsEndsTheViewer) {
  Viewer v;
  ASSERT_FALSE(Open(v, PoseQuery()));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  up->close(websocket::close_code::normal);
  EXPECT_FALSE(v.Read());
  EXPECT_EQ(v.error, websocket::error::closed) << v.error.message();
  EXPECT_EQ(v.ws.reason().code, websocket::close_code::normal);
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(capture_->Records("仿真上游流已结束").size(), 1u);
}

TEST_F(SimulationStreamGatewayTest, CloseAllEndsEveryRelayWithGoingAway) {
  Viewer a, b;
  ASSERT_FALSE(Open(a, PoseQuery()));
  auto up_a = upstream_.Next();
  ASSERT_FALSE(Open(b, PoseQuery()));
  auto up_b = upstream_.Next();
  ASSERT_TRUE(up_a && up_b);  // one upstream connection per viewer
  EXPECT_EQ(gateway_.Relays(), 2u);

  gateway_.CloseAll();
  for (auto* up : {up_a.get(), up_b.get()}) EXPECT_EQ(UpstreamRead(*up), "closed 1001");
  for (auto* v : {&a, &b}) {
    EXPECT_FALSE(v->Read());
    EXPECT_EQ(v->error, websocket::error::closed) << v->error.message();
    EXPECT_EQ(v->ws.reason().code, websocket::close_code::going_away);
  }
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(capture_->Records("仿真上游流已结束").empty());
  // No relay starts any more.
  EXPECT_EQ(Refusal(PoseQuery()), R"(502 {"error":{"code":"SIMULATION_STREAM_OFFLINE","message":"仿真画面不可用"}})"
                                  "\n");
}

TEST_F(SimulationStreamGatewayTest, AViewerSendingTooMuchEndsTheRelay) {
  Viewer v;
  ASSERT_FALSE(Open(v, PoseQuery()));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  beast::error_code ignored;
  v.ws.write(asio::buffer(std::string(kSimulationClientReadLimit + 1, 'x')), ignored);
  EXPECT_FALSE(v.Read());
  EXPECT_EQ(v.ws.reason().code, websocket::close_code::too_big);
  EXPECT_EQ(UpstreamRead(*up), "closed 1000");
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(SimulationStreamGatewayTest, ARuntimeThatNeverAnswersTheHandshakeIsOfflineAfterTheDialLimit) {
  // The kernel accepts the connection into the backlog; nobody answers.
  asio::io_context silent_ioc;
  tcp::acceptor silent(silent_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sources_.url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/pose-stream";
  std::string refusal;
  std::thread viewer([&] { refusal = Refusal(PoseQuery()); });
  ASSERT_TRUE(timers_.AwaitSleeperOf(kSimulationDialLimit));
  timers_.Advance(kSimulationDialLimit);
  viewer.join();
  EXPECT_EQ(refusal, R"(502 {"error":{"code":"SIMULATION_STREAM_OFFLINE","message":"仿真画面不可用"}})"
                     "\n");
  EXPECT_EQ(gateway_.Relays(), 0u);
}

TEST_F(SimulationStreamGatewayTest, AWriteToAViewerPastTheWriteLimitEndsBothSides) {
  // A viewer with a small receive buffer that reads nothing: a message far
  // larger than the buffers on the way cannot be written to it.
  Viewer v;
  v.ws.next_layer().open(tcp::v4());
  const int small = 16 * 1024;
  ::setsockopt(v.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_FALSE(Open(v, PoseQuery()));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  up->binary(true);
  std::thread writer([&up] {
    beast::error_code ignored;
    up->write(asio::buffer(std::string(12 * 1024 * 1024, 'f')), ignored);
  });
  ASSERT_TRUE(timers_.AwaitSleeperOf(kSimulationWriteLimit));
  timers_.Advance(kSimulationWriteLimit);
  writer.join();
  // The upstream is closed normally; the viewer's connection is cut, with
  // no closing handshake.
  EXPECT_EQ(UpstreamRead(*up), "closed 1000");
  while (v.Read()) {
  }
  EXPECT_TRUE(v.error);
  EXPECT_NE(v.error, websocket::error::closed) << v.error.message();
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(SimulationStreamGatewayTest, AnUpstreamMessageAboveTheLimitEndsBothSides) {
  Viewer v;
  ASSERT_FALSE(Open(v, PoseQuery()));
  auto up = upstream_.Next();
  ASSERT_TRUE(up);
  up->binary(true);
  // The largest message allowed passes whole; one byte more ends the relay.
  std::thread writer([&up] {
    beast::error_code ignored;
    up->write(asio::buffer(std::string(kSimulationUpstreamReadLimit, 'a')), ignored);
    if (!ignored) up->write(asio::buffer(std::string(kSimulationUpstreamReadLimit + 1, 'b')), ignored);
  });
  auto largest = v.Read();
  ASSERT_TRUE(largest) << v.error.message();
  EXPECT_EQ(largest->size(), kSimulationUpstreamReadLimit);
  writer.join();
  EXPECT_EQ(UpstreamRead(*up), "closed 1009");
  EXPECT_FALSE(v.Read());
  EXPECT_EQ(v.error, websocket::error::closed) << v.error.message();
  EXPECT_EQ(v.ws.reason().code, websocket::close_code::normal);
  EXPECT_TRUE(gateway_.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(capture_->Records("仿真上游流已结束").size(), 1u);
}

}  // namespace
}  // namespace talveron::ws::simulation_stream_test
