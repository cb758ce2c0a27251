// The road of a chat message through the wired server: conversations made
// over HTTP, messages over real /ws/chat connections, runs on the scripted
// mock model (or a gated one), and what the store keeps afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "internal/agent/runtime/service.h"
#include "internal/bootstrap/app.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// Follows one message through the frames on the connection, the final summary frame, the stored
// messages and the stored run, and checks that they agree on the text, the run id and the status.
TEST_F(ChatServerTest, AMessageRunsTheLeaderAndItsAnswerIsStored) {
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"([{"content":"脚本回答"}])"));
  Start();
  core::Json session = CreateSession();
  EXPECT_EQ(session["title"], "新会话");
  const std::string id = session["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "请介绍一下自己"));
  auto frames = UntilDone(client);
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(Type(f));
  // Four is the shortest valid stream: started, one delta, completed, done. Stopping here keeps
  // the indexing from both ends below within bounds.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "run.started");
  EXPECT_EQ(types[1], "message.delta");
  EXPECT_EQ(types[types.size() - 2], "run.completed");
  // Everything between the first frame and the last two must be a delta. With six frames this
  // checks indexes 1 to 3; writing the bound as an addition avoids an unsigned subtraction.
  for (size_t i = 1; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], "message.delta") << i;

  const core::Json& run = frames.front()["payload"]["run"];
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["kind"], "conversation");
  EXPECT_EQ(run["context_id"], "leader:" + id);
  EXPECT_EQ(run["agent_id"], "leader");
  EXPECT_EQ(frames.front()["resource_type"], "agent_run");
  std::string streamed;
  // The deltas are joined before comparing, so the test does not depend on how many pieces the
  // answer is cut into.
  for (size_t i = 1; i + 2 < frames.size(); ++i) streamed += frames[i]["payload"]["text"].get<std::string>();
  EXPECT_EQ(streamed, "脚本回答");
  EXPECT_EQ(frames[types.size() - 2]["payload"]["run"]["status"], "completed");

  const core::Json& done = frames.back()["payload"];
  EXPECT_EQ(done["run_id"], run["id"]);
  EXPECT_EQ(done["text"], "脚本回答");
  EXPECT_EQ(done["turns"], 1);
  // Compared as a whole object, so an additional key would fail as well as a wrong count.
  EXPECT_EQ(done["usage"], core::Json::parse(R"({"prompt_tokens":10,"completion_tokens":20,"total_tokens":30})"));
  // Nothing chose a model for this conversation, so the default endpoint is resolved and the
  // requested one stays an empty string.
  EXPECT_EQ(done["model"]["source"], "system_default");
  EXPECT_EQ(done["model"]["resolved_endpoint"], "mock");
  EXPECT_EQ(done["model"]["requested_endpoint"], "");
  EXPECT_EQ(done["model"]["default_inherited"], true);
  EXPECT_EQ(done["model"]["fallback"], false);
  // A normal end leaves these keys out altogether instead of sending them as null or false, so
  // clients may test for their presence.
  EXPECT_FALSE(done.contains("error"));
  EXPECT_FALSE(done.contains("cancelled"));

  // Asks for 1000 per page and expects the answer to report 200, the upper limit; leaving out the
  // page number gives page 1.
  core::Json page = Get("/api/v1/chat/sessions/" + id + "/messages?page_size=1000");
  EXPECT_EQ(page["page_size"], 200);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["messages"].size(), 2u);
  const core::Json& user = page["messages"][0];
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["content"], "请介绍一下自己");
  // A message without attachments stores null, not an empty list, and the recipient is recorded
  // even when it is the leader.
  EXPECT_EQ(user["metadata"], core::Json::parse(R"({"attachments":null,"target_agent_id":"leader"})"));
  // The question carries no run id; the link to the run is kept on the answer, checked below
  // against the id from the first frame.
  EXPECT_FALSE(user.contains("run_id"));
  const core::Json& answer = page["messages"][1];
  EXPECT_EQ(answer["role"], "assistant");
  EXPECT_EQ(answer["content"], "脚本回答");
  EXPECT_EQ(answer["run_id"], run["id"]);
  EXPECT_EQ(answer["agent_id"], "leader");
  EXPECT_EQ(answer["endpoint"], "mock");
  EXPECT_EQ(answer["metadata"]["status"], "completed");
  EXPECT_EQ(answer["metadata"]["turns"], 1);
  EXPECT_EQ(answer["metadata"]["reasoning_effort"], "auto");
  EXPECT_TRUE(answer.contains("started_at"));

  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].agent_name, "leader");
  EXPECT_EQ(runs[0].endpoint, "mock");
}

