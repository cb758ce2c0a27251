#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/store/store_testing.h"
#include "internal/ws/agent_events.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/hub.h"
#include "internal/ws/timers_testing.h"
#include "internal/ws/upgrade.h"
#include "pkg/core/json.h"

namespace talveron::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client on the test's thread.
struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int pings = 0;

  // The next message, or nullopt when the connection ended.
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
};

// Server side: an io_context run by two threads (connections on strands)
// and an acceptor on 127.0.0.1 that upgrades with the route settings.
class ConnTest : public ::testing::Test {
 protected:
  ConnTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ConnTest() override {
    for (auto& c : conns_) c->Close();
    work_.reset();
    ioc_.stop();  // waits that no test advanced past are abandoned
    for (auto& t : threads_) t.join();
  }

  static asio::awaitable<std::shared_ptr<Conn>> AcceptOne(tcp::acceptor& acceptor, asio::any_io_executor executor,
                                                          ConnOptions options, log::Logger logger, int send_buffer) {
    auto socket = co_await acceptor.async_accept(executor, asio::use_awaitable);
    if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    WebSocket ws(beast::tcp_stream(std::move(socket)));
    beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    co_await boost::beast::http::async_read(ws.next_layer(), buffer, req, asio::use_awaitable);
    ApplyUpgradeSettings(ws, ExtractToken(req.base()));
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return NewConn(std::move(ws), "u1", logger, options);
  }

  // A connected pair: the server's connection (not yet served) and the
  // client.
  std::shared_ptr<Conn> Connect(Client& client, ConnOptions options = {}, std::string protocols = "") {
    if (!options.timers) options.timers = &timers_;
    asio::any_io_executor executor =
        shared_strand_ ? asio::any_io_executor(*shared_strand_) : asio::any_io_executor(asio::make_strand(ioc_));
    auto accepted = asio::co_spawn(
        ioc_, AcceptOne(acceptor_, executor, options, logger_, small_buffers_ ? kSmallBuffer : 0), asio::use_future);
    if (small_buffers_) {
      client.ws.next_layer().open(tcp::v4());
      client.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
    }
    client.ws.next_layer().connect(acceptor_.local_endpoint());
    client.ws.control_callback([&client](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++client.pings;
    });
    if (!protocols.empty()) {
      client.ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
    }
    websocket::response_type res;
    client.ws.handshake(res, "127.0.0.1", "/ws/agent-events");
    handshake_protocol_ = std::string(res[beast::http::field::sec_websocket_protocol]);
    auto conn = accepted.get();
    conns_.push_back(conn);
    return conn;
  }

  // Runs work on the server's io_context.
  std::future<void> Spawn(asio::awaitable<void> work) {
    return asio::co_spawn(ioc_, std::move(work), asio::use_future);
  }

  // Serves conn with handler; the future is ready when the reader ended.
  std::future<void> Serve(std::shared_ptr<Conn> conn, FrameHandler handler = nullptr) {
    if (!handler) handler = [](std::string) -> asio::awaitable<void> { co_return; };
    return asio::co_spawn(ioc_, ServeConn(conn, std::move(handler)), asio::use_future);
  }

  static core::Json Parse(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    auto v = core::Parse(text.value_or("null"));
    EXPECT_TRUE(v);
    return v ? *v : core::Json();
  }

  static event::Envelope Event(std::string session, std::string project, std::string type,
                               std::string_view channel = event::kChannelDialogue) {
    event::Envelope e;
    e.id = "evt-" + type;
    e.session_id = std::move(session);
    e.project_id = std::move(project);
    e.channel = std::string(channel);
    e.type = std::move(type);
    e.importance = "normal";
    e.agent = {"system", "", "system"};
    e.ts = core::Time::FromUnix(1797422400);
    return e;
  }

 private:
  // First in, last out: the waits of the timers (and the sockets of
  // connections in abandoned coroutines) live on this context, so it must
  // outlive everything below it.
  asio::io_context ioc_;

