// /ws/studio over a real listener on 127.0.0.1 with stand-ins for the
// access checks, the agent runtime, the interaction service and the
// project replay: what each command reaches and what it answers.
#include "internal/ws/studio_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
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

#include "internal/store/store_testing.h"
#include "internal/ws/gateway_testing.h"
#include "pkg/core/json.h"

namespace talveron::ws {
namespace {
namespace studio_gateway_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The verifier in Use accepts this token and Open sends it in the URL, so the two must stay the
// same.
constexpr std::string_view kStudioToken = "tok-studio-user";

// p1 is writable with cs-1, run-1 and ia-1; p2 is the user's but inactive.
class Access final : public StudioAccess {
 public:
  // Owning is wider than writing: u1 passes here for p1 and p2, so a connection to p2 opens
  // although ProjectWritableByUser refuses its commands.
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    if (user_id == "u1" && (project_id == "p1" || project_id == "p2")) return core::Ok();
    return core::Fail("not found");
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    if (project_id != "p1") return core::Fail("inactive");
    return ProjectOwnedByUser(user_id, project_id);
  }
  core::Status ConversationBelongsToProject(const std::string&, const std::string& project_id,
                                            const std::string& session_id) override {
    return Member(project_id, session_id, "cs-1");
  }
  core::Status RunBelongsToProject(const std::string&, const std::string& project_id,
                                   const std::string& run_id) override {
    return Member(project_id, run_id, "run-1");
  }
  core::Status InteractionBelongsToProject(const std::string&, const std::string& project_id,
                                           const std::string& interaction_id) override {
    return Member(project_id, interaction_id, "ia-1");
  }

 private:
  // Shared by the three membership checks: one known id passes, and only under p1, so run-1 asked
  // for under p2 fails.
  static core::Status Member(const std::string& project_id, const std::string& id, const char* own) {
    if (project_id == "p1" && id == own) return core::Ok();
    return core::Fail("not found");
  }
};

// Records what reaches the runtime: cancellations by id and messages.
class Runtime final : public app::ChatHandler, public app::RunControl {
 public:
  // The call is recorded before the failure is decided, so failed messages show up in Calls() as
  // well.
  app::ChatOutcome HandleChat(const core::Context&, const app::ChatMessage& message) override {
    Record("message " + message.user_id + "/" + message.session_id + "/" + message.text);
    app::ChatOutcome outcome;
    if (!message_failure.empty()) outcome.error = core::Error::New(message_failure);
    return outcome;
  }
  bool HasActiveRun(const std::string&) const override { return false; }
  // Not recorded, so a gateway that cancelled by session instead of by run id would leave Calls()
  // without the expected entry.
  core::Status CancelRun(const core::Context&, const std::string&, const std::string&) override { return core::Ok(); }
  core::Status EvictSession(const core::Context&, const std::string&) override { return core::Ok(); }
  core::Status CancelRunByID(const core::Context&, const std::string& user_id, const std::string& project_id,
                             const std::string& run_id) override {
    Record("cancel " + user_id + "/" + project_id + "/" + run_id);
    // Comes after Record, so a cancellation that fails still counts as having reached the runtime.
    if (!cancel_failure.empty()) return core::Fail(cancel_failure);
    return core::Ok();
  }
  // Returns a copy under the lock, because calls are recorded on other threads than the test's.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The two failure texts switch the outcome of later calls; empty means success. They are not
  // guarded by mu_, so set them only when no call can be running, after the earlier replies or
  // WaitMessages.
  std::string cancel_failure;
  std::string message_failure;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Only messages: no run control.
class MessagesOnly final : public app::ChatHandler {
 public:
  app::ChatOutcome HandleChat(const core::Context&, const app::ChatMessage&) override { return {}; }
};

// Records yes-or-no answers as text, such as "ia-1=no", so a test sees both the interaction
// reached and the value passed.
class Replies final : public app::InteractionReplies {
 public:
  core::Status AuthorizeReply(const core::Context&, const std::string&, const std::string&,
                              const std::string&) override {
    return core::Ok();
  }
  core::Status Reply(const core::Context&, const std::string& interaction_id, bool approved) override {
    std::lock_guard lock(mu);
    answers.push_back(interaction_id + (approved ? "=yes" : "=no"));
    return core::Ok();
  }
  std::mutex mu;
  std::vector<std::string> answers;
};

// The project p1 has stored events 1 to 10.
class Replayer final : public event::ProjectEventReplayer {
 public:
  // After 7 it returns 8, 9 and 10; after 10 the loop does not run and the result is empty but
  // successful; after 11 it fails, standing for a client ahead of what is stored.
  core::Result<std::vector<event::Envelope>> ReplayProjectEvents(const std::string& project_id,
                                                                 int64_t after_sequence) override {
    if (after_sequence > 10) return core::Fail("gap");
    std::vector<event::Envelope> out;
    for (int64_t seq = after_sequence + 1; seq <= 10; ++seq) {
      event::Envelope e;
      e.id = "evt-" + std::to_string(seq);
      e.project_id = project_id;
      e.sequence = seq;
      e.channel = "dialogue";
      e.type = "message.delta";
      out.push_back(std::move(e));
    }
    return out;
  }
};

// Keeps openings and closings in one list, "+p1" and "-p1", filled from the serving side while the
// test waits on the condition variable.
class Presence final : public ProjectPresence {
 public:
  void Connected(const std::string& project_id) override { Record("+" + project_id); }
  void Disconnected(const std::string& project_id) override { Record("-" + project_id); }
  // Returns false if fewer than n entries have come after ten seconds, so a lost Disconnected
  // fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Runs a real server whose gateway can be swapped in mid-test. Call Use before the first Open:
// current_ is null until then, and the server dereferences it to find the gateway of a connection.
class StudioGatewayTest : public ::testing::Test {
 protected:
  // server_ is declared first and would be destroyed last, after the gateways, hub and presence
  // its connections use. Stopping it here ends the serving while those still exist.
  ~StudioGatewayTest() override { server_.Stop(); }