// A conversation takes its title from the first message that is more than a greeting, cut to 20
// characters, and keeps it afterwards. A title given at creation is not replaced.
TEST_F(ChatServerTest, TheFirstMessageThatSaysSomethingTitlesTheConversation) {
  Start();
  const std::string untitled = CreateSession()["id"];
  const std::string titled = CreateSession(R"({"title":"我的标题"})")["id"];
  const std::string long_text = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉";  // 30 characters
  // Reads the title back through the public listing. The fallback text makes a conversation absent
  // from the list show up as a plain mismatch in the failure output.
  auto title_of = [&](const std::string& id) -> std::string {
    core::Json listed = Get("/api/v1/chat/sessions");
    for (const auto& s : listed["sessions"]) {
      if (s["id"] == id) return s["title"];
    }
    return "<missing>";
  };
  Client client;
  Open(client, untitled);
  // A greeting in capitals with spaces around it still counts as a greeting, so the default title
  // must survive it.
  client.Send(Message(untitled, "  HELLO  "));
  UntilDone(client);
  EXPECT_EQ(title_of(untitled), "新会话");
  client.Send(Message(untitled, long_text));
  UntilDone(client);
  // The 30 characters are cut to the first 20. Each takes three bytes in UTF-8, so the title is 60
  // bytes long; a limit counted in bytes would give a different result here.
  EXPECT_EQ(title_of(untitled), "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸");
  // This message would make a good title too, but the conversation already has one.
  client.Send(Message(untitled, "另一个请求"));
  UntilDone(client);
  EXPECT_EQ(title_of(untitled), "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸");

  Client other;
  Open(other, titled);
  other.Send(Message(titled, long_text));
  UntilDone(other);
  EXPECT_EQ(title_of(titled), "我的标题");
}

// Sends two messages while the model is held at a gate, then checks that the second run starts
// after the first one is done.
TEST_F(ChatServerTest, MessagesOfOneConversationRunOneAfterAnother) {
  auto gate = std::make_shared<Gate>();
  Start(nullptr, RuntimeOptions{.build_model = GatedBuilder(gate), .read_run = nullptr});
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "第一条"));
  client.Send(Message(id, "第二条"));
  // Once one run is in its model call and the gate is shut, the first run cannot finish before the
  // second message has its task.
  ASSERT_TRUE(gate->WaitInside(1));
  // Both messages have their tasks; the second must wait for the first run.
  ASSERT_TRUE(app_->RuntimeParts().WaitMessagesStarted(2, Clock::now() + kWait));
  gate->Open();
  auto frames = UntilDone(client, 2);
  // The highest number of model calls in progress at once; 2 would mean that the runs overlapped.
  EXPECT_EQ(gate->MaxInside(), 1);
  // Deltas and completion frames are left out, since the order of starts and ends is enough to
  // show that the runs do not interleave.
  std::vector<std::string> order;
  for (const auto& f : frames) {
    std::string type = Type(f);
    if (type == "run.started" || type == "message.done") order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"run.started", "message.done", "run.started", "message.done"}));
  // The first frame belongs to the first run and the last frame to the second, so equal ids would
  // mean one run had served both messages.
  EXPECT_NE(frames.front()["payload"]["run"]["id"], frames.back()["payload"]["run_id"]);
}

// Sends the same interrupting frame twice, once with nothing running and once during a run, and
// checks that the first is treated as an ordinary message and the second cancels the run before
// it.
TEST_F(ChatServerTest, AnInterruptingMessageCancelsOnlyARunThatIsGoing) {
  auto gate = std::make_shared<Gate>();
  Start(nullptr, RuntimeOptions{.build_model = GatedBuilder(gate), .read_run = nullptr});
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  auto interrupting = [&](const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", id}, {"text", text}, {"interrupt_current", true}};
    return core::Marshal(frame);
  };
  // Nothing runs: the message is sent as an ordinary one.
  client.Send(interrupting("第一条"));
  // The first run must be inside its model call before the second frame goes out; otherwise the
  // second might find nothing to cancel.
  ASSERT_TRUE(gate->WaitInside(1));
  // Its run is going: it is cancelled, and the new message runs after it.
  client.Send(interrupting("第二条"));
  bool cancelling = false;
  // The gate stays shut until the cancel has been announced. Opened sooner, it could let the first
  // run finish normally, and the test would depend on timing.
  while (auto frame = client.ReadJson()) {
    ASSERT_NE(Type(*frame), "message.done") << "the run ended before it was cancelled";
    ASSERT_NE(Type(*frame), "error") << core::Marshal(*frame);
    if (Type(*frame) == "run.cancelling") {
      cancelling = true;
      break;
    }
  }
  ASSERT_TRUE(cancelling) << client.last_error.message();
  gate->Open();
  // No done frame was read in the loop above, so both are still to come: first that of the
  // cancelled run, then that of its successor.
  auto frames = UntilDone(client, 2);
  std::vector<core::Json> done;
  for (const auto& f : frames) {
    if (Type(f) == "message.done") done.push_back(f);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["payload"]["cancelled"], true);
  EXPECT_FALSE(done[1]["payload"].contains("cancelled")) << core::Marshal(done[1]);
  // Waits for the message tasks, so the rows read next are in their final state and not still
  // being written.
  app_->RuntimeParts().WaitMessages();
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, "completed");  // newest first
  EXPECT_EQ(runs[1].status, "cancelled");
  auto messages = Get("/api/v1/chat/sessions/" + id + "/messages")["messages"];
  // The sure ones are two questions and the answer of the second run. The test leaves open whether
  // the cancelled run stores an answer of its own, hence the lower bound.
  ASSERT_GE(messages.size(), 3u) << core::Marshal(messages);
  EXPECT_EQ(messages[0]["content"], "第一条");
}