 protected:
  core::FakeClock clock_;
  ManualTimers timers_{clock_};
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kDebug, capture_);
  std::string handshake_protocol_;
  // Connect gives both ends socket buffers of kSmallBuffer bytes (instead
  // of the system's, which grow to several MiB), so that a frame of a few
  // MiB is far more than they hold.
  bool small_buffers_ = false;
  static constexpr int kSmallBuffer = 64 << 10;
  // Set: Connect puts every connection on this one strand, as the server
  // puts the connections of an I/O thread on its context; else each
  // connection gets a strand of its own.
  std::optional<asio::strand<asio::io_context::executor_type>> shared_strand_;
  void ShareOneStrand() { shared_strand_.emplace(asio::make_strand(ioc_)); }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

// ---- writer ----

TEST_F(ConnTest, WritesEachItemAsOneTextFrame) {
  Client client;
  auto conn = Connect(client, {}, "x, bearer.T");
  EXPECT_EQ(handshake_protocol_, "bearer.T");
  EXPECT_TRUE(conn->id().starts_with("conn-"));
  EXPECT_EQ(conn->id().size(), 21u);
  auto served = Serve(conn);

  conn->Enqueue(MakeEventFrame(Event("cs-1", "", "message.done")));
  auto text = client.Read();
  ASSERT_TRUE(text);
  EXPECT_TRUE(client.ws.got_text());
  EXPECT_EQ(*text, R"({"id":"evt-message.done","session_id":"cs-1","ts":"2026-12-16T12:00:00Z",)"
                   R"("agent":{"id":"system","role":"","name":"system"},"channel":"dialogue","type":"message.done",)"
                   R"("importance":"normal","parent":{},"payload":null})");

  // An item that cannot be written is skipped; the next one goes out.
  auto bad = Event("cs-1", "", "bad");
  bad.payload = event::MakePayload(core::Json{{"text", std::string("\xe2\x28\xa1")}});
  conn->Enqueue(MakeEventFrame(bad));
  conn->SendReply(SyncDoneReply{2});
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":2})");
  auto skipped = capture_->Records("下行消息序列化失败，已跳过");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["conn_id"], conn->id());

  conn->Close();
  conn->Close();  // once only
  EXPECT_FALSE(client.Read());
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  served.get();
}

TEST_F(ConnTest, FrameNotWrittenWithinTheLimitClosesTheConnection) {
  Client client;  // reads nothing
  small_buffers_ = true;
  auto conn = Connect(client);
  auto served = Serve(conn);
  auto big = Event("cs-1", "", "big");
  big.payload = event::MakePayload(core::Json{{"text", std::string(4 << 20, 'x')}});
  conn->Enqueue(MakeEventFrame(big));  // far more than the socket buffers hold
  // The write is checked every tenth of the limit (10 s): the first check
  // that sees it notes it, the tenth after that closes the connection.
  int checks = 0;
  while (checks < 30) {
    ASSERT_TRUE(timers_.AwaitSleeperOf(1s, [&] { return conn->Closed(); })) << "after " << checks << " checks";
    if (conn->Closed()) break;
    timers_.Advance(1s);
    ++checks;
  }
  EXPECT_GE(checks, 11);
  EXPECT_TRUE(conn->Closed());
  served.get();
  EXPECT_FALSE(capture_->Records("WS 写失败，关闭连接").empty());
}

TEST_F(ConnTest, QueuedMessagesLeaveTogetherIntactAndInOrder) {
  Client client;
  auto conn = Connect(client);  // its writer does not run yet
  // Texts of one frame, of a two-byte length, and of several frames.
  const size_t sizes[] = {0, 100, 200, 4096, 5000, 70000};
  std::vector<std::string> want;
  for (int i = 0; i < 63; ++i) {
    auto e = Event("cs-1", "", "e" + std::to_string(i));
    e.payload = event::MakePayload(core::Json{{"text", std::string(sizes[i % 6], static_cast<char>('a' + i % 26))}});
    auto frame = MakeEventFrame(e);
    want.push_back(*frame->Text());
    conn->Enqueue(frame);
  }
  conn->SendReply(SyncDoneReply{63});  // the queue is full now
  want.push_back(R"({"type":"sync.done","count":63})");
  // No room: a trace event is dropped, any other event waits for the
  // writer.
  conn->Enqueue(MakeEventFrame(Event("cs-1", "", "dropped", event::kChannelTrace)));
  auto after = std::async(std::launch::async, [&] { conn->Enqueue(MakeEventFrame(Event("cs-1", "", "after"))); });

  auto served = Serve(conn);
  for (const auto& text : want) {
    auto got = client.Read();
    ASSERT_TRUE(got);
    EXPECT_TRUE(client.ws.got_text());
    EXPECT_EQ(*got, text);
  }
  EXPECT_EQ(Parse(client.Read())["type"], "after");
  after.get();
  auto dropped = capture_->Records("下行缓冲已满，丢弃 trace 事件");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["event_id"], "evt-dropped");
  conn->Close();
  EXPECT_FALSE(client.Read());
  served.get();
}