  // The gateway of the next connections; the earlier ones keep serving
  // theirs until the end of the test.
  // A null chat handler stands for one that takes every message and does
  // nothing.
  void Use(app::ChatHandler* chat, app::RunControl* runs, app::InteractionReplies* replies,
           event::ProjectEventReplayer* syncer) {
    // structured is left out and stays null, so these tests cover the gateway without the
    // structured service.
    StudioServices services{.chat = chat != nullptr ? *chat : idle_, .runs = runs, .replies = replies};
    // Empty options carry no blocking executor, so the checks and replays run inline.
    auto gateway = std::make_unique<StudioGateway>(hub_, OneUserVerifier(std::string(kStudioToken)), services, syncer,
                                                   &access_, ts_.logger, StudioGateway::Options{});
    // Set before current_ publishes the gateway, so its first connection already reports its
    // presence.
    gateway->SetProjectPresence(&presence_);
    current_ = gateway.get();
    gateways_.push_back(std::move(gateway));
  }

  // A blocking client on its own io_context; ioc is declared before ws because the stream is built
  // on it.
  struct Client {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::error_code last_error;
    // None means either a failed read or a text that is not JSON; last_error is set only in the
    // first case.
    std::optional<core::Json> Next() {
      beast::flat_buffer buffer;
      ws.read(buffer, last_error);
      if (last_error) return std::nullopt;
      auto parsed = core::Parse(beast::buffers_to_string(buffer.data()));
      return parsed ? std::optional<core::Json>(*parsed) : std::nullopt;
    }
    // This overload of write throws on failure, so a broken connection ends the test here.
    void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  };

  // Both connect and handshake throw when they fail, so a refused upgrade fails the test at this
  // point.
  void Open(Client& c, const std::string& project_id = "p1") {
    c.ws.next_layer().connect(server_.endpoint());
    c.ws.handshake("127.0.0.1", "/ws/studio?project_id=" + project_id + "&token=" + std::string(kStudioToken));
  }

  // Sends frame, then an unknown frame as a marker: the replies before the
  // marker's answer.
  std::vector<core::Json> RepliesTo(Client& c, const std::string& frame) {
    // Works because frames are answered in turn: whatever the frame replies comes before the
    // marker's answer. A chat message that fails in its background task may answer after the
    // marker, so such a reply must be read with Next() instead.
    c.Send(frame);
    c.Send(R"({"type":"marker"})");
    std::vector<core::Json> replies;
    while (auto next = c.Next()) {
      if (next->value("message", "") == "未知消息类型: marker") return replies;
      replies.push_back(*next);
    }
    // Reached only when reading stopped before the marker was answered; the replies so far are
    // returned so the caller's comparison shows them too.
    ADD_FAILURE() << c.last_error.message();
    return replies;
  }