// The counterpart of the one-after-another rule: the order holds within a conversation, and
// different conversations do not wait for each other.
TEST_F(ChatServerTest, RunsOfTwoConversationsOverlap) {
  auto gate = std::make_shared<Gate>();
  Start(nullptr, RuntimeOptions{.build_model = GatedBuilder(gate), .read_run = nullptr});
  const std::string a = CreateSession()["id"];
  const std::string b = CreateSession()["id"];
  Client ca, cb;
  Open(ca, a);
  Open(cb, b);
  ca.Send(Message(a, "甲"));
  cb.Send(Message(b, "乙"));
  // Both runs are in their model call at the same time.
  EXPECT_TRUE(gate->WaitInside(2));
  gate->Open();
  EXPECT_EQ(Type(UntilDone(ca).back()), "message.done");
  EXPECT_EQ(Type(UntilDone(cb).back()), "message.done");
  EXPECT_EQ(gate->MaxInside(), 2);
}

// Drops the sender's connection in the middle of a run, checks that the run still completes, and
// then reads the missed events over a new connection.
TEST_F(ChatServerTest, ARunOutlivesItsConnectionAndItsEventsAreReplayed) {
  auto gate = std::make_shared<Gate>();
  Start(nullptr, RuntimeOptions{.build_model = GatedBuilder(gate), .read_run = nullptr});
  const std::string id = CreateSession()["id"];
  // A second follower of the conversation sees the stored events.
  Client watcher;
  // Connected before the message is sent, so it can tell when the run ends after the sender has
  // gone.
  Open(watcher, id);
  std::string started_id;
  {
    Client client;
    Open(client, id);
    client.Send(Message(id, "离开前的问题"));
    auto started = client.ReadJson();
    ASSERT_TRUE(started);
    ASSERT_EQ(Type(*started), "run.started");
    // The id of the last event the sender saw is the point from which the later sync resumes.
    started_id = (*started)["id"];
    // Makes sure the run is waiting in its model call when the connection closes, so the rest of
    // its events come after the disconnect.
    ASSERT_TRUE(gate->WaitInside(1));
    client.Close();
  }
  gate->Open();
  auto seen = UntilDone(watcher);
  ASSERT_EQ(Type(seen.back()), "message.done");
  app_->RuntimeParts().WaitMessages();
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");

  Client again;
  Open(again, id);
  // Asks for the events after the given one, as a client does when it reconnects.
  again.Send(R"({"type":"sync","last_event_id":")" + started_id + R"("})");
  std::vector<std::string> replayed;
  // Collects frames up to the closing one, which is not counted itself: its count must equal the
  // number of events received before it.
  while (true) {
    auto frame = again.ReadJson();
    ASSERT_TRUE(frame) << again.last_error.message();
    if (Type(*frame) == "sync.done") {
      EXPECT_EQ((*frame)["count"], static_cast<int64_t>(replayed.size()));
      break;
    }
    replayed.push_back(Type(*frame));
  }
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed[replayed.size() - 2], "run.completed");
  EXPECT_EQ(replayed.back(), "message.done");
}