TEST_F(ConnTest, CloseReleasesProducersWaitingForRoom) {
  Client client;
  auto conn = Connect(client);  // never served: the queue stays full
  for (int i = 0; i < 64; ++i) conn->Enqueue(MakeEventFrame(Event("cs-1", "", "e")));
  auto event_waits = std::async(std::launch::async, [&] { conn->Enqueue(MakeEventFrame(Event("cs-1", "", "late"))); });
  auto reply_waits = std::async(std::launch::async, [&] { conn->SendReply(SyncDoneReply{1}); });
  auto coroutine_waits = Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
    Reply late = SyncDoneReply{2};
    co_await AsyncReply(*c, std::move(late));
  }(conn));
  conn->Close();
  event_waits.get();
  reply_waits.get();
  coroutine_waits.get();
  // Only the closing handshake reaches the client; nothing waits any more.
  EXPECT_FALSE(client.Read());
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  conn->Enqueue(MakeEventFrame(Event("cs-1", "", "closed")));
  conn->SendReply(SyncDoneReply{3});
}

// ---- heartbeat ----

TEST_F(ConnTest, AnsweredPingsKeepTheConnectionOpen) {
  Client client;
  auto conn = Connect(client);
  auto served = Serve(conn);
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto text = client.Read()) got.push_back(*text);
  });
  ASSERT_TRUE(timers_.AwaitSleeperOf(30s));
  timers_.Advance(30s);                      // ping; the reading client answers
  ASSERT_TRUE(timers_.AwaitSleeperOf(30s));  // the next period began: the pong came
  timers_.Advance(90s);
  ASSERT_TRUE(timers_.AwaitSleeperOf(30s));
  EXPECT_FALSE(conn->Closed());
  EXPECT_TRUE(capture_->Records("WS 心跳超时，断开连接").empty());
  conn->Close();
  reader.join();
  served.get();
  EXPECT_GE(client.pings, 1);
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
}

TEST_F(ConnTest, UnansweredPingClosesAfterThePongLimit) {
  Client client;
  ConnOptions options;
  options.pong_timeout = 5s;  // shortened
  auto conn = Connect(client, options);
  auto served = Serve(conn);
  ASSERT_TRUE(timers_.AwaitSleeperOf(30s));
  timers_.Advance(30s);  // the client reads nothing, so no pong
  ASSERT_TRUE(timers_.AwaitSleeperOf(5s));
  timers_.Advance(4s);
  EXPECT_FALSE(conn->Closed());
  timers_.Advance(1s);
  EXPECT_FALSE(client.Read());  // answers the ping late, then the close
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  served.get();
  EXPECT_TRUE(conn->Closed());
  auto warned = capture_->Records("WS 心跳超时，断开连接");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["conn_id"], conn->id());
  EXPECT_EQ(warned[0]["user_id"], "u1");
}

// ---- reader ----

TEST_F(ConnTest, ReaderHandsEveryMessageToTheHandlerAndEndsAboveTheLimit) {
  Client client;
  ConnOptions options;
  options.read_limit = 1 << 20;
  auto conn = Connect(client, options);
  std::vector<std::string> seen;
  auto served = Serve(conn, [&](std::string message) -> asio::awaitable<void> {
    seen.push_back(message);
    Reply count = SyncDoneReply{static_cast<int64_t>(seen.size())};
    co_await AsyncReply(*conn, std::move(count));
  });
  client.Send("one");
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":1})");
  client.ws.binary(true);
  client.Send("two");
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":2})");
  std::thread big([&] {
    beast::error_code ec;
    client.ws.write(asio::buffer(std::string((1 << 20) + 1, 'x')), ec);
    EXPECT_FALSE(client.Read());  // the server's close
  });
  served.get();
  big.join();
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// ---- the agent-events uplink and the replay ----

