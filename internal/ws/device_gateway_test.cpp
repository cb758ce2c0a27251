// /ws/devices over a real listener on 127.0.0.1: the token check, the first
// frame and its limits, the cursor errors and the stream, with the robot
// service's device events and time driven by hand.
#include "internal/ws/device_gateway.h"
#include "internal/robot/store_areas_testing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/store/store_testing.h"
#include "internal/ws/gateway_testing.h"
#include "internal/ws/timers_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "tok-device-user";

// Each cursor row reaches a different branch of the parser. A missing cursor gives 0.
// 9223372036854775808 still fits an unsigned 64-bit value, so the explicit comparison with the
// int64 maximum rejects it, while 99999999999999999999 fits no 64-bit integer and ends at the
// final nullopt, like 1.5. -1 is accepted here because the range of a cursor is checked by the
// subscription, not by the parser.
TEST(ParseDeviceSync, AcceptsOnlyASyncWithA64BitCursor) {
  struct Case {
    const char* frame;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"type":"sync","after_sequence":7})", 7},
      {R"({"type":"sync"})", 0},
      {R"({"type":"sync","after_sequence":-1})", -1},
      {R"({"type":"sync","after_sequence":9223372036854775807})", INT64_MAX},
      {R"({"type":"sync","after_sequence":9223372036854775808})", std::nullopt},
      {R"({"type":"sync","after_sequence":99999999999999999999})", std::nullopt},
      {R"({"type":"sync","after_sequence":1.5})", std::nullopt},
      {R"({"type":"sync","after_sequence":"3"})", std::nullopt},
      {R"({"type":"subscribe"})", std::nullopt},
      {R"({"after_sequence":3})", std::nullopt},
      {R"(["sync"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(ParseDeviceSync(c.frame), c.want);
  }
}

class DeviceGatewayTest : public ::testing::Test {
 protected:
  // Stopping has to happen in the destructor body, before any member is destroyed: gateway_, svc_
  // and the counters are declared after server_ and so die first, while a running connection still
  // holds pointers into the gateway.
  ~DeviceGatewayTest() override { server_.Stop(); }

  struct Client {
    // Declared before ws, which is built on it and must be destroyed first. It is never run, since
    // the client uses only blocking calls.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::error_code last_error;
    // Blocks until a whole message or an error arrives. last_error is overwritten by each call, so
    // check it before reading again.
    std::optional<std::string> Read() {
      beast::flat_buffer buffer;
      ws.read(buffer, last_error);
      if (last_error) return std::nullopt;
      return beast::buffers_to_string(buffer.data());
    }
    void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  };
  // Both steps throw on failure, so this suits only upgrades that are expected to succeed;
  // refusals go through RawUpgrade.
  void Open(Client& c, const std::string& target = "/ws/devices?token=" + std::string(kToken)) {
    c.ws.next_layer().connect(server_.endpoint());
    c.ws.handshake(server_.Host(), target);
  }
  // The one JSON frame the server sends before it closes with 1000.
  core::Json OnlyFrameThenClose(Client& c) {
    auto text = c.Read();
    // ASSERT_TRUE can't be used in a function that returns a value, so a missing frame is recorded
    // here and the code below must cope with an empty text.
    EXPECT_TRUE(text) << c.last_error.message();
    // The second read takes in the server's close frame and answers it; only then does Beast
    // report error::closed and fill in reason().
    EXPECT_FALSE(c.Read());
    EXPECT_EQ(c.last_error, websocket::error::closed) << c.last_error.message();
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::normal);
    auto parsed = text ? core::Parse(*text) : core::Parse("null");
    return parsed ? *parsed : core::Json();
  }

  // The callback names gateway_, the last member to be constructed, so it must not be called
  // before the fixture is complete.
  TestGatewayServer server_{[this]() -> UpgradeGateway& { return gateway_; }};

  // The members from here on are in dependency order: timers, store and service keep using the
  // ones above them.
  core::FakeClock clock_;
  ManualTimers timers_{clock_};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*ts_};
  robot::Service svc_{areas_.Areas(), sink_, clock_};
  // Counts of the gateway's subscriptions and cancellations.
  std::mutex mu_;
  std::condition_variable changed_;
  int subscribes_ = 0;
  int cancels_ = 0;
  void Bump(int& count) {
    std::lock_guard lock(mu_);
    ++count;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until count reaches n.
  bool AwaitCount(int& count, int n) {
    std::unique_lock lock(mu_);
    // This limit is real time, not timers_. The predicate makes it harmless that both counters
    // share one condition variable, and a count reached before the call returns at once.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
  int Count(int& count) {
    std::lock_guard lock(mu_);
    return count;
  }

  DeviceGateway gateway_{[this](int64_t after) -> core::Result<robot::DeviceSubscription> {
                           auto sub = svc_.SubscribeDevices(after);
                           // A refused cursor returns before Bump, so subscribes_ counts
                           // successful subscriptions only.
                           if (!sub) return sub;
                           Bump(subscribes_);
                           // The original callback is copied out first; a wrapper that called
                           // sub->cancel would call itself.
                           auto inner = sub->cancel;
                           sub->cancel = [this, inner] {
                             Bump(cancels_);
                             inner();
                           };
                           return sub;
                         },
                         OneUserVerifier(std::string(kToken)), ts_.logger,
                         DeviceGateway::Options{.timers = &timers_, .blocking = {}}};
};

TEST_F(DeviceGatewayTest, WithoutAValidTokenTheUpgradeIsRefused) {
  for (std::string target : {"/ws/devices", "/ws/devices?token=wrong"}) {
    SCOPED_TRACE(target);
    auto [status, body] = server_.RawUpgrade(target);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body, "{\"error\":{\"code\":\"AUTH_TOKEN_INVALID\",\"message\":\"访问令牌无效\"}}\n");
  }
}