// Sends a series of bad frames over one connection and expects an error reply to each, no run, and
// a connection that can still carry a message. A separate connection covers the one input that
// does close it.
TEST_F(ChatServerTest, RefusedFramesAreAnsweredAndTheConnectionStaysOpen) {
  Start();
  const std::string id = CreateSession()["id"];
  // Another user's conversation.
  store::ChatSession foreign;
  // Written straight to the store, because the API would create the conversation for the signed-in
  // user.
  foreign.id = "cs-foreign";
  foreign.user_id = "someone-else";
  foreign.title = "别人的";
  foreign.created_at = core::Time::Now();
  foreign.updated_at = foreign.created_at;
  ASSERT_TRUE(store::Conversations(app_->Store()).CreateChatSession(foreign));
  // Making the other user's project took the active role: give it back.
  auto own = store::Projects(app_->Store()).GetProject(Get("/api/v1/chat/sessions")["sessions"][0]["project_id"]);
  // The user has just one conversation, so the first in the list leads to the project that must be
  // active again.
  ASSERT_TRUE(own);
  ASSERT_TRUE(store::Projects(app_->Store()).ActivateProject(own->owner_id, own->id));

  Client client;
  Open(client, id);
  // Each case gives the frame and the exact code and text of its answer. A conversation of another
  // user and one that does not exist get the same reply, so a client cannot tell them apart.
  // Effort values are matched by case: "High" is refused.
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    const char* code;
    std::string message;
  } cases[] = {
      {"effort in capitals",
       R"({"type":"chat.message","session_id":")" + id + R"(","text":"x","reasoning_effort":"High"})", false,
       "WS_BAD_MESSAGE", "reasoning_effort 或 reasoning_visibility 非法"},
      {"visibility unknown",
       R"({"type":"chat.message","session_id":")" + id + R"(","text":"x","reasoning_visibility":"max"})", false,
       "WS_BAD_MESSAGE", "reasoning_effort 或 reasoning_visibility 非法"},
      {"neither text nor attachments", R"({"type":"chat.message","session_id":")" + id + R"("})", false,
       "WS_BAD_MESSAGE", "session_id 及 text/attachments 不能为空"},
      {"no session", R"({"type":"chat.message","text":"x"})", false, "WS_BAD_MESSAGE",
       "session_id 及 text/attachments 不能为空"},
      {"unknown type", R"({"type":"x"})", false, "WS_UNKNOWN_TYPE", "未知消息类型: x"},
      {"not JSON", "{", false, "WS_BAD_MESSAGE", "消息不是合法 JSON"},
      {"not UTF-8", "{\"type\":\"chat.message\",\"text\":\"\xff\xfe\"}", true, "WS_BAD_MESSAGE", "消息不是合法 JSON"},
      {"cancel without session", R"({"type":"chat.cancel"})", false, "WS_BAD_MESSAGE", "session_id 不能为空"},
      {"reply without approval", R"({"type":"interaction.reply","interaction_id":"i-1"})", false, "WS_BAD_MESSAGE",
       "interaction_id 与 approved 不能为空"},
      {"reply to an unknown interaction", R"({"type":"interaction.reply","interaction_id":"i-1","approved":false})",
       false, "INTERACTION_REPLY_FAILED", "交互不存在"},
      {"another user's conversation", Message("cs-foreign", "你好"), false, "CHAT_MESSAGE_FAILED", "会话不存在"},
      {"unknown conversation", Message("cs-none", "你好"), false, "CHAT_MESSAGE_FAILED", "会话不存在"},
      {"agent outside the team",
       R"({"type":"chat.message","session_id":")" + id + R"(","text":"x","send_scope":{"target_agent_id":"query-9"}})",
       false, "CHAT_MESSAGE_FAILED", "Agent \"query-9\" 不在当前项目的可选目录中，请重新选择"},
  };
  // The cases share the connection, so every reply also shows that the refusal before it left the
  // connection open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes that are not UTF-8 have to travel in a binary frame to reach the message parser; in a
    // text frame they end the connection, as the last part of this test shows.
    if (c.binary) {
      client.SendBinary(c.frame);
    } else {
      client.Send(c.frame);
    }
    core::Json reply = ReadError(client);
    EXPECT_EQ(reply["code"], c.code);
    EXPECT_EQ(reply["message"], c.message);
  }
  // Some of the refusals come from message tasks, so those tasks must have ended before the
  // absence of runs means anything.
  app_->RuntimeParts().WaitMessages();
  EXPECT_TRUE(Runs(id).empty());
  EXPECT_TRUE(Runs("cs-foreign").empty());
  // Still open: a message now runs.
  client.Send(Message(id, "还在吗"));
  EXPECT_EQ(Type(UntilDone(client).back()), "message.done");

  // A text frame that is not UTF-8 never reaches the gateway: the
  // WebSocket layer closes the connection with 1007 (invalid payload).
  Client raw;
  // Uses a connection of its own because the server is expected to close it.
  Open(raw, id);
  raw.Send("{\"type\":\"sync\",\"text\":\"\xff\"}");
  // No error frame comes back here: the read ends with the close, and the reason is found in the
  // close code.
  EXPECT_FALSE(raw.ReadJson());
  EXPECT_EQ(raw.last_error, websocket::error::closed) << raw.last_error.message();
  EXPECT_EQ(raw.ws.reason().code, websocket::close_code::bad_payload);
}