class FakeReplayer final : public event::EventReplayer {
 public:
  core::Result<std::vector<event::Envelope>> ReplayEvents(const std::string& session_id,
                                                          const std::string& last_event_id) override {
    calls.push_back(session_id + "|" + last_event_id);
    if (fail) return core::Fail("database is locked");
    return events;
  }
  std::vector<event::Envelope> events;
  std::vector<std::string> calls;
  bool fail = false;
};

TEST_F(ConnTest, AgentEventsUplinkAnswersAndStaysOpen) {
  Client client;
  auto conn = Connect(client);
  FakeReplayer replayer;
  replayer.events = {Event("cs-1", "", "one"), Event("cs-1", "", "two"), Event("cs-1", "", "three")};
  event::EventReplayer* installed = &replayer;
  asio::thread_pool pool(1);
  auto served = Serve(conn, [&](std::string message) -> asio::awaitable<void> {
    std::string session = "cs-1";
    co_await HandleAgentEventsUplink(*conn, std::move(message), installed, std::move(session), logger_,
                                     pool.get_executor());
  });

  struct Step {
    std::string send;
    std::vector<std::string> want_types;  // the "type" (and for errors the code) of each answer frame
    std::string want_last;                // the last frame, whole
  };
  const Step steps[] = {
      {R"({"type":"sync"})", {}, R"({"type":"sync.done","count":0})"},
      {R"({"type":"sync","last_event_id":"evt-0","session_id":"ignored"})",
       {"one", "two", "three"},
       R"({"type":"sync.done","count":3})"},
      {R"({"type":"ping"})",
       {},
       R"({"type":"error","code":"WS_UNKNOWN_TYPE","message":"本通道仅支持 sync 上行，收到未知类型: ping"})"},
      {R"({"type":1})", {}, R"({"type":"error","code":"WS_BAD_MESSAGE","message":"消息不是合法 JSON"})"},
  };
  for (const auto& step : steps) {
    client.Send(step.send);
    for (const auto& type : step.want_types) {
      auto frame = Parse(client.Read());
      EXPECT_EQ(frame["type"], type) << step.send;
      EXPECT_FALSE(frame.contains("project_id"));
    }
    EXPECT_EQ(client.Read(), step.want_last) << step.send;
  }
  EXPECT_EQ(replayer.calls, (std::vector<std::string>{"cs-1|evt-0"}));

  replayer.fail = true;
  client.Send(R"({"type":"sync","last_event_id":"evt-0"})");
  EXPECT_EQ(client.Read(), R"({"type":"error","code":"SYNC_FAILED","message":"补发失败，请重试"})");
  auto warned = capture_->Records("断连续传补发失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["last_event_id"], "evt-0");
  EXPECT_EQ(capture_->Records("断连续传补发完成").size(), 1u);

  installed = nullptr;
  client.Send(R"({"type":"sync","last_event_id":"evt-0"})");
  EXPECT_EQ(client.Read(), R"({"type":"error","code":"SYNC_FAILED","message":"断连续传服务未装配"})");
  EXPECT_FALSE(conn->Closed());
  conn->Close();
  EXPECT_FALSE(client.Read());
  served.get();
}

// ---- the hub ----

TEST_F(ConnTest, HubDeliversByConversationAndProjectOnceEach) {
  Hub hub(logger_);
  Client session_client, project_client, both_client, plain_client;
  auto by_session = Connect(session_client);
  auto by_project = Connect(project_client);
  auto in_both = Connect(both_client);
  auto plain = Connect(plain_client);
  hub.Subscribe("s1", by_session);
  hub.SubscribeProject("p1", by_project);
  hub.Subscribe("s1", in_both);
  hub.SubscribeProject("p1", in_both);
  hub.Subscribe("", plain);
  EXPECT_EQ(hub.ConnCount(), 4u);
  std::vector<std::future<void>> served;
  for (const auto& c : {by_session, by_project, in_both, plain}) served.push_back(Serve(c));

  hub.Publish(Event("s1", "p1", "both"));
  hub.Publish(Event("", "p1", "project-only"));
  hub.Publish(Event("s1", "", "session-only"));
  hub.Publish(Event("", "", "everyone"));
  hub.Publish(Event("s2", "p2", "elsewhere"));
  hub.Publish(Event("", "", "end"));

  auto types = [&](Client& c) {
    std::vector<std::string> got;
    for (;;) {
      auto frame = Parse(c.Read());
      got.push_back(frame["type"].get<std::string>());
      if (got.back() == "end") return got;
    }
  };
  EXPECT_EQ(types(session_client), (std::vector<std::string>{"both", "session-only", "everyone", "end"}));
  EXPECT_EQ(types(project_client), (std::vector<std::string>{"both", "project-only", "everyone", "end"}));
  EXPECT_EQ(types(both_client), (std::vector<std::string>{"both", "project-only", "session-only", "everyone", "end"}));
  EXPECT_EQ(types(plain_client), (std::vector<std::string>{"everyone", "end"}));

  // CloseAll closes every connection with 1000; each owner unsubscribes.
  hub.CloseAll();
  for (Client* c : {&session_client, &project_client, &both_client, &plain_client}) {
    EXPECT_FALSE(c->Read());
    EXPECT_EQ(c->ws.reason().code, websocket::close_code::normal);
  }
  for (auto& f : served) f.get();
  EXPECT_EQ(hub.ConnCount(), 4u);
  EXPECT_FALSE(hub.WaitEmpty(std::chrono::steady_clock::now()));
  // A waiter wakes when the last connection leaves.
  auto emptied =
      std::async(std::launch::async, [&hub] { return hub.WaitEmpty(std::chrono::steady_clock::now() + 60s); });
  hub.Unsubscribe("s1", by_session);
  hub.UnsubscribeProject("p1", by_project);
  hub.Unsubscribe("s1", in_both);
  hub.UnsubscribeProject("p1", in_both);
  hub.Unsubscribe("", plain);
  hub.Unsubscribe("", plain);  // twice is harmless
  EXPECT_EQ(hub.ConnCount(), 0u);
  EXPECT_TRUE(emptied.get());
}

TEST_F(ConnTest, FullQueueHoldsTheSixtyFifthEventAndDropsTraceForThatClientOnly) {
  Hub hub(logger_);
  Client stalled_client, reading_client;
  auto stalled = Connect(stalled_client);  // its writer does not run yet
  auto reading = Connect(reading_client);
  hub.Subscribe("s1", stalled);
  hub.Subscribe("s1", reading);
  auto reading_served = Serve(reading);

  for (int i = 1; i <= 64; ++i) hub.Publish(Event("s1", "", "e" + std::to_string(i)));
  // The reading client has them all, so its queue has room again.
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(Parse(reading_client.Read())["type"], "e" + std::to_string(i));
  hub.Publish(Event("s1", "", "trace-1", event::kChannelTrace));
  EXPECT_EQ(Parse(reading_client.Read())["type"], "trace-1");
  auto dropped = capture_->Records("下行缓冲已满，丢弃 trace 事件");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["conn_id"], stalled->id());
  EXPECT_EQ(dropped[0]["event_id"], "evt-trace-1");

  auto sixty_fifth = std::async(std::launch::async, [&] { hub.Publish(Event("s1", "", "e65")); });
  EXPECT_EQ(sixty_fifth.wait_for(100ms), std::future_status::timeout);
  auto stalled_served = Serve(stalled);  // the writer frees room
  sixty_fifth.get();
  for (int i = 1; i <= 65; ++i) EXPECT_EQ(Parse(stalled_client.Read())["type"], "e" + std::to_string(i));
  EXPECT_EQ(Parse(reading_client.Read())["type"], "e65");

  // After the close nothing waits for room.
  stalled->Close();
  EXPECT_FALSE(stalled_client.Read());
  stalled_served.get();
  for (int i = 0; i < 70; ++i) stalled->Enqueue(MakeEventFrame(Event("s1", "", "late")));
  reading->Close();
  EXPECT_FALSE(reading_client.Read());
  reading_served.get();
}

