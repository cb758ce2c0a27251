// The two provider clients against the fake provider.
#include <gtest/gtest.h>

#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/model_error.h"
#include "internal/agent/model/model_testing.h"
#include "internal/agent/model/new_chat_model.h"
#include "pkg/core/json.h"

namespace talveron::agent::model {
namespace {

using core::Json;
using fakellm::FakeProvider;
using fakellm::FakeReply;
using kernel::Message;

// Runs the two clients over real HTTP against a fake provider held in fake_. A test queues its
// replies first, then builds a client with Model, which needs the running provider's address, and
// reads the answer through Stream or Generate. What the client sent is read back afterwards from
// the provider's recorded requests.
class DriverTest : public ::testing::Test {
 protected:
  // Called by gtest before each test, and again by hand inside the table tests, where each case
  // gets a provider of its own.
  void SetUp() override {
    auto fake = FakeProvider::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
  }

  std::shared_ptr<kernel::ChatModel> Model(std::string component, Json options = Json::object()) {
    std::string base = fake_->BaseURL();
    // The OpenAI-compatible client adds only "/chat/completions" to its base URL, so "/v1" must be
    // part of it. The Claude client is given the bare address and still asks for "/v1/messages".
    if (component == "openai") base += "/v1";
    // The endpoint name "e" is what the expected error texts below quote.
    auto model = NewChatModel(core::Context::Background(), std::string(modeltest::kTestKey),
                              modeltest::Endpoint("e", component, base, std::move(options)));
    // EXPECT rather than ASSERT, as the ASSERT macros return without a value and don't compile in
    // a function that returns one.
    EXPECT_TRUE(model) << model.error().Message();
    return model ? *model : nullptr;
  }

  // Every fragment of a streamed answer, then the error that ended it (if any).
  static std::pair<std::vector<Message>, std::optional<core::Error>> ReadStream(kernel::StreamReader<Message>& stream) {
    // Gathered outside the loop so that fragments received before a fault are handed back together
    // with the error.
    std::vector<Message> fragments;
    while (true) {
      auto item = stream.Recv();
      // Recv has three outcomes: a failed result is the error that broke the stream, an empty
      // optional is its regular end, and otherwise there is a fragment. The result must be tested
      // before the optional inside it.
      if (!item) return {fragments, item.error()};
      if (!*item) return {fragments, std::nullopt};
      fragments.push_back(std::move(**item));
    }
  }

  // Has a message of each role, and a tool result directly before a user turn. That pair shows how
  // the clients differ: OpenAI keeps five messages, while Claude takes the system text out and
  // merges the last two, which leaves three turns.
  static std::vector<Message> Conversation() {
    return {kernel::SystemMessage("be brief"), kernel::UserMessage("hi"),
            kernel::AssistantMessage("", {kernel::FunctionToolCall("call_0", "look", R"({"at":"door"})")}),
            kernel::ToolMessage("open", "call_0", "look"), kernel::UserMessage("and now?")};
  }