// Makes an endpoint that needs a key the default, sends a message without having one, and checks
// that the sender gets the error while neither a run nor an event comes of it.
TEST_F(ChatServerTest, AnOpenAIEndpointWithoutKeyFailsTheMessageBeforeAnythingIsStored) {
  (void)core::env::Unset("TALVERON_LLM_API_KEY_REMOTE");  // no key in this process
  (void)core::env::Unset("TALVERON_LLM_API_KEY_GPT");
  Start([](config::Config& cfg) {
    config::LLMProviderConfig gpt;
    gpt.Service = "remote";
    gpt.Component = "openai";
    gpt.BaseURL = "http://127.0.0.1:9/v1";
    gpt.Model = "gpt-test";
    gpt.Capabilities = {"text"};
    cfg.LLM.Providers.emplace("gpt", std::move(gpt));
    // The message names no endpoint, so it is the default that sends it to this one.
    cfg.LLM.Default = "gpt";
  });
  const std::string id = CreateSession()["id"];
  // Subscribed before the message is sent, so that an event published on its way to the refusal
  // would be caught.
  auto events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  Client client;
  Open(client, id);
  client.Send(Message(id, "你好呀"));
  core::Json reply = ReadError(client);
  EXPECT_EQ(reply["code"], "CHAT_MESSAGE_FAILED");
  EXPECT_EQ(reply["message"], "模型端点 \"gpt\" 未配置 API Token");
  app_->RuntimeParts().WaitMessages();
  EXPECT_TRUE(Runs(id).empty());
  // Everything published before the marker has reached the subscriber.
  app_->EventBus().Publish(event::kTopicAgentEvents,
                           event::NewEnvelope("", event::kChannelDialogue, "test.marker", event::kImportanceNormal,
                                              nullptr, core::SystemClock()));
  std::vector<std::string> types;
  // The time limit keeps a lost marker from blocking the test forever.
  auto [wait_ctx, cancel_wait] = core::Context::WithTimeout(core::Context::Background(), kWait);
  while (auto event = events.Receive(wait_ctx)) {
    const auto* envelope = event->As<event::Envelope>();
    ASSERT_NE(envelope, nullptr);
    // The marker ends the collection and is not added, so the list must be empty when the refused
    // message has published nothing.
    if (envelope->type == "test.marker") break;
    types.push_back(envelope->type);
  }
  cancel_wait();
  EXPECT_TRUE(types.empty()) << core::FormatList(types);
}

// A model error after the run has started must reach three places with the same text: the done
// frame, the direct error reply and the stored run.
TEST_F(ChatServerTest, AFailingModelEndsTheRunFailedWithAnEmptyAnswer) {
  // The server starts in spite of this broken script; the parse error comes up when a run uses the
  // model.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, "not a script"));
  Start();
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "会失败的问题"));
  // The run's error also reaches the sender, straight from the message's
  // task: it may come before the stored events.
  std::vector<core::Json> frames;
  std::optional<core::Json> reply;
  // Reads until both the done frame and the error reply have arrived, in either order. The test
  // for an empty list comes first because the last frame may not be looked at before there is one.
  while (frames.empty() || Type(frames.back()) != "message.done" || !reply) {
    auto frame = client.ReadJson();
    ASSERT_TRUE(frame) << client.last_error.message();
    if (Type(*frame) == "error") {
      reply = *frame;
    } else {
      frames.push_back(*frame);
    }
  }
  // The shortest failed stream is started, failed, done: a failing model need not have sent a
  // delta.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(Type(frames.front()), "run.started");
  const core::Json& failed = frames[frames.size() - 2];
  EXPECT_EQ(Type(failed), "run.failed");
  EXPECT_EQ(failed["payload"]["run"]["status"], "failed");
  const core::Json& done = frames.back()["payload"];
  // The done frame still carries its text key, empty, so clients can read it the same way as after
  // a success.
  EXPECT_EQ(done["text"], "");
  ASSERT_TRUE(done.contains("error"));
  EXPECT_NE(done["error"].get<std::string>().find("TALVERON_MOCK_SCRIPT 不是合法 JSON"), std::string::npos)
      << done["error"];
  // The model gave no reply, so there are no token counts, and the key is left out instead of
  // being sent with zeros.
  EXPECT_FALSE(done.contains("usage"));
  EXPECT_EQ((*reply)["code"], "CHAT_MESSAGE_FAILED");
  EXPECT_EQ((*reply)["message"], done["error"]);
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].error, done["error"]);
}

// Replaces the reader of run records with one that fails, and checks that the run already stored
// is closed as failed instead of staying open.
TEST_F(ChatServerTest, ARunThatCannotBeReadBackIsFinishedFailed) {
  RuntimeOptions runtime;
  // Only the runtime's own read is replaced; the checks below still see the real record in the
  // store.
  runtime.read_run = [](const std::string&) -> core::Result<store::RunSession> {
    return core::Fail("读取运行记录失败（测试）");
  };
  Start(nullptr, std::move(runtime));
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "问题"));
  core::Json reply = ReadError(client);
  EXPECT_EQ(reply["code"], "CHAT_MESSAGE_FAILED");
  EXPECT_EQ(reply["message"], "读取运行记录失败（测试）");
  app_->RuntimeParts().WaitMessages();
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].error, "读取运行记录失败（测试）");
  // An end time and the failed status together show that the record was finished, not merely
  // marked with an error.
  EXPECT_TRUE(runs[0].ended_at.has_value());
  // The runtime must also drop the run from its active ones, or the conversation would look busy
  // for good.
  EXPECT_EQ(app_->Runtime().Sessions().ActiveCount(), 0u);
  // The conversation takes the next message.
  ASSERT_EQ(Get("/api/v1/chat/sessions/" + id + "/messages")["total"], 1);
}