TEST_F(ConnTest, HubBatchWakesTheWritersBeforeItWaitsForAFullQueue) {
  Hub hub(logger_);
  Client stalled_client, reading_client;
  auto stalled = Connect(stalled_client);  // its writer does not run yet
  auto reading = Connect(reading_client);
  hub.Subscribe("s1", stalled);
  hub.Subscribe("s1", reading);
  auto reading_served = Serve(reading);
  for (int i = 1; i <= 62; ++i) hub.Publish(Event("s1", "", "e" + std::to_string(i)));
  for (int i = 1; i <= 62; ++i) EXPECT_EQ(Parse(reading_client.Read())["type"], "e" + std::to_string(i));

  // Room for two more on the stalled connection: the trace event after
  // them is dropped there, the next event waits for its writer.
  const std::vector<event::Envelope> batch = {Event("s1", "", "b1"), Event("s1", "", "b2"),
                                              Event("s1", "", "t3", event::kChannelTrace), Event("s1", "", "b4"),
                                              Event("s1", "", "b5")};
  auto published = std::async(std::launch::async, [&] { hub.PublishAll(batch); });
  // The reading client has what was queued before the wait, while the
  // hub still waits.
  for (const char* type : {"b1", "b2", "t3", "b4"}) EXPECT_EQ(Parse(reading_client.Read())["type"], type);
  EXPECT_EQ(published.wait_for(0s), std::future_status::timeout);
  auto dropped = capture_->Records("下行缓冲已满，丢弃 trace 事件");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["conn_id"], stalled->id());
  EXPECT_EQ(dropped[0]["event_id"], "evt-t3");

  auto stalled_served = Serve(stalled);  // the writer frees room
  published.get();
  for (int i = 1; i <= 62; ++i) EXPECT_EQ(Parse(stalled_client.Read())["type"], "e" + std::to_string(i));
  for (const char* type : {"b1", "b2", "b4", "b5"}) EXPECT_EQ(Parse(stalled_client.Read())["type"], type);
  EXPECT_EQ(Parse(reading_client.Read())["type"], "b5");
  hub.CloseAll();
  EXPECT_FALSE(stalled_client.Read());
  EXPECT_FALSE(reading_client.Read());
  stalled_served.get();
  reading_served.get();
}

