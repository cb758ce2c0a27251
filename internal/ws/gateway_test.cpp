// /ws/agent-events end to end: a real listener on 127.0.0.1, the gateway,
// the hub, the aggregator and the journal of a real store.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/aggregate/aggregator.h"
#include "internal/aggregate/event_store.h"
#include "internal/aggregate/task.h"
#include "internal/app/conversations.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/events.h"
#include "internal/store/store_testing.h"
#include "internal/ws/gateway.h"
#include "internal/ws/gateway_testing.h"
#include "internal/ws/hub.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

// A namespace of its own: the gateway tests beside it, compiled with it in
// one unit, have helpers of the same names.
namespace talveron::ws::agent_events_road {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Two of the tests search the captured log lines for this text, so it must not occur in a log
// message by chance.
constexpr std::string_view kToken = "tok-user1-secret";
// Used for the seeded conversation rows only; the events take their time from the system clock.
const core::Time kGatewayT0 = core::Time::FromUnix(1797422400);

// Knows two users by their tokens. A refusal carries its code as AuthRefusal data on the error,
// and the refusal test expects that code in the 401 answer; a missing token and a wrong one have
// different codes.
core::Result<std::string> Verify(std::string_view token) {
  if (token == kToken) return std::string("u1");
  if (token == "tok-user2") return std::string("u2");
  if (token.empty()) {
    return core::Fail(
        core::Error::New("缺少访问令牌").WithData(ws::AuthRefusal{"AUTH_TOKEN_REQUIRED", "缺少访问令牌"}));
  }
  return core::Fail(core::Error::New("访问令牌无效").WithData(ws::AuthRefusal{"AUTH_TOKEN_INVALID", "访问令牌无效"}));
}

// Runs the whole chain in one process: an event published on bus_ goes through the aggregator to
// the hub and on to the client's socket. The members refer to each other, so their order of
// declaration is also the order in which they can be built.
class GatewayTest : public ::testing::Test {
 protected:
  // Gives each user one conversation: cs-c is the one u1 may open, cs-other belongs to u2 and must
  // look unknown to u1.
  GatewayTest() {
    auto s = ts_.Raw();
    for (auto [id, user, project] : {std::tuple{"cs-c", "u1", "proj-c"}, std::tuple{"cs-other", "u2", "proj-o"}}) {
      auto r =
          s.Exec("INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                 {id, user, project, kGatewayT0, kGatewayT0});
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
  // Stops the source of events first, then the connections, then the listener, all while the
  // members they use still exist.
  ~GatewayTest() override {
    task_.Stop();
    hub_.CloseAll();
    server_.Stop();
  }

  // A blocking client with a context of its own, apart from the server's. ioc comes before ws
  // because the stream is built on it and must be destroyed first.
  struct Client {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::string protocol;
    // Waits for one whole message; a closed connection or another read error gives nullopt, which
    // the tests see as a failed comparison.
    std::optional<std::string> Read() {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return std::nullopt;
      return beast::buffers_to_string(buffer.data());
    }
  };
  void Open(Client& c, const std::string& target, const std::string& protocols) {
    c.ws.next_layer().connect(server_.endpoint());
    // Must be set before the handshake, which calls the decorator on the request it builds. An
    // empty protocols sends no such header.
    c.ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    // This form of handshake hands back the response, where the subprotocol the server chose can
    // be read.
    websocket::response_type res;
    c.ws.handshake(res, server_.Host(), target);
    c.protocol = std::string(res[http::field::sec_websocket_protocol]);
    // The answer to a sync comes from the reader loop, which runs after the
    // connection joined the hub: from now on it misses nothing.
    c.ws.write(asio::buffer(std::string(R"({"type":"sync"})")));
    // A sync without last_event_id replays nothing, hence the count of 0.
    EXPECT_EQ(c.Read(), R"({"type":"sync.done","count":0})");
  }

  // First in, last out: connections (in the hub, in abandoned coroutines)
  // hold sockets of its context.
  TestGatewayServer server_{[this]() -> UpgradeGateway& { return gateway_; }};
  store::TestStore ts_ = store::OpenTestStore();
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kDebug, capture_);
  event::Bus bus_{logger_, core::SystemClock()};
  ws::Hub hub_{logger_};
  store::Events journal_{*ts_};
  aggregate::StoreEventStore events_{journal_};
  // Serves two roles: it delivers live events to hub_, and gateway_ gets its address as the
  // replayer that answers a sync.
  aggregate::Aggregator aggregator_{bus_, hub_, events_, logger_, core::SystemClock(), aggregate::SteadyBatchGap()};
  asio::thread_pool pool_{2};
  store::Conversations conversation_rows_{*ts_};
  app::Conversations conversations_{conversation_rows_, core::SystemClock(), {}, nullptr, logger_};
  ws::AgentEventsGateway gateway_{hub_, Verify, conversations_, &aggregator_, logger_, {{}, pool_.get_executor()}};

 private:
  // Declared last, so the task starts with everything it drives already built and is destroyed
  // before it.
  aggregate::AggregatorTask task_{aggregator_, logger_};
};

// Follows one conversation through live delivery and then a replay from a known event, and
// compares what the two forms of the same event contain.
TEST_F(GatewayTest, ConversationClientGetsPublishedAndReplayedEvents) {
  Client client;
  // Offers two subprotocols; the server must pass over x and answer with the one that carries the
  // token.
  Open(client, "/ws/agent-events?session_id=cs-c", "x, bearer." + std::string(kToken));
  EXPECT_EQ(client.protocol, "bearer." + std::string(kToken));
  EXPECT_EQ(hub_.ConnCount(), 1u);

  // The envelope names only the conversation. The project expected below is the one of the seeded
  // cs-c row, and the sequence is added on the way too.
  bus_.Publish(event::kTopicAgentEvents, event::NewEnvelope("cs-c", event::kChannelDialogue, "message.done",
                                                            event::kImportanceNormal, nullptr, core::SystemClock()));
  auto text = client.Read();
  ASSERT_TRUE(text);
  EXPECT_TRUE(client.ws.got_text());
  auto frame = *core::Parse(*text);
  // Collected in the order written, so the check covers the order of the keys as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto it = frame.begin(); it != frame.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "session_id", "sequence", "ts", "agent", "channel",
                                            "type", "importance", "parent", "payload"}));
  auto id = frame["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(^evt-\d{19}-\d{9,}$)"))) << id;
  EXPECT_TRUE(id.ends_with("-000000001")) << id;
  EXPECT_EQ(frame["project_id"], "proj-c");
  EXPECT_EQ(frame["sequence"], 1);
  EXPECT_EQ(core::Marshal(frame["agent"]), R"({"id":"system","role":"","name":"system"})");
  EXPECT_EQ(core::Marshal(frame["parent"]), "{}");
  // A null payload is written as null, not left out.
  EXPECT_TRUE(frame["payload"].is_null());

  // These set the resource fields, a revision and an agent name that differs from the agent's id,
  // so the replay below can show what it leaves out or changes.
  for (const char* type : {"one", "two", "three"}) {
    auto e = event::NewEnvelope("cs-c", event::kChannelDialogue, type, event::kImportanceNormal, nullptr,
                                core::SystemClock());
    e.agent = {"agent-a", "leader", "Leader"};
    e.resource_type = "agent_run";
    e.resource_id = "run-1";
    e.revision = 2;
    bus_.Publish(event::kTopicAgentEvents, e);
  }
  // The live copies have to be read off first, or the checks of the replay would read them
  // instead.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Read());  // live

  // The replay starts after the named event: three come back, not four, and the first message.done
  // is not among them.
  client.ws.write(asio::buffer(R"({"type":"sync","last_event_id":")" + id + R"("})"));
  for (const char* type : {"one", "two", "three"}) {
    auto replayed = *core::Parse(client.Read().value_or("null"));
    EXPECT_EQ(replayed["type"], type);
    // A replayed event is narrower than the live one: these keys are absent, and the agent's name
    // comes back as its id, agent-a instead of Leader.
    for (const char* key : {"project_id", "resource_type", "resource_id", "revision", "sequence"}) {
      EXPECT_FALSE(replayed.contains(key)) << key;
    }
    EXPECT_EQ(replayed["agent"]["name"], "agent-a");
  }
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":3})");

  client.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(!capture_->Records("WS 连接已建立").empty());
  // The token came in through the subprotocol header, and no line logged up to here may contain
  // it.
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Sends raw upgrade requests that must each be answered by a plain HTTP error before any WebSocket
// exists.
TEST_F(GatewayTest, RefusalsBeforeTheUpgrade) {
  struct Case {
    std::string target;
    std::vector<std::pair<http::field, std::string>> headers;
    int status;
    std::string code;
  };
  const std::string token(kToken);
  // The prefix is matched by case, so Bearer. counts as no token, as does bearer. with nothing
  // after it. The origin case has a good token and an owned conversation, which leaves the origin
  // as its only ground for refusal.
  const Case cases[] = {
      {"/ws/agent-events?session_id=cs-c", {}, 401, "AUTH_TOKEN_REQUIRED"},
      {"/ws/agent-events?session_id=cs-c",
       {{http::field::sec_websocket_protocol, "Bearer." + token}},
       401,
       "AUTH_TOKEN_REQUIRED"},
      {"/ws/agent-events?session_id=cs-c",
       {{http::field::sec_websocket_protocol, "bearer."}},
       401,
       "AUTH_TOKEN_REQUIRED"},
      {"/ws/agent-events?session_id=cs-c&token=wrong", {}, 401, "AUTH_TOKEN_INVALID"},
      {"/ws/agent-events?session_id=cs-other&token=" + token, {}, 404, "CHAT_SESSION_NOT_FOUND"},
      {"/ws/agent-events?session_id=cs-none&token=" + token, {}, 404, "CHAT_SESSION_NOT_FOUND"},
      {"/ws/agent-events?session_id=cs-c&token=" + token,
       {{http::field::origin, "http://elsewhere.example"}},
       403,
       "WS_ORIGIN_FORBIDDEN"},
  };
  for (const auto& c : cases) {
    auto [status, body] = server_.RawUpgrade(c.target, c.headers);
    EXPECT_EQ(status, c.status) << c.target;
    auto parsed = core::Parse(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ((*parsed)["error"]["code"], c.code) << c.target;
    if (c.status == 404) {
      // Another user's conversation and an unknown one get the same answer, so a client cannot
      // tell which ids exist.
      EXPECT_EQ((*parsed)["error"]["message"], "会话不存在");
    }
    EXPECT_TRUE(body.ends_with("\n"));
  }
  // A refused request must not have joined the hub.
  EXPECT_EQ(hub_.ConnCount(), 0u);
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Covers the empty session id, for live events and for replay alike.
TEST_F(GatewayTest, ConnectionWithoutConversationGetsOnlyUnscopedEvents) {
  Client client;
  Open(client, "/ws/agent-events?token=" + std::string(kToken), "");
  // The token came in the query, so no subprotocol was offered and none may be answered.
  EXPECT_EQ(client.protocol, "");
  // Has no conversation but does name a project, which is enough to keep it from this client.
  auto project_only = event::NewEnvelope("", event::kChannelDialogue, "project.changed", event::kImportanceNormal,
                                         nullptr, core::SystemClock());
  project_only.project_id = "proj-o";
  bus_.Publish(event::kTopicAgentEvents, project_only);
  bus_.Publish(event::kTopicAgentEvents, event::NewEnvelope("cs-other", event::kChannelDialogue, "message.done",
                                                            event::kImportanceNormal, nullptr, core::SystemClock()));
  bus_.Publish(event::kTopicAgentEvents, event::NewEnvelope("", event::kChannelDialogue, "broadcast",
                                                            event::kImportanceNormal, nullptr, core::SystemClock()));
  // The broadcast was published last, so reading it first shows that the two events before it were
  // held back, without waiting for silence.
  auto live = *core::Parse(client.Read().value_or("null"));
  EXPECT_EQ(live["type"], "broadcast");

  // The bare prefix is no event's id but sorts before the ids that begin with it. The count of 1
  // shows that the replay leaves out the same two events as the live stream.
  client.ws.write(asio::buffer(std::string(R"({"type":"sync","last_event_id":"evt-"})")));
  auto replayed = *core::Parse(client.Read().value_or("null"));
  EXPECT_EQ(replayed["type"], "broadcast");
  EXPECT_EQ(client.Read(), R"({"type":"sync.done","count":1})");
  client.ws.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace talveron::ws::agent_events_road