// Runs a delegation from end to end: the leader asks the query agent through a tool, its work
// shows as sub-agent frames, and the leader's closing text becomes the answer.
TEST_F(ChatServerTest, TheLeaderDelegatesToTheQueryAgentOfTheDefaultTeam) {
  // The leader calls ask_query, the query agent answers the task, the
  // leader answers with the result.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"({"scripts":[
    {"match":"请帮我委派","replies":[{"content":"","tool_calls":[{"id":"call-1","name":"ask_query","arguments":"{\"task\":\"查一下\"}"}]}]},
    {"match":"查一下","replies":[{"content":"查询代理的结果"}]},
    {"match":"查询代理的结果","replies":[{"content":"领导汇总的回答"}]}]})"));
  Start(DefaultTeam);
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "请帮我委派"));
  auto frames = UntilDone(client);
  std::vector<std::string> sub_types;
  for (const auto& f : frames) {
    // The leader's own frames are mixed in with these and are skipped, so the order below is that
    // of the delegated work alone.
    if (!Type(f).starts_with("subagent.")) continue;
    sub_types.push_back(Type(f));
    // Sub-agent frames name the agent that did the work, not the leader that asked for it.
    EXPECT_EQ(f["agent"], core::Json::parse(R"({"id":"query-1","role":"service","name":"query"})"));
  }
  ASSERT_FALSE(sub_types.empty());
  EXPECT_EQ(sub_types.front(), "subagent.delta");
  EXPECT_EQ(sub_types.back(), "subagent.result");
  EXPECT_EQ(frames.back()["payload"]["text"], "领导汇总的回答");

  auto messages = Get("/api/v1/chat/sessions/" + id + "/messages")["messages"];
  // The query agent's reply does not become a message of the conversation. There are the question
  // and the leader's answer, and the delegation is recorded in the answer's metadata.
  ASSERT_EQ(messages.size(), 2u);
  const core::Json& answer = messages[1];
  EXPECT_EQ(answer["content"], "领导汇总的回答");
  ASSERT_EQ(answer["metadata"]["delegations"].size(), 1u) << core::Marshal(answer["metadata"]);
  EXPECT_EQ(answer["metadata"]["delegations"][0]["agent_id"], "query-1");
  EXPECT_EQ(answer["metadata"]["delegations"][0]["status"], "done");
}

// Checks how earlier answers are shown to the model. Another agent's answer arrives under a
// heading that names its author, while an agent's own answer comes back without one.
TEST_F(ChatServerTest, AMemberSeesTheLeadersAnswerAsAPublicReplyAndTheLeaderItsOwnAsAssistant) {
  // A leader answer given to the leader as another agent's reply would
  // match the public reply route before the first question's.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"({"scripts":[
    {"match":"[Agent leader 的公开回复]\n","replies":[{"content":"看到了领导的回复"}]},
    {"match":"第一问","replies":[{"content":"领导答一"}]}]})"));
  Start(DefaultTeam);
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "第一问"));
  EXPECT_EQ(UntilDone(client).back()["payload"]["text"], "领导答一");

  // Addresses a team member directly, so the leader takes no part in this run.
  core::Json to_developer = {{"type", "chat.message"},
                             {"session_id", id},
                             {"text", "交给开发"},
                             {"send_scope", {{"target_agent_id", "developer-1"}}}};
  client.Send(core::Marshal(to_developer));
  auto frames = UntilDone(client);
  const core::Json& run = frames.front()["payload"]["run"];
  EXPECT_EQ(run["agent_id"], "developer-1");
  // The agent changes but the context does not: the member works in the conversation's context,
  // which is how it can see the leader's answer.
  EXPECT_EQ(run["context_id"], "leader:" + id);
  EXPECT_EQ(frames.back()["payload"]["text"], "看到了领导的回复");

  // This text matches neither route, so the reply must come from the history. The first question
  // gives the expected answer; a heading over the leader's own earlier answer would have picked
  // the other route.
  client.Send(Message(id, "还有呢"));
  frames = UntilDone(client);
  EXPECT_EQ(frames.front()["payload"]["run"]["agent_id"], "leader");
  EXPECT_EQ(frames.back()["payload"]["text"], "领导答一");
}