TEST_F(ConnTest, HubBatchFindsTheConnectionsOfEachEvent) {
  // One batch of events of several conversations and projects: each goes
  // to its own connections, and a connection registered while the hub
  // waits for room gets the events after the one waiting.
  Hub hub(logger_);
  Client s1_client, p1_client, stalled_client, newcomer_client;
  auto s1 = Connect(s1_client);
  auto p1 = Connect(p1_client);
  auto stalled = Connect(stalled_client);  // its writer does not run yet
  auto newcomer = Connect(newcomer_client);
  hub.Subscribe("s1", s1);
  hub.SubscribeProject("p1", p1);
  hub.Subscribe("s3", stalled);
  std::vector<std::future<void>> served;
  for (const auto& c : {s1, p1, newcomer}) served.push_back(Serve(c));
  for (int i = 1; i <= 64; ++i) hub.Publish(Event("s3", "", "f" + std::to_string(i)));

  const std::vector<event::Envelope> batch = {Event("s1", "", "a1"),   Event("s1", "", "a2"), Event("", "p1", "a3"),
                                              Event("s1", "p1", "a4"), Event("s2", "", "a5"), Event("s3", "", "a6"),
                                              Event("s3", "", "a7"),   Event("", "", "a8")};
  auto published = std::async(std::launch::async, [&] { hub.PublishAll(batch); });
  auto types = [](Client& c, size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) got.push_back(Parse(c.Read())["type"].get<std::string>());
    return got;
  };
  EXPECT_EQ(types(s1_client, 3), (std::vector<std::string>{"a1", "a2", "a4"}));
  EXPECT_EQ(types(p1_client, 2), (std::vector<std::string>{"a3", "a4"}));
  // The hub waits for room on the stalled connection with a6.
  EXPECT_EQ(published.wait_for(0s), std::future_status::timeout);
  hub.Subscribe("s3", newcomer);
  served.push_back(Serve(stalled));  // the writer frees room
  published.get();
  std::vector<std::string> stalled_expected;
  for (int i = 1; i <= 64; ++i) stalled_expected.push_back("f" + std::to_string(i));
  for (const char* type : {"a6", "a7", "a8"}) stalled_expected.push_back(type);
  EXPECT_EQ(types(stalled_client, stalled_expected.size()), stalled_expected);
  EXPECT_EQ(types(newcomer_client, 2), (std::vector<std::string>{"a7", "a8"}));
  EXPECT_EQ(types(s1_client, 1), std::vector<std::string>{"a8"});
  EXPECT_EQ(types(p1_client, 1), std::vector<std::string>{"a8"});
  hub.CloseAll();
  for (Client* c : {&s1_client, &p1_client, &stalled_client, &newcomer_client}) EXPECT_FALSE(c->Read());
  for (auto& f : served) f.get();
}