  // Setting this to nullptr shuts the provider down. The table tests do so between cases, and the
  // refused-connection test uses it to get an address where nothing listens.
  std::unique_ptr<FakeProvider> fake_;
};

// The fragments of a text, reasoning and tool-call answer, as both
// providers stream them, must give the same joined message.
void ExpectTextReasoningAndToolCall(const std::vector<Message>& fragments) {
  // Collected over all fragments, since text, reasoning and tool calls may arrive in different
  // ones and the order or number of fragments is not fixed here.
  bool text = false, reasoning = false, tool = false;
  for (const auto& f : fragments) {
    EXPECT_EQ(f.role, "assistant");
    text = text || !f.content.empty();
    reasoning = reasoning || !f.reasoning_content.empty();
    tool = tool || !f.tool_calls.empty();
  }
  EXPECT_TRUE(text && reasoning && tool);
  // Joining must put the split pieces back in order: "Hel" and "lo" give "Hello", and the argument
  // pieces {"te and xt":"hi"} give {"text":"hi"}.
  auto joined = kernel::ConcatMessages(fragments);
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->content, "Hello");
  EXPECT_EQ(joined->reasoning_content, "let me think");
  // An ASSERT, as the lines below index the first call. One call is also the proof that the
  // argument pieces were joined to the call they belong to and did not become calls of their own.
  ASSERT_EQ(joined->tool_calls.size(), 1u);
  EXPECT_EQ(joined->tool_calls[0].id, "call_1");
  EXPECT_EQ(joined->tool_calls[0].type, "function");
  EXPECT_EQ(joined->tool_calls[0].function.name, "echo");
  EXPECT_EQ(joined->tool_calls[0].function.arguments, R"({"text":"hi"})");
  ASSERT_TRUE(joined->response_meta);
  EXPECT_EQ(joined->response_meta->finish_reason, "tool_calls");
  // The last fragment carries the whole usage.
  ASSERT_TRUE(fragments.back().response_meta && fragments.back().response_meta->usage);
  // 11 input and 7 output tokens make 18. For Claude the 11 comes from message_start and the 7
  // from message_delta, which replaces the 1 reported at the start; adding both would give 8
  // output tokens.
  EXPECT_EQ(*fragments.back().response_meta->usage, (kernel::TokenUsage{11, 7, 18}));
}

TEST_F(DriverTest, OpenAIStreamsTextReasoningAndToolCalls) {
  FakeReply reply;
  // Only the first tool-call chunk has the id, type and name; the later ones share nothing with it
  // but index 0, so the pieces must be matched by that index.
  reply.chunks = {
      modeltest::OpenAIChunk({{"role", "assistant"}, {"content", ""}, {"reasoning_content", "let me "}}),
      modeltest::OpenAIChunk({{"reasoning_content", "think"}}),
      modeltest::OpenAIChunk({{"content", "Hel"}}),
      modeltest::OpenAIChunk({{"content", "lo"}}),
      modeltest::OpenAIChunk({{"tool_calls",
                               {{{"index", 0},
                                 {"id", "call_1"},
                                 {"type", "function"},
                                 {"function", {{"name", "echo"}, {"arguments", ""}}}}}}}),
      modeltest::OpenAIChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", R"({"te)"}}}}}}}),
      // Split inside one event as well: the parser keeps the partial line.
      modeltest::OpenAIChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", R"(xt":"hi"})"}}}}}}})
          .substr(0, 20),
      modeltest::OpenAIChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", R"(xt":"hi"})"}}}}}}})
          .substr(20),
      modeltest::OpenAIChunk(Json::object(), "tool_calls"),
      modeltest::OpenAIUsage(11, 7),
      modeltest::OpenAIDone(),
  };
  fake_->Enqueue(reply);
  auto model = Model("openai");
  kernel::CallOptions options;
  // The parameters are given as JSON text but must arrive in the request as a nested object, which
  // the check on properties.text.type below relies on.
  options.tools = {{"echo", "repeats text", R"({"type":"object","properties":{"text":{"type":"string"}}})"}};
  auto stream = model->Stream(core::Context::Background(), Conversation(), options);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [fragments, err] = ReadStream(*stream);
  ASSERT_FALSE(err) << err->Message();
  ExpectTextReasoningAndToolCall(fragments);

  auto requests = fake_->Requests();
  // Exactly one request: the client neither repeats the call nor sends another one first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + std::string(modeltest::kTestKey));
  Json body = modeltest::Body(requests[0]);
  EXPECT_EQ(body["model"], "test-model");
  // No limit was configured or passed in the options, so the client's own default goes out.
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(body["stream"], true);
  // Unset optional settings are left out of the body altogether, not sent as null.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_EQ(modeltest::Roles(requests[0]), (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
  // Here the arguments of an earlier call stay a JSON string; the Claude request carries the same
  // arguments as an object.
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["arguments"], R"({"at":"door"})");
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "call_0");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "echo");
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["text"]["type"], "string");
  // Sent because tools are offered while the options name no choice.
  EXPECT_EQ(body["tool_choice"], "auto");
}