// Bad recipients and bad attachments must be refused before the message or a run is stored. The
// end shows that a refused recipient is accepted once the store knows it.
TEST_F(ChatServerTest, RecipientsAndAttachmentsAreCheckedBeforeAnythingIsStored) {
  Start(DefaultTeam);
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  // Lays the extra keys over a frame that is valid by itself, so a refusal can come only from what
  // the case adds.
  auto frame = [&](const std::string& extra) {
    core::Json f = {{"type", "chat.message"}, {"session_id", id}, {"text", "x"}};
    f.update(core::Json::parse(extra));
    return core::Marshal(f);
  };
  // The five images hold four different ids, one of them twice, and are still refused: the limit
  // of 4 counts entries, not distinct images. It is also reported ahead of the images being
  // unknown.
  struct Case {
    const char* name;
    std::string extra;
    std::string message;
  } cases[] = {
      {"unknown agent", R"({"send_scope":{"target_agent_id":"nobody"}})",
       "Agent \"nobody\" 不在当前项目的可选目录中，请重新选择"},
      {"robot without pilot", R"({"send_scope":{"target_agent_id":"robot:r1"}})",
       "Agent \"robot:r1\" 不在当前项目的可选目录中，请重新选择"},
      {"five images", R"({"attachments":["art-a","art-b","art-c","art-d","art-a"]})", "每条消息最多发送 4 张图片"},
      {"unknown image", R"({"attachments":["art-x"]})", "图片 \"art-x\" 不存在或不属于当前用户"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(frame(c.extra));
    core::Json reply = ReadError(client);
    EXPECT_EQ(reply["code"], "CHAT_MESSAGE_FAILED");
    EXPECT_EQ(reply["message"], c.message);
  }
  app_->RuntimeParts().WaitMessages();
  EXPECT_TRUE(Runs(id).empty());
  // The refused messages are not kept either, so the conversation is as empty as when it was made.
  EXPECT_EQ(Get("/api/v1/chat/sessions/" + id + "/messages")["total"], 0);

  // Once the robot has a pilot, its agent is a recipient.
  store::RobotPilot pilot;
  pilot.pilot_instance_id = "pilot-1";
  pilot.robot_id = "r1";
  pilot.status = "online";
  pilot.robot_status = "IDLE";
  pilot.ability_framework_status = "Ready";
  pilot.last_seen_at = core::Time::Now();
  // Saved while the server is running, so the list of recipients must take in later changes and
  // not just the state at start-up.
  ASSERT_TRUE(store::RobotPilots(app_->Store()).SaveRobotPilot(pilot));
  // The same frame was refused above; the saved pilot is the only difference.
  client.Send(frame(R"({"send_scope":{"target_agent_id":"robot:r1"}})"));
  auto frames = UntilDone(client);
  EXPECT_EQ(frames.front()["payload"]["run"]["agent_id"], "robot:r1");
  auto runs = Runs(id);
  // One run in total confirms again that the earlier refusals left none behind.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].agent_id, "robot:r1");
  // The id names the particular robot, while the name is the role that such agents share.
  EXPECT_EQ(runs[0].agent_name, "robot");
}

// Covers three start-ups: a worker with an unknown model is refused, a service member with the
// same model is accepted, and a configuration without teams leaves the leader alone.
TEST_F(ChatServerTest, TheTeamIsAssembledAtStartUp) {
  // A copy of the roles whose developer names an endpoint the registry
  // does not have.
  auto roles = [&](const std::string& mode) {
    // Each mode gets a folder of its own, so the second copy does not meet the edited files of the
    // first.
    fs::path dir = dir_ / ("agents-" + mode);
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, dir, fs::copy_options::recursive);
    std::ifstream in(dir / "developer" / "role.yaml");
    std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Twelve is the length of "mode: worker". The new text sets the mode and adds a model line
    // below it. The template has to contain the old text, because replace throws when the search
    // finds nothing.
    yaml.replace(yaml.find("mode: worker"), 12, "mode: " + mode + "\nmodel: nope");
    EXPECT_TRUE(core::WriteFileAtomic(dir / "developer" / "role.yaml", yaml));
    return dir;
  };
  ASSERT_TRUE(Wire());  // makes the folder
  const fs::path worker = roles("worker");
  auto refused = Wire([&](config::Config& cfg) {
    cfg.Agents.ProfilesDir = worker.string();
    cfg.Agents.TeamsDir = (worker / "teams").string();
  });
  ASSERT_FALSE(refused);
  // Matches the message up to the colon, so the reason that follows can change without breaking
  // the test.
  EXPECT_NE(refused.error().Message().find("成员 \"developer-1\" 的 model \"nope\" 不在 LLM 注册表: "),
            std::string::npos)
      << refused.error().Message();

  const fs::path service = roles("service");
  // The role differs from the refused one in its mode alone, which shows that the unknown model
  // stops a worker but not a service member.
  auto started = Wire([&](config::Config& cfg) {
    cfg.Agents.ProfilesDir = service.string();
    cfg.Agents.TeamsDir = (service / "teams").string();
  });
  ASSERT_TRUE(started) << started.error().Message();
  auto& runtime = (*started)->RuntimeParts().Service();
  EXPECT_EQ(runtime.TeamRoster().Get("developer-1")->mode, "service");
  EXPECT_EQ(runtime.TeamRoster().Get("developer-1")->activity, "待命");
  // Releases this server before the next one is started on the same test folder.
  started->reset();

  // Without any team file the leader runs alone, without delegation tools.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"([{"content":"独自回答"}])"));
  Start();
  // Without a team there is no sub-agent service at all, not an empty one, so callers have to
  // check for null.
  EXPECT_EQ(app_->RuntimeParts().Service().SubAgents(), nullptr);
  EXPECT_TRUE(app_->RuntimeParts().Service().Roster().empty());
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "你好"));
  auto frames = UntilDone(client);
  EXPECT_EQ(frames.back()["payload"]["text"], "独自回答");
  // The log confirms it from the other side: no delegation tools were reported as set up.
  EXPECT_EQ(capture_->Records("SubAgent 委派工具已装配").size(), 0u);
}

