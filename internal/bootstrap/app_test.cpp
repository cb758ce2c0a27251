// The wired server in this process: /ws/agent-events through the real
// WebSocket listener, with a token from the login route, events published
// on the bus, and the shutdown closing connections.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/store_testing.h"
#include "internal/ws/hub.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "wired-secret";

// "127.0.0.1:port" → endpoint.
tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

class WiredServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a body can use app_ without a
  // null check; TearDown still runs.
  void SetUp() override {
    RunningAppOptions options;
    options.admin_password = kPassword;
    options.logger = logger_;
    auto running = RunningApp::Start(std::move(options));
    ASSERT_TRUE(running) << running.error().Message();
    running_ = std::move(*running);
    app_ = &running_->app();
  }
  void TearDown() override { running_.reset(); }

  // Keeps the result in a member because the shutdown test runs this on a second thread and checks
  // the result afterwards.
  void StopServer() { run_result_ = running_->Stop(); }

  // Returns an empty string on failure, since ASSERT macros need a void function; callers assert
  // that the token is not empty.
  std::string Login() {
    auto token = running_->Login();
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : "";
  }

  // The answer to an upgrade request that is refused: status and body.
  std::pair<int, std::string> Refused(const std::string& target, const std::string& protocols) {
    // Sends the upgrade as a plain HTTP request, so that the refusal's status and JSON body can be
    // read directly instead of surfacing as a handshake error.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(Endpoint(app_->WSAddr()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, app_->WSAddr());
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(bhttp::field::sec_websocket_version, "13");
    // Empty protocols leave the header out altogether, which is how the cases without a
    // subprotocol are made.
    if (!protocols.empty()) req.set(bhttp::field::sec_websocket_protocol, protocols);
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    return {res.result_int(), res.body()};
  }

  struct Client {
    // Declared before ws, which is built on it and must be destroyed first.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::string protocol;
    beast::error_code last_error;

    // Blocks for one whole message. Any error, a close included, gives nullopt and stays in
    // last_error, which the next call overwrites.
    std::optional<std::string> Read() {
      beast::flat_buffer buffer;
      ws.read(buffer, last_error);
      if (last_error) return std::nullopt;
      return beast::buffers_to_string(buffer.data());
    }
    void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  };

  void Open(Client& c, const std::string& target, const std::string& protocols) {
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    // The decorator runs inside handshake, so it must be set before that call.
    c.ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      if (!protocols.empty()) req.set(bhttp::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type res;
    c.ws.handshake(res, app_->WSAddr(), target);
    // The subprotocol the server selected; empty when the answer carries no such header.
    c.protocol = std::string(res[bhttp::field::sec_websocket_protocol]);
  }

  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  // Built from capture_, which therefore has to be declared first; the tests read the server's log
  // lines back through capture_.
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::unique_ptr<RunningApp> running_;
  // Not owned: points into running_ and dangles once TearDown resets it.
  App* app_ = nullptr;
  core::Status run_result_;
};

TEST_F(WiredServerTest, UpgradesWithoutAValidTokenAreRefused) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // The last case carries a valid token, yet expects the code for a missing one: "Bearer." does
  // not count as the "bearer." prefix, so the token is never looked at.
  struct Case {
    const char* name;
    std::string target, protocols;
    const char* code;
  } cases[] = {
      {"no token", "/ws/agent-events", "", "AUTH_TOKEN_REQUIRED"},
      {"unknown token", "/ws/agent-events?token=not-a-token", "", "AUTH_TOKEN_INVALID"},
      {"upper-case subprotocol prefix", "/ws/agent-events", "Bearer." + token, "AUTH_TOKEN_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Refused(c.target, c.protocols);
    EXPECT_EQ(status, 401);
    auto parsed = core::Parse(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ((*parsed)["error"]["code"], c.code) << body;
  }
  // A conversation of nobody's.
  auto [status, body] = Refused("/ws/agent-events?session_id=cs-none&token=" + token, "");
  // The token is valid here, so the request gets past the 401 checks and fails on the conversation
  // instead.
  EXPECT_EQ(status, 404);
  EXPECT_NE(body.find("CHAT_SESSION_NOT_FOUND"), std::string::npos) << body;
  // No log line holds the token.
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(WiredServerTest, ALoggedInClientSyncsReceivesEventsAndIsClosedNormallyAtShutdown) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  Client client;
  Open(client, "/ws/agent-events", "x, bearer." + token);
  // Of the two offered subprotocols the server must pick the one with the token, though "x" comes
  // first.
  EXPECT_EQ(client.protocol, "bearer." + token);
  // The answer comes from the reader loop, which runs once the connection
  // is in the hub: from now on it misses nothing.
  client.Send(R"({"type":"sync"})");
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":0})");
  EXPECT_EQ(app_->Hub().ConnCount(), 1u);

  app_->EventBus().Publish(event::kTopicAgentEvents,
                           event::NewEnvelope("", event::kChannelDialogue, "system.notice", event::kImportanceNormal,
                                              nullptr, core::SystemClock()));
  auto text = client.Read();
  ASSERT_TRUE(text) << client.last_error.message();
  auto frame = core::Parse(*text);
  ASSERT_TRUE(frame) << *text;
  EXPECT_EQ((*frame)["type"], "system.notice");
  // The id ends in a nine-digit counter, expected to be 1 for the first event on this freshly
  // started server.
  EXPECT_TRUE((*frame)["id"].get<std::string>().ends_with("-000000001")) << *text;

  // The client answers the server's close while the shutdown waits for it.
  auto stopping = std::async(std::launch::async, [this] { StopServer(); });
  EXPECT_FALSE(client.Read());
  // Joins the stopping thread before run_result_ is read, which would otherwise be a data race.
  stopping.get();
  EXPECT_TRUE(run_result_) << run_result_.error().Message();
  // error::closed means the closing handshake was completed; a connection that was merely dropped
  // would report a different error.
  EXPECT_EQ(client.last_error, websocket::error::closed) << client.last_error.message();
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  EXPECT_EQ(app_->Hub().ConnCount(), 0u);
  EXPECT_TRUE(capture_->Records("事件聚合器未在关闭时限内退出").empty());
}

}  // namespace
}  // namespace talveron::bootstrap