// Settings of the endpoint's options must override the defaults and show up in the body, which the
// test above checks without them.
TEST_F(DriverTest, OpenAIOptionsReachTheRequest) {
  fake_->Enqueue(modeltest::OpenAIAnswer("ok"));
  auto model = Model("openai", {{"max_tokens", 100}, {"temperature", 0.5}, {"reasoning_effort", "high"}});
  auto reply = model->Generate(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "ok");
  EXPECT_EQ(reply->response_meta->usage, (kernel::TokenUsage{10, 5, 15}));
  Json body = modeltest::Body(fake_->Requests().at(0));
  EXPECT_EQ(body["max_tokens"], 100);
  // 0.5 has an exact binary value, so it compares equal even after passing through a float; a
  // value such as 0.7 might not.
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["reasoning_effort"], "high");
}

TEST_F(DriverTest, ClaudeStreamsTextThinkingAndToolUse) {
  using modeltest::ClaudeEvent;
  FakeReply reply;
  // Three content blocks, told apart by index: 0 is thinking, 1 is text, 2 is the tool use. The
  // signature and the ping must leave no trace in the joined message. The empty input object of
  // the tool_use start must not end up in front of the arguments, which arrive later as
  // partial_json.
  reply.chunks = {
      ClaudeEvent({{"type", "message_start"},
                   {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 11}, {"output_tokens", 1}}}}}}),
      ClaudeEvent(
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
      ClaudeEvent({{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "thinking_delta"}, {"thinking", "let me think"}}}}),
      ClaudeEvent({{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}),
      ClaudeEvent({{"type", "content_block_stop"}, {"index", 0}}),
      ClaudeEvent({{"type", "ping"}}),
      ClaudeEvent({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      ClaudeEvent(
          {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}),
      ClaudeEvent({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}),
      ClaudeEvent({{"type", "content_block_stop"}, {"index", 1}}),
      ClaudeEvent(
          {{"type", "content_block_start"},
           {"index", 2},
           {"content_block", {{"type", "tool_use"}, {"id", "call_1"}, {"name", "echo"}, {"input", Json::object()}}}}),
      ClaudeEvent({{"type", "content_block_delta"},
                   {"index", 2},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"te)"}}}}),
      ClaudeEvent({{"type", "content_block_delta"},
                   {"index", 2},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", R"(xt":"hi"})"}}}}),
      ClaudeEvent({{"type", "content_block_stop"}, {"index", 2}}),
      ClaudeEvent(
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 7}}}}),
      ClaudeEvent({{"type", "message_stop"}}),
  };
  fake_->Enqueue(reply);
  auto model = Model("claude");
  kernel::CallOptions options;
  options.tools = {{"echo", "repeats text", ""}};
  // The kernel's "required" has another name in this API: the request must say "any".
  options.tool_choice = kernel::ToolChoice::kRequired;
  auto stream = model->Stream(core::Context::Background(), Conversation(), options);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [fragments, err] = ReadStream(*stream);
  ASSERT_FALSE(err) << err->Message();
  ExpectTextReasoningAndToolCall(fragments);

  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  // The key travels in its own header here, and no bearer authorization may be sent beside it.
  EXPECT_EQ(requests[0].headers["x-api-key"], modeltest::kTestKey);
  EXPECT_EQ(requests[0].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  Json body = modeltest::Body(requests[0]);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["max_tokens"], 4096);
  // The system message becomes a field of the body and no longer counts as a turn, so the
  // assistant turn is messages[1] here and messages[2] in the OpenAI request.
  EXPECT_EQ(body["system"], "be brief");
  EXPECT_FALSE(body.contains("temperature"));
  // user, assistant tool_use, then one user turn holding the tool result
  // and the next question.
  EXPECT_EQ(modeltest::Roles(requests[0]), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_EQ(body["messages"][1]["content"][0]["type"], "tool_use");
  // The argument text {"at":"door"} must have been parsed, since this API takes the input as an
  // object.
  EXPECT_EQ(body["messages"][1]["content"][0]["input"]["at"], "door");
  EXPECT_EQ(body["messages"][2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(body["messages"][2]["content"][0]["tool_use_id"], "call_0");
  // The merged user turn keeps the order of the conversation: the tool result is block 0, the next
  // question block 1.
  EXPECT_EQ(body["messages"][2]["content"][1]["text"], "and now?");
  EXPECT_EQ(body["tools"][0]["input_schema"]["type"], "object");
  EXPECT_EQ(body["tool_choice"]["type"], "any");
}

TEST_F(DriverTest, ClaudeGivesStopReasonsInKernelWordsAndToolsWithoutArguments) {
  using modeltest::ClaudeEvent;
  FakeReply reply;
  // The tool_use block stops without a single input_json_delta. The call must still carry valid
  // JSON arguments, so "{}" is expected. The usage is put together from two events: 3 input tokens
  // at the start and 2 output tokens at the end, 5 in all.
  reply.chunks = {
      ClaudeEvent({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}}),
      ClaudeEvent({{"type", "content_block_start"},
                   {"index", 0},
                   {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "now"}, {"input", Json::object()}}}}),
      ClaudeEvent({{"type", "content_block_stop"}, {"index", 0}}),
      ClaudeEvent(
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "max_tokens"}}}, {"usage", {{"output_tokens", 2}}}}),
      ClaudeEvent({{"type", "message_stop"}}),
  };
  fake_->Enqueue(reply);
  auto model = Model("claude", {{"max_tokens", 50}, {"temperature", 1}});
  auto message = model->Generate(core::Context::Background(), {kernel::UserMessage("time?")}, {});
  ASSERT_TRUE(message) << message.error().Message();
  ASSERT_EQ(message->tool_calls.size(), 1u);
  EXPECT_EQ(message->tool_calls[0].function.arguments, "{}");
  // The API's "max_tokens" in the kernel's word, although the message holds a tool call: the
  // reason follows the provider's answer, not the content.
  EXPECT_EQ(message->response_meta->finish_reason, "length");
  EXPECT_EQ(message->response_meta->usage, (kernel::TokenUsage{3, 2, 5}));
  Json body = modeltest::Body(fake_->Requests().at(0));
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_EQ(body["temperature"], 1.0);
}