// Goes through the refusals of the conversation routes with their status, code and text, then
// checks that a valid request still works and that the refusals created nothing.
TEST_F(ChatServerTest, ConversationRoutesAnswerTheirRefusals) {
  Start();
  // A user without conversations gets an empty array, not null.
  EXPECT_EQ(Get("/api/v1/chat/sessions")["sessions"], core::Json::array());
  auto admin = store::Users(app_->Store()).GetByUsername("admin");
  ASSERT_TRUE(admin);
  store::Projects projects(app_->Store());
  auto home = projects.EnsureDefaultProject(admin->id);
  ASSERT_TRUE(home);
  // The default project is made active on purpose, so that the projects created next are there but
  // not active.
  ASSERT_TRUE(projects.ActivateProject(admin->id, home->id));
  auto inactive = projects.CreateProject(admin->id, "Inactive");
  auto archived = projects.CreateProject(admin->id, "Archived");
  ASSERT_TRUE(inactive && archived);
  ASSERT_FALSE(inactive->is_active);
  // Archiving takes the revision the caller last saw, here the one returned when the project was
  // created.
  ASSERT_TRUE(projects.ArchiveProject(admin->id, archived->id, archived->revision));
  ASSERT_TRUE(store::Users(app_->Store()).CreateUser({"u-other", "other", "x", core::Time::Now()}));
  auto foreign = projects.CreateProject("u-other", "Foreign");
  ASSERT_TRUE(foreign);
  const std::string create = "/api/v1/chat/sessions";
  // A project of another user is answered just like an unknown one, with 404. The user's own
  // projects get a more exact reply: 410 when archived, 409 when not active. An empty body is
  // refused as invalid JSON and is not read as a request without options.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"empty body", "POST", "/api/v1/chat/sessions", "", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
      {"not JSON", "POST", "/api/v1/chat/sessions", "{", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
      {"unknown key", "POST", "/api/v1/chat/sessions", R"({"name":"x"})", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
      {"unknown project", "POST", create, R"({"project_id":"proj-none"})", 404, "PROJECT_NOT_FOUND", "Project 不存在"},
      {"another user's project", "POST", create, R"({"project_id":")" + foreign->id + "\"}", 404, "PROJECT_NOT_FOUND",
       "Project 不存在"},
      {"archived project", "POST", create, R"({"project_id":")" + archived->id + "\"}", 410, "PROJECT_ARCHIVED",
       "Project 已归档"},
      {"inactive project", "POST", create, R"({"project_id":")" + inactive->id + "\"}", 409, "PROJECT_INACTIVE",
       "请先激活 Project"},
      {"unknown conversation", "GET", "/api/v1/chat/sessions/cs-none/messages", "", 404, "CHAT_SESSION_NOT_FOUND",
       "会话不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Http(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto parsed = core::Parse(res.body);
    // Stops at a body that is not JSON, since the lines below take the parsed value for granted.
    ASSERT_TRUE(parsed) << res.body;
    EXPECT_EQ((*parsed)["error"]["code"], c.code);
    EXPECT_EQ((*parsed)["error"]["message"], c.message);
  }
  // These are the client's mistakes, so none of them may be logged as a failure to create a
  // conversation.
  EXPECT_TRUE(capture_->Records("创建会话失败").empty());
  // A given title is stored as sent, with the spaces around it kept.
  core::Json created = CreateSession(R"({"title":"  留白  "})");
  EXPECT_EQ(created["title"], "  留白  ");
  EXPECT_EQ(created["revision"], 1);
  EXPECT_TRUE(created["archived_at"].is_null());
  EXPECT_TRUE(created["id"].get<std::string>().starts_with("cs-"));
  auto listed = Get("/api/v1/chat/sessions")["sessions"];
  // Exactly one conversation, so none of the refused requests left one behind.
  ASSERT_EQ(listed.size(), 1u);
  // The listing and the reply to the creation must describe a conversation in the same form, key
  // by key.
  EXPECT_EQ(listed[0], created);
  auto empty = Get("/api/v1/chat/sessions/" + created["id"].get<std::string>() + "/messages");
  EXPECT_EQ(empty["messages"], core::Json::array());
  EXPECT_EQ(empty["total"], 0);
  // The page size used when the request names none; larger requests are cut at 200, as the first
  // test shows.
  EXPECT_EQ(empty["page_size"], 50);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