TEST_F(DeviceGatewayTest, RefusedFirstFramesAnswerOneErrorFrameAndClose) {
  // Ten events bring the newest sequence to 10. Cursor 11 is then ahead of the stream, and cursor
  // 7 has missed 8 to 10, which can't be replayed. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit value holds, so it fails in the parser, whereas -1 parses and is refused by
  // the service.
  for (int i = 0; i < 10; ++i) svc_.PublishDevice("robot", "r1", "robot.busy", i, core::Json::object());
  struct Case {
    std::string frame;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"type":"subscribe"})", "BAD_MESSAGE", "首条消息必须是 sync"},
      {"hello", "BAD_MESSAGE", "首条消息必须是 sync"},
      {R"({"type":"sync","after_sequence":18446744073709551616})", "BAD_MESSAGE", "首条消息必须是 sync"},
      {R"({"type":"sync","after_sequence":-1})", "SYNC_FAILED", "设备事件游标非法"},
      {R"({"type":"sync","after_sequence":11})", "SYNC_FAILED", "设备事件游标非法"},
      {R"({"type":"sync","after_sequence":7})", "SYNC_FAILED", "设备事件存在缺口，请重新读取快照"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    Client client;
    Open(client);
    client.Send(c.frame);
    auto frame = OnlyFrameThenClose(client);
    EXPECT_EQ(core::Marshal(frame),
              core::Marshal(core::Json{{"code", c.code}, {"message", c.message}, {"type", "error"}}));
  }
  EXPECT_EQ(Count(subscribes_), 0);
}

TEST_F(DeviceGatewayTest, SilenceForTenSecondsClosesWithoutAFrame) {
  Client client;
  Open(client);
  // The server must have started its limit before time moves; an earlier Advance would not count
  // towards the ten seconds.
  ASSERT_TRUE(timers_.AwaitSleeperOf(kDeviceFirstFrameLimit));
  timers_.Advance(kDeviceFirstFrameLimit - std::chrono::milliseconds(1));
  // At 9.999 s the watch is still pending; the last millisecond fires it, and Kill closes the
  // socket.
  EXPECT_EQ(timers_.Sleepers(), 1u);  // not yet
  timers_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(client.Read());
  // The TCP connection ended without a closing handshake.
  EXPECT_NE(client.last_error, websocket::error::closed) << client.last_error.message();
}

TEST_F(DeviceGatewayTest, StreamsEveryLaterEventAndIgnoresLaterFrames) {
  for (int i = 0; i < 3; ++i) svc_.PublishDevice("robot", "r0", "robot.idle", i, core::Json::object());
  Client client;
  Open(client);
  client.Send(R"({"type":"sync","after_sequence":3})");
  // Without this wait the event below could be published before the subscription exists, turning
  // cursor 3 into a gap. One that arrives before the queue's listener is set is still sent,
  // because ServeDevice drains the queue before its first wait.
  ASSERT_TRUE(AwaitCount(subscribes_, 1));
  client.Send(R"({"type":"sync","after_sequence":0})");  // read and ignored
  svc_.PublishDevice("robot", "r1", "robot.busy", 5, core::Json{{"robot", {{"robot_id", "r1"}}}});
  auto first = client.Read();
  ASSERT_TRUE(first) << client.last_error.message();
  auto event = core::Parse(*first);
  ASSERT_TRUE(event) << *first;
  // Three events came before the connection, so the first one streamed is number 4.
  EXPECT_EQ((*event)["sequence"], 4);
  EXPECT_EQ((*event)["resource_type"], "robot");
  EXPECT_EQ((*event)["resource_id"], "r1");
  EXPECT_EQ((*event)["resource_revision"], 5);
  EXPECT_EQ((*event)["type"], "robot.busy");
  EXPECT_EQ((*event)["payload"]["robot"]["robot_id"], "r1");
  std::vector<std::string> keys;
  // Comparing a vector, not a set, fixes the order of the keys on the wire as well as their names.
  for (const auto& [k, v] : event->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sequence", "resource_type", "resource_id", "resource_revision",
                                            "type", "occurred_at", "payload"}));
  svc_.PublishDevice("robot", "r2", "robot.idle", 1, core::Json::object());
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ((*core::Parse(*second))["sequence"], 5);

  // The client's close ends the stream and its subscription.
  client.ws.close(websocket::close_code::normal);
  EXPECT_FALSE(client.Read());
  // The cancellation follows on the server's side: the failed read in DiscardReads sets gone and
  // wakes ServeDevice, which leaves its loop and cancels. Hence a wait, not an immediate check.
  EXPECT_TRUE(AwaitCount(cancels_, 1));
}

}  // namespace
}  // namespace talveron::ws