// Answers that are not an event stream must fail in Stream itself, before there is a stream to
// read, with the status kept in the error.
TEST_F(DriverTest, ErrorAnswersCarryStatusAndProviderMessageWithoutTheKey) {
  struct Case {
    std::string component;
    FakeReply reply;
    int status;
    std::string want;
  };
  // Quoted provider text is cut at 300 characters. The prefix "server_error: " takes 14 of them,
  // so 286 of the 1000 x's remain, followed by an ellipsis.
  FakeReply long_body = modeltest::ErrorAnswer(500, std::string(1000, 'x'));
  FakeReply plain;
  plain.status = 502;
  plain.content_type = "text/html";
  plain.chunks = {"<html>bad gateway</html>"};
  // A status of 200 is not enough: with another content type than an event stream the call fails
  // too, and the error still reports 200.
  FakeReply json_ok;
  json_ok.content_type = "application/json";
  json_ok.chunks = {R"({"choices":[]})"};
  // The 401 case echoes the key in the provider's message, which must come out as "***". The 502
  // case has a body that is not JSON, so its text is quoted as it is, without an error type.
  const std::vector<Case> cases = {
      {"openai", modeltest::ErrorAnswer(401, "Incorrect API key provided: " + std::string(modeltest::kTestKey)), 401,
       "模型端点 \"e\" 应答 HTTP 401: server_error: Incorrect API key provided: ***"},
      {"claude", modeltest::ErrorAnswer(529, "Overloaded"), 529,
       "模型端点 \"e\" 应答 HTTP 529: server_error: Overloaded"},
      {"openai", plain, 502, "模型端点 \"e\" 应答 HTTP 502: <html>bad gateway</html>"},
      {"openai", long_body, 500, "模型端点 \"e\" 应答 HTTP 500: server_error: " + std::string(300 - 14, 'x') + "…"},
      {"openai", json_ok, 200, "模型端点 \"e\" 没有以事件流应答（HTTP 200，application/json）: {\"choices\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The old provider goes before a new one starts, so no queued reply or recorded request
    // carries over from the case before.
    fake_ = nullptr;
    SetUp();
    fake_->Enqueue(c.reply);
    auto stream = Model(c.component)->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().Message(), c.want);
    EXPECT_EQ(kernel::ModelHTTPStatus(stream.error()), c.status);
    // The provider did answer, so this is no network error, however bad the status.
    EXPECT_FALSE(kernel::IsModelNetworkError(stream.error()));
    EXPECT_EQ(stream.error().Message().find(modeltest::kTestKey), std::string::npos);
  }
}