TEST_F(ConnTest, EveryClientGetsEveryNonTraceEventInPublishOrderUnderBursts) {
  // Three clients, one of them slow on small socket buffers, so that
  // queues fill, writers drain whole bursts and the hub waits on full
  // queues; trace events may be dropped but never reordered.
  Hub hub(logger_);
  constexpr int kClients = 3;
  constexpr int kEvents = 1500;
  small_buffers_ = true;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<void>> served;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>());
    auto conn = Connect(*clients.back());
    hub.Subscribe("s1", conn);
    served.push_back(Serve(conn));
  }
  std::vector<std::vector<int>> dialogue(kClients), traces(kClients);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      for (;;) {
        auto text = clients[c]->Read();
        if (!text) return;
        auto v = core::Parse(*text);
        if (!v) return;
        const std::string type = (*v)["type"];
        const int index = std::stoi(type.substr(1));
        if ((*v)["channel"] == event::kChannelTrace) {
          traces[c].push_back(index);
        } else {
          dialogue[c].push_back(index);
          if (index == kEvents - 1) return;
        }
        if (c == 0 && index % 100 == 0) std::this_thread::sleep_for(2ms);  // the slow one
      }
    });
  }
  std::vector<int> expected;
  for (int i = 0; i < kEvents; ++i) {
    const bool trace = i % 7 == 3 && i != kEvents - 1;
    hub.Publish(Event("s1", "", "e" + std::to_string(i), trace ? event::kChannelTrace : event::kChannelDialogue));
    if (!trace) expected.push_back(i);
  }
  for (auto& r : readers) r.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(dialogue[c], expected) << "client " << c;
    EXPECT_TRUE(std::is_sorted(traces[c].begin(), traces[c].end())) << "client " << c;
    EXPECT_EQ(std::adjacent_find(traces[c].begin(), traces[c].end()), traces[c].end()) << "client " << c;
  }
  for (int c = 0; c < kClients; ++c) {
    clients[c]->ws.next_layer().close();
    served[c].get();
  }
}

TEST_F(ConnTest, ConnectionsSharingAnExecutorGetEveryEventInOrder) {
  // The hub wakes the writers of one executor together: every one of
  // them still gets every event, in publish order, whether its writer was
  // waiting or busy.
  Hub hub(logger_);
  ShareOneStrand();
  constexpr int kClients = 4;
  constexpr int kEvents = 400;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<void>> served;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>());
    auto conn = Connect(*clients.back());
    hub.Subscribe("s1", conn);
    served.push_back(Serve(conn));
  }
  std::vector<std::vector<int>> received(kClients);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      for (;;) {
        auto text = clients[c]->Read();
        if (!text) return;
        auto v = core::Parse(*text);
        if (!v) return;
        const std::string type = (*v)["type"];
        received[c].push_back(std::stoi(type.substr(1)));
        if (received[c].back() == kEvents - 1) return;
      }
    });
  }
  std::vector<int> expected;
  for (int i = 0; i < kEvents; ++i) {
    hub.Publish(Event("s1", "", "e" + std::to_string(i)));
    expected.push_back(i);
  }
  for (auto& r : readers) r.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(received[c], expected) << "client " << c;
  for (int c = 0; c < kClients; ++c) {
    clients[c]->ws.next_layer().close();
    served[c].get();
  }
}

}  // namespace
}  // namespace talveron::ws
