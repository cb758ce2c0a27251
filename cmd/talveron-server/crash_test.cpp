// The built server killed with SIGKILL while many conversations are
// answered at once: after a restart every message a client saw answered
// ("message.done") is stored with its answer and its completed run, and the
// restart's recovery has settled every run the kill cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/store/conversations.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"
#include "testing/serverproc/server_process_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Each conversation gets a connection and a thread of its own, so up to this many answers can be
// under way when the kill comes.
constexpr int kConversations = 100;
// Answered messages seen before the kill (three for each conversation on
// average).
constexpr int kAnsweredBeforeKill = 300;

// A message the server answered: its conversation, text and run.
struct Answered {
  std::string conversation_id;
  std::string text;
  std::string run_id;
};

// Messages sent one after another on one /ws/chat connection until the
// connection ends.
class Conversation {
 public:
  // The address is split at its last colon, and the part before it must be a numeric IP because
  // make_address resolves no names. These calls take no error code, so a refused connection or
  // handshake throws.
  Conversation(const std::string& ws_addr, const std::string& token, std::string id) : id_(std::move(id)) {
    auto colon = ws_addr.rfind(':');
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address(ws_addr.substr(0, colon)),
                                           static_cast<unsigned short>(std::stoi(ws_addr.substr(colon + 1)))));
    ws_.handshake(ws_addr, "/ws/chat?session_id=" + id_ + "&token=" + token);
    // One frame is read back and dropped before Talk sends its first message. A failed read is not
    // reported here; Talk then ends on its own failing write or read.
    ws_.write(asio::buffer(std::string(R"({"type":"sync"})")));
    (void)Next();
  }

  // Sends until the connection fails, reporting each answered message.
  void Talk(const std::function<void(Answered)>& answered) {
    for (int k = 0;; ++k) {
      // The text is unique across the test, and the number is closed on both sides so that the
      // later substring search cannot mix messages up: "消息 1 of x" does not occur in "消息 11 of x".
      const std::string text = "消息 " + std::to_string(k) + " of " + id_;
      beast::error_code ec;
      // The error code overload matters: the kill makes this call fail on a talker thread, where
      // an escaping exception would end the whole test program.
      ws_.write(asio::buffer(Frame(text)), ec);
      if (ec) return;
      // Only one message is in flight per connection, so the next "message.done" is taken as the
      // answer to this text. Frames of other types are skipped.
      while (true) {
        auto in = Next();
        if (!in) return;
        if (in->value("type", "") != "message.done") continue;
        const auto& payload = (*in)["payload"];
        // A turn that ended in an error is not reported, and its conversation sends nothing more.
        if (payload.contains("error")) return;
        answered(Answered{id_, text, payload.value("run_id", "")});
        break;
      }
    }
  }

 private:
  std::string Frame(const std::string& text) const {
    return talveron::core::Marshal(talveron::core::Json{{"type", "chat.message"}, {"session_id", id_}, {"text", text}});
  }

  // Blocks until one whole message has arrived. A failed read and a frame that is not JSON both
  // give nullopt, which Talk takes as the end of the connection.
  std::optional<talveron::core::Json> Next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    auto parsed = talveron::core::Parse(beast::buffers_to_string(buffer.data()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // Declared before the stream, which is built on it and must be destroyed first. It is never run,
  // as the calls here are all synchronous.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::string id_;
};

TEST(ServerCrash, AKillLosesNoAnsweredMessageAndTheRestartSettlesEveryRun) {
  using talveron::serverproc::ServerProcess;
  auto server = talveron::serverproc::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto token = (*server)->Login();
  ASSERT_TRUE(token) << token.error().Message();

  // Held by pointer because the io_context inside cannot be moved. The talkers use these objects
  // through raw pointers, so they must stay alive until the joins.
  std::vector<std::unique_ptr<Conversation>> conversations;
  for (int i = 0; i < kConversations; ++i) {
    auto made = (*server)->Request("POST", "/api/v1/chat/sessions", R"({"title":"crash"})", *token);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_EQ(made->status, 201) << made->body;
    auto body = talveron::core::Parse(made->body);
    ASSERT_TRUE(body);
    conversations.push_back(
        std::make_unique<Conversation>((*server)->ws_addr(), *token, (*body)["session"].value("id", "")));
  }

  // Guards the answered list, which the talkers append to while the main thread waits on its size.
  std::mutex mu;
  std::condition_variable enough;
  std::vector<Answered> answered;
  std::vector<std::thread> talkers;
  for (auto& c : conversations) {
    talkers.emplace_back([&, conversation = c.get()] {
      conversation->Talk([&](Answered a) {
        std::lock_guard lock(mu);
        answered.push_back(std::move(a));
        enough.notify_all();
      });
    });
  }
  // Kept for an assertion after the joins: an ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the program.
  bool reached = false;
  {
    std::unique_lock lock(mu);
    reached = enough.wait_for(lock, std::chrono::seconds(120), [&] { return answered.size() >= kAnsweredBeforeKill; });
  }
  // The kill also ends every connection, and so every talker.
  EXPECT_TRUE((*server)->process().Signal(SIGKILL));
  // Death by a signal is expected as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ((*server)->process().WaitExit(std::chrono::seconds(20)), 128 + SIGKILL);
  // Answers still read after the threshold was reached are recorded too, so the list is complete
  // only after the joins and may hold more than 300.
  for (auto& t : talkers) t.join();
  std::vector<Answered> acknowledged;
  {
    std::lock_guard lock(mu);
    acknowledged = answered;
  }
  ASSERT_TRUE(reached) << acknowledged.size() << " answered";

  // The restart settles the runs the kill cut short, then serves.
  {
    // The same sandbox and configuration are used, so recovery works on the killed server's
    // database. The process is stopped again before the test opens that database itself.
    auto restarted = ServerProcess::Start((*server)->sandbox(),
                                          {.args = {"-c", (*server)->config_path().string()}, .env = {}, .tag = "-2"});
    ASSERT_TRUE(restarted) << restarted.error().Message();
    ASSERT_TRUE((*restarted)->WaitReady()) << (*restarted)->Stdout();
    EXPECT_EQ((*restarted)->Stop(), 0) << (*restarted)->Stderr();
  }

  auto store = talveron::store::Store::Open("sqlite", (*server)->database_path().string(),
                                            talveron::log::Logger::New(talveron::log::Level::kError),
                                            talveron::core::SystemClock());
  ASSERT_TRUE(store) << store.error().Message();
  talveron::store::Runs runs(**store);
  talveron::store::Conversations chats(**store);
  // The statuses of a run that has not finished; none may be left after recovery, whether or not a
  // client saw an answer.
  for (const char* active : {"queued", "running", "waiting_input", "cancelling"}) {
    talveron::store::RunFilter filter;
    filter.status = active;
    auto left = runs.ListRunSessions(filter, 0, 0);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(left->total, 0) << active;
  }
  // Messages are listed once per conversation and reused for its other answers.
  std::map<std::string, std::vector<talveron::store::ChatMessage>> stored;
  for (const auto& a : acknowledged) {
    if (!stored.contains(a.conversation_id)) {
      auto messages = chats.ListChatMessages(a.conversation_id, 0, 0);
      ASSERT_TRUE(messages) << messages.error().Message();
      stored[a.conversation_id] = *messages;
    }
    auto run = runs.GetRunSession(a.run_id);
    ASSERT_TRUE(run) << a.run_id << ": " << run.error().Message();
    EXPECT_EQ(run->status, "completed") << a.run_id;
    bool question = false, answer = false;
    // The question is looked for among messages without a run id, by its text anywhere in the
    // serialized message; the answer must carry the acknowledged run's id and the assistant role.
    for (const auto& m : stored[a.conversation_id]) {
      const std::string text = m.message ? talveron::core::Marshal(*m.message) : "";
      if (m.run_id.empty() && text.find(a.text) != std::string::npos) question = true;
      if (m.run_id == a.run_id && m.message && m.message->value("role", "") == "assistant") answer = true;
    }
    EXPECT_TRUE(question) << a.text;
    EXPECT_TRUE(answer) << a.run_id;
  }
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