// Unlike the failures above, these come after a good start: Stream succeeds, the fragment already
// sent is delivered, and only the next Recv gives the error.
TEST_F(DriverTest, FaultsInsideTheStreamEndItAfterTheFragmentsBefore) {
  struct Case {
    std::string component;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::string hello = modeltest::OpenAIChunk({{"content", "hello"}});
  // The faults are a frame that is not JSON, an error object sent as data, a body that ends
  // without the end marker, Claude's error event, and a tool argument delta for index 5, where no
  // block was opened. In the Claude cases the fragment comes from the text inside
  // content_block_start, with no delta needed.
  const std::vector<Case> cases = {
      {"openai", {hello, "data: not json\n\n"}, "模型端点 \"e\" 的流式应答不合规: 数据帧不是 JSON 对象: not json"},
      {"openai",
       {hello, fakellm::SseEvent(R"({"error":{"message":"quota used up"}})")},
       "模型端点 \"e\" 在流式应答中报错: quota used up"},
      {"openai", {hello}, "模型端点 \"e\" 的流式应答在结束标记前中断"},
      {"claude",
       {modeltest::ClaudeEvent(
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", "hello"}}}}),
        modeltest::ClaudeEvent(
            {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       "模型端点 \"e\" 在流式应答中报错: overloaded_error: Overloaded"},
      {"claude",
       {modeltest::ClaudeEvent(
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", "hello"}}}}),
        modeltest::ClaudeEvent(
            {{"type", "content_block_delta"}, {"index", 5}, {"delta", {{"type", "input_json_delta"}}}})},
       "模型端点 \"e\" 的流式应答不合规: input_json_delta 不属于任何 tool_use 块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_ = nullptr;
    SetUp();
    FakeReply reply;
    reply.chunks = c.chunks;
    fake_->Enqueue(reply);
    // The test's handle on the client is a temporary that ends with this statement, so the stream
    // must stay readable without it.
    auto stream = Model(c.component)->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
    ASSERT_TRUE(stream) << stream.error().Message();
    auto [fragments, err] = ReadStream(*stream);
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].content, "hello");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.want);
    // The headers had already arrived with 200 when the fault occurred, so the error carries that
    // status even though the exchange failed.
    EXPECT_EQ(kernel::ModelHTTPStatus(*err), 200);
    EXPECT_FALSE(kernel::IsModelNetworkTimeout(*err));
  }
}

TEST_F(DriverTest, ABrokenTransferIsANetworkErrorButNoTimeout) {
  FakeReply reply;
  reply.chunks = {modeltest::OpenAIChunk({{"content", "hello"}})};
  // The connection breaks off in mid-transfer. That differs from the case above where the body
  // ends properly but lacks the end marker, which is reported as an interrupted answer with status
  // 200.
  reply.cut = true;
  fake_->Enqueue(reply);
  auto stream = Model("openai")->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [fragments, err] = ReadStream(*stream);
  ASSERT_EQ(fragments.size(), 1u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kernel::IsModelNetworkError(*err));
  EXPECT_FALSE(kernel::IsModelNetworkTimeout(*err));
  // Only the beginning is compared, as the rest is the transport's own description of the failure.
  // The address is taken from the provider at run time.
  EXPECT_TRUE(
      err->Message().starts_with("模型端点 \"e\" 的请求 POST " + fake_->BaseURL() + "/v1/chat/completions 失败: "))
      << err->Message();
}

TEST_F(DriverTest, TheTimeLimitBoundsTheWholeStream) {
  FakeReply reply;
  reply.chunks = {modeltest::OpenAIChunk({{"content", "hello"}})};
  // The provider sends its one chunk and then holds the connection open, so nothing but the
  // client's limit can end the exchange.
  reply.stall = true;
  fake_->Enqueue(reply);
  auto stream =
      Model("openai", {{"timeout_seconds", 1}})->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [fragments, err] = ReadStream(*stream);
  // The fragment sent before the limit ran out is still delivered; the limit of one second goes on
  // counting after the answer has begun.
  ASSERT_EQ(fragments.size(), 1u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kernel::IsModelNetworkTimeout(*err));
  EXPECT_TRUE(err->Message().starts_with("模型端点 \"e\" 的请求 POST " + fake_->BaseURL() +
                                         "/v1/chat/completions 超时（时限 1s）: "))
      << err->Message();
}

TEST_F(DriverTest, CancellingTheContextEndsAStalledStream) {
  FakeReply reply;
  reply.chunks = {modeltest::OpenAIChunk({{"content", "hello"}})};
  reply.stall = true;
  fake_->Enqueue(reply);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto stream = Model("openai")->Stream(ctx, {kernel::UserMessage("hi")}, {});
  ASSERT_TRUE(stream) << stream.error().Message();
  // Reading one fragment first makes sure that the cancellation meets a running stream and not the
  // setup of the request.
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  // Cancelled from a second thread because ReadStream blocks on the stalled stream. The init
  // capture gives the lambda its own copy of the structured binding.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto [fragments, err] = ReadStream(*stream);
  // Joined before the next ASSERT: if that returned early with the thread still joinable, the
  // thread's destructor would terminate the program.
  canceller.join();
  ASSERT_TRUE(err);
  // Matched through core::Is and not by text, so callers can tell a cancellation from a provider
  // fault.
  EXPECT_TRUE(core::Is(*err, core::ErrCanceled)) << err->Message();
}

TEST_F(DriverTest, ClosingAStreamEarlyEndsTheExchange) {
  FakeReply reply;
  reply.chunks = {modeltest::OpenAIChunk({{"content", "hello"}})};
  reply.stall = true;
  fake_->Enqueue(reply);
  // Queued up front behind the stalled reply; replies are handed out in order, so this one goes to
  // the second request.
  fake_->Enqueue(modeltest::OpenAIAnswer("next"));
  auto model = Model("openai");
  auto stream = model->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_TRUE(stream);
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  stream->Close();  // the fake sees the client go and serves the next request
  // Uses the same client again, which shows that closing one stream leaves the client fit for
  // further calls.
  auto next = model->Generate(core::Context::Background(), {kernel::UserMessage("again")}, {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->content, "next");
}

TEST_F(DriverTest, ARefusedConnectionIsANetworkError) {
  // The address must be copied while the provider still exists. Model can't be used here either,
  // as it reads the address from fake_.
  auto base = fake_->BaseURL();
  fake_ = nullptr;  // nobody listens there any more
  auto model = NewChatModel(core::Context::Background(), "k", modeltest::Endpoint("e", "openai", base));
  // Building a client makes no connection, so it succeeds here and the refusal only appears in
  // Generate.
  ASSERT_TRUE(model);
  auto reply = (*model)->Generate(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(kernel::IsModelNetworkError(reply.error()));
  EXPECT_FALSE(kernel::IsModelNetworkTimeout(reply.error()));
  // No answer was received, so there is no status at all; this is how callers tell a failed
  // connection from an HTTP error.
  EXPECT_FALSE(kernel::ModelHTTPStatus(reply.error()));
}

}  // namespace
}  // namespace talveron::agent::model