  // The lambda reads current_ when the server asks for a gateway, not now, so it may refer to a
  // member declared further down.
  TestGatewayServer server_{[this]() -> UpgradeGateway& { return *current_.load(); }};
  store::TestStore ts_ = store::OpenTestStore();
  Hub hub_{ts_.logger};
  Access access_;
  Presence presence_;
  MessagesOnly idle_;
  std::vector<std::unique_ptr<StudioGateway>> gateways_;
  // Atomic because the test thread replaces it in Use while the server reads it.
  std::atomic<StudioGateway*> current_ = nullptr;
};

// Tests compare whole objects with this, so an extra field in an error frame fails them as well as
// a wrong code.
core::Json ErrorFrame(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}

// Both names of the command lead to the same cancellation, and the runtime's own error text
// reaches the client unchanged.
TEST_F(StudioGatewayTest, CancellationsReachTheRuntimeByRunID) {
  Runtime runtime;
  Use(&runtime, &runtime, nullptr, nullptr);
  Client c;
  Open(c);
  EXPECT_TRUE(RepliesTo(c, R"({"type":"run.cancel","run_id":"run-1"})").empty());
  EXPECT_TRUE(RepliesTo(c, R"({"type":"chat.cancel","run_id":"run-1","session_id":"cs-1"})").empty());
  runtime.cancel_failure = "Run 当前不在本进程执行";
  EXPECT_EQ(RepliesTo(c, R"({"type":"run.cancel","run_id":"run-1"})"),
            std::vector<core::Json>{ErrorFrame("CHAT_MESSAGE_FAILED", "Run 当前不在本进程执行")});
  // Three entries for three commands: the last one failed but had already been recorded.
  EXPECT_EQ(runtime.Calls(),
            (std::vector<std::string>{"cancel u1/p1/run-1", "cancel u1/p1/run-1", "cancel u1/p1/run-1"}));

  MessagesOnly plain;
  // With runs null the run still has to pass the membership check first, so the frame names run-1
  // to get as far as the missing service.
  Use(&plain, nullptr, nullptr, nullptr);
  Client without;
  Open(without);
  EXPECT_EQ(RepliesTo(without, R"({"type":"run.cancel","run_id":"run-1"})"),
            std::vector<core::Json>{ErrorFrame("CHAT_MESSAGE_FAILED", "精确 Run 取消服务尚未装配")});
}

// The first message asks for an interruption but names no run: it is dropped without a reply. The
// second names run-1, so its cancellation is recorded before its text.
TEST_F(StudioGatewayTest, MessagesRunInTheBackgroundAfterTheirInterruption) {
  Runtime runtime;
  Use(&runtime, &runtime, nullptr, nullptr);
  Client c;
  Open(c);
  EXPECT_TRUE(
      RepliesTo(c, R"({"type":"chat.message","session_id":"cs-1","text":"hi","interrupt_current":true})").empty());
  EXPECT_TRUE(RepliesTo(c, R"({"type":"chat.message","session_id":"cs-1","text":"again","interrupt_current":true,)"
                           R"("run_id":"run-1"})")
                  .empty());
  // The marker's answer does not prove that the message has run, since that happens in a task;
  // without this wait the list could be read too early.
  current_.load()->WaitMessages();
  // The absence of "hi" is the proof that the first message was dropped.
  EXPECT_EQ(runtime.Calls(), (std::vector<std::string>{"cancel u1/p1/run-1", "message u1/cs-1/again"}));

  runtime.message_failure = "模型不可用";
  // Sent without the marker, as the error comes from the background task and could arrive on
  // either side of the marker's answer.
  c.Send(R"({"type":"chat.message","session_id":"cs-1","text":"fail"})");
  auto failed = c.Next();
  ASSERT_TRUE(failed) << c.last_error.message();
  EXPECT_EQ(*failed, ErrorFrame("CHAT_MESSAGE_FAILED", "模型不可用"));
  // The error is sent from within the task, so it may still be finishing when the client reads it;
  // the wait lets it end before the local runtime is destroyed.
  current_.load()->WaitMessages();
}

// A plain false must count as an answer and arrive as "=no". The response without approved finds
// no structured service and falls through to the confirm-only refusal.
TEST_F(StudioGatewayTest, AnApprovalIsAnsweredThroughTheReplyHandler) {
  Runtime runtime;
  Replies replies;
  Use(&runtime, &runtime, &replies, nullptr);
  Client c;
  Open(c);
  EXPECT_TRUE(RepliesTo(c, R"({"type":"interaction.reply","interaction_id":"ia-1","approved":false})").empty());
  EXPECT_EQ(RepliesTo(c, R"({"type":"interaction.reply","interaction_id":"ia-1","response":{"choice":1}})"),
            std::vector<core::Json>{ErrorFrame("INTERACTION_REPLY_FAILED", "当前服务只支持 confirm")});
  EXPECT_EQ(RepliesTo(c, R"({"type":"interaction.cancel","interaction_id":"ia-1"})"),
            std::vector<core::Json>{ErrorFrame("INTERACTION_REPLY_FAILED", "交互取消服务未装配")});
  // One entry only: neither the refused response nor the cancellation touched the reply handler.
  EXPECT_EQ(replies.answers, std::vector<std::string>{"ia-1=no"});

  Use(&runtime, &runtime, nullptr, nullptr);
  Client without;
  Open(without);
  EXPECT_EQ(RepliesTo(without, R"({"type":"interaction.reply","interaction_id":"ia-1","approved":true})"),
            std::vector<core::Json>{ErrorFrame("INTERACTION_REPLY_FAILED", "交互服务未装配")});
}

// Covers a partial replay, a client that is up to date and one ahead of the store, then a gateway
// with no replayer.
TEST_F(StudioGatewayTest, SyncReplaysTheProjectAfterASequence) {
  Replayer replayer;
  Use(nullptr, nullptr, nullptr, &replayer);
  Client c;
  Open(c);
  auto replayed = RepliesTo(c, R"({"type":"sync","after_sequence":7})");
  // Events 8, 9 and 10 and then the closing sync.done make four frames.
  ASSERT_EQ(replayed.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replayed[i]["sequence"], 8 + i);
  EXPECT_EQ(replayed[3], core::Json({{"type", "sync.done"}, {"count", 3}, {"last_sequence", 10}}));
  // Nothing is left after 10, yet sync.done still comes, with count 0 and the client's own
  // sequence as the last.
  EXPECT_EQ(RepliesTo(c, R"({"type":"sync","after_sequence":10})"),
            (std::vector<core::Json>{core::Json({{"type", "sync.done"}, {"count", 0}, {"last_sequence", 10}})}));
  EXPECT_EQ(RepliesTo(c, R"({"type":"sync","after_sequence":11})"),
            std::vector<core::Json>{ErrorFrame("SYNC_FAILED", "增量存在缺口，请重新读取 Snapshot")});

  Use(nullptr, nullptr, nullptr, nullptr);
  Client without;
  Open(without);
  EXPECT_EQ(RepliesTo(without, R"({"type":"sync"})"),
            std::vector<core::Json>{ErrorFrame("SYNC_FAILED", "Project 事件补发服务未装配")});
}

// Also shows that a connection needs only ownership: p2 is not writable, but its client is
// admitted and counted.
TEST_F(StudioGatewayTest, PresenceIsToldOfEachConnection) {
  Use(nullptr, nullptr, nullptr, nullptr);
  {
    Client a, b;
    Open(a);
    Open(b, "p2");
    // Each connection is registered once it answers a frame.
    RepliesTo(a, "{}");
    RepliesTo(b, "{}");
    EXPECT_EQ(hub_.ConnCount(), 2u);
    a.ws.close(websocket::close_code::normal);
    b.ws.close(websocket::close_code::normal);
  }
  // Two openings and two closings make four entries. The server notices the closings on its own
  // time, so the list is read only after this wait.
  ASSERT_TRUE(presence_.WaitFor(4));
  auto seen = presence_.Seen();
  // The two connections report independently, so their order is not fixed; sorting puts "+" before
  // "-" and makes the comparison stable.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"+p1", "+p2", "-p1", "-p2"}));
}

}  // namespace studio_gateway_test
}  // namespace
}  // namespace talveron::ws
