// The continuation and retry wrappers, over real clients talking to the
// fake provider.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/model_error.h"
#include "internal/agent/kernel/stream_pipe.h"
#include "internal/agent/model/auto_continue.h"
#include "internal/agent/model/client_config.h"
#include "internal/agent/model/model_testing.h"
#include "internal/agent/model/new_chat_model.h"
#include "internal/agent/model/openai_model.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/model/safe_retry.h"
#include "pkg/core/json.h"

namespace talveron::agent::model {
namespace {

using core::Json;
using fakellm::FakeProvider;
using fakellm::FakeReply;
using kernel::Message;
using namespace std::chrono_literals;

// Takes the retry wrapper's pause at once, noting how long it was to last
// and how many requests the provider had seen by then.
class NotedPause final : public RetryPause {
 public:
  // Compared as a whole, so a test can state the length, position and number of pauses in one
  // expression.
  struct Taken {
    core::Duration length;
    std::size_t requests_before;
    bool operator==(const Taken&) const = default;
  };

  explicit NotedPause(std::function<std::size_t()> requests_so_far) : requests_so_far_(std::move(requests_so_far)) {}

  // Ignores its context and reports success, so the retry wrapper goes straight on to its second
  // call.
  core::Status Wait(const core::Context&, core::Duration d) override {
    taken_.push_back({d, requests_so_far_()});
    return core::Ok();
  }
  const std::vector<Taken>& taken() const { return taken_; }
  void Forget() { taken_.clear(); }

 private:
  std::function<std::size_t()> requests_so_far_;
  std::vector<Taken> taken_;
};

// Gives each test its own fake provider, on which the test queues replies, and builds the client
// against that provider's address. The requests that arrived are read afterwards to check what was
// sent and how often.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeProvider::Start();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // null fake_.
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
  }

  // The endpoint's model as the agent runtime uses it: continuation inside
  // retry.
  std::shared_ptr<kernel::ChatModel> Model(std::string component = "openai", Json options = Json::object()) {
    auto model = NewChatModel(core::Context::Background(), "k",
                              modeltest::Endpoint("e", component, fake_->BaseURL(), std::move(options)));
    EXPECT_TRUE(model) << model.error().Message();
    // The wrapper keeps a reference to pause_, so the model must not outlive the fixture.
    return model ? WithSafeRetry(*model, pause_) : nullptr;
  }

  // Drains the stream and gives both what came and how it ended: fragments received before an
  // error are kept, and a missing error means a normal end.
  static std::pair<std::vector<Message>, std::optional<core::Error>> ReadAll(kernel::StreamReader<Message>& s) {
    std::vector<Message> fragments;
    while (true) {
      auto item = s.Recv();
      if (!item) return {fragments, item.error()};
      // A successful result that holds no message marks the end of the stream.
      if (!*item) return {fragments, std::nullopt};
      fragments.push_back(std::move(**item));
    }
  }

  std::unique_ptr<FakeProvider> fake_;
  // Looks at fake_ anew at each pause, so it counts the requests of the provider in place at that
  // time, even after a test has swapped it.
  NotedPause pause_{[this] { return fake_->Requests().size(); }};
};

// All three replies end with "length", so it is the limit on continuing and not a finished answer
// that stops the calls: one first call and two continuations.
TEST_F(WrapperTest, ACutReplyIsContinuedTwiceAtMost) {
  fake_->Enqueue(modeltest::OpenAIAnswer("part-one ", "length"));
  fake_->Enqueue(modeltest::OpenAIAnswer("part-two ", "length"));
  fake_->Enqueue(modeltest::OpenAIAnswer("part-three", "length"));
  const std::vector<Message> history = {kernel::UserMessage("write a lot")};
  auto reply = Model()->Generate(core::Context::Background(), history, {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "part-one part-two part-three");
  // The reason is still "length" after the last continuation, so the caller can see that the
  // joined text is cut.
  EXPECT_EQ(reply->response_meta->finish_reason, "length");

  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(modeltest::Roles(requests[0]), (std::vector<std::string>{"user"}));
  // Each continuation appends two turns, the partial answer and a request to go on, so the three
  // histories hold 1, 3 and 5 messages.
  EXPECT_EQ(modeltest::Roles(requests[1]), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_EQ(modeltest::Roles(requests[2]),
            (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  Json second = modeltest::Body(requests[1]);
  // The trailing blank must survive, because the parts are joined with nothing between them.
  EXPECT_EQ(second["messages"][1]["content"], "part-one ");
  EXPECT_EQ(second["messages"][2]["content"],
            "你上一条回复因长度上限被截断。请从截断处直接继续输出剩余内容，不要重复已有内容，也不要输出任何前言。");
  Json third = modeltest::Body(requests[2]);
  EXPECT_EQ(third["messages"][3]["content"], "part-two ");
}

TEST_F(WrapperTest, AStreamedCutReplyGivesTheFragmentsOfEveryCall) {
  fake_->Enqueue(modeltest::OpenAIAnswer("first ", "length"));
  fake_->Enqueue(modeltest::OpenAIAnswer("second", "stop"));
  auto stream = Model()->Stream(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [fragments, err] = ReadAll(*stream);
  ASSERT_FALSE(err) << err->Message();
  std::string text;
  std::vector<std::string> finishes;
  for (const auto& f : fragments) {
    text += f.content;
    // Fragments without a finish reason are passed over, which leaves one reason per call, in the
    // order of the calls.
    if (f.response_meta && !f.response_meta->finish_reason.empty()) finishes.push_back(f.response_meta->finish_reason);
  }
  EXPECT_EQ(text, "first second");
  // The first call's "length" reaches the reader too, so a finish reason in a continued stream
  // does not mean that the stream is over.
  EXPECT_EQ(finishes, (std::vector<std::string>{"length", "stop"}));
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_F(WrapperTest, AStreamEndingWithLengthEveryTimeMakesThreeCalls) {
  // One reply is queued and three requests are expected, so the test relies on the fake provider
  // repeating its last reply.
  fake_->Enqueue(modeltest::OpenAIAnswer("more", "length"));
  auto stream = Model()->Stream(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(stream);
  auto [fragments, err] = ReadAll(*stream);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(fake_->Requests().size(), 3u);
}

// Spaces, a line break and a tab count as no text at all, so the cut is reported as an error that
// names the endpoint instead of being continued.
TEST_F(WrapperTest, ACutReplyOfOnlyBlanksFailsAfterOneRequest) {
  const std::string want =
      "模型端点 \"e\" 在生成上限内只产出了思考、没有正文（finish_reason=length）：请调大该端点 "
      "options.max_tokens，或降低 "
      "reasoning_effort";
  fake_->Enqueue(modeltest::OpenAIAnswer(" \n\t ", "length"));
  auto reply = Model()->Generate(core::Context::Background(), {kernel::UserMessage("think")}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), want);
  // A single request shows that neither the continuation nor the retry wrapper tried again.
  EXPECT_EQ(fake_->Requests().size(), 1u);

  auto stream = Model()->Stream(core::Context::Background(), {kernel::UserMessage("think")}, {});
  // Opening succeeds, since the cut is known only once the fragments have been read.
  ASSERT_TRUE(stream);
  auto [fragments, err] = ReadAll(*stream);
  EXPECT_FALSE(fragments.empty());  // the cut call's fragments come first
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), want);
  // The count covers both halves of the test, one request from Generate and one from Stream.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

// The finish reason is "length" as in the tests above, so it is the tool call alone that prevents
// a continuation.
TEST_F(WrapperTest, ACutReplyWithAToolCallIsNotContinued) {
  FakeReply reply;
  reply.chunks = {
      modeltest::OpenAIChunk(
          {{"tool_calls",
            {{{"index", 0}, {"id", "c"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}),
      modeltest::OpenAIChunk(Json::object(), "length"), modeltest::OpenAIDone()};
  fake_->Enqueue(reply);
  auto message = Model()->Generate(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->tool_calls.size(), 1u);
  auto stream = Model()->Stream(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(stream);
  auto [fragments, err] = ReadAll(*stream);
  EXPECT_FALSE(err);
  // One request for Generate and one for Stream; a continuation of either would raise the count.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

// The wrapper reacts to Claude's "max_tokens" as it does to "length", and the joined reply reports
// "end_turn" as "stop", the same word as for the OpenAI client.
TEST_F(WrapperTest, ClaudeMaxTokensIsContinuedToo) {
  fake_->Enqueue(modeltest::ClaudeAnswer("cut ", "max_tokens"));
  fake_->Enqueue(modeltest::ClaudeAnswer("rest", "end_turn"));
  auto reply = Model("claude")->Generate(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "cut rest");
  EXPECT_EQ(reply->response_meta->finish_reason, "stop");
  EXPECT_EQ(modeltest::Roles(fake_->Requests().at(1)), (std::vector<std::string>{"user", "assistant", "user"}));
}

TEST_F(WrapperTest, ClosingAContinuedStreamStopsItsTask) {
  FakeReply stalled;
  stalled.chunks = {modeltest::OpenAIChunk({{"content", "a"}})};
  // After its one fragment the server holds the connection open, so the task behind the stream is
  // still waiting for more when Close is called.
  stalled.stall = true;
  fake_->Enqueue(stalled);
  // Taken before the stream opens, because tasks of other streams may be counted as well and only
  // the difference matters.
  const int before = kernel::ActiveStreamTasks();
  auto stream = Model()->Stream(core::Context::Background(), {kernel::UserMessage("go")}, {});
  ASSERT_TRUE(stream);
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  stream->Close();  // returns once the task has ended, although the server still stalls
  EXPECT_EQ(kernel::ActiveStreamTasks(), before);
}

TEST_F(WrapperTest, TransientFailuresAreRetriedOnceAfter250ms) {
  // requests is the number the provider must have seen, and ok tells whether the caller gets an
  // answer in the end.
  struct Case {
    std::vector<FakeReply> replies;
    std::size_t requests;
    bool ok;
  };
  const FakeReply ok = modeltest::OpenAIAnswer("fine");
  // Each list ends with a good answer, so one call too many would turn an expected failure into a
  // success and be noticed.
  const std::vector<Case> cases = {
      {{modeltest::ErrorAnswer(503, "busy"), ok}, 2, true},
      {{modeltest::ErrorAnswer(429, "slow down"), ok}, 2, true},
      {{modeltest::ErrorAnswer(408, "late"), ok}, 2, true},
      {{modeltest::ErrorAnswer(501, "no"), ok}, 1, false},
      {{modeltest::ErrorAnswer(505, "no"), ok}, 1, false},
      {{modeltest::ErrorAnswer(400, "bad"), ok}, 1, false},
      {{modeltest::ErrorAnswer(401, "who"), ok}, 1, false},
      {{modeltest::ErrorAnswer(503, "busy"), modeltest::ErrorAnswer(502, "still busy"), ok}, 2, false},
  };
  // Both ways of calling go through the same eight cases, 16 runs in all.
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("stream={} first={}", stream, c.replies[0].status));
      // A new provider makes the request count start at zero for each case. pause_ lives on from
      // case to case and has to be emptied separately.
      fake_ = nullptr;
      SetUp();
      pause_.Forget();
      for (const auto& r : c.replies) fake_->Enqueue(r);
      auto model = Model();
      std::optional<core::Error> err;
      if (stream) {
        auto s = model->Stream(core::Context::Background(), {kernel::UserMessage("hi")}, {});
        // The failure shows when the stream is opened, so nothing needs to be read from it.
        if (!s) err = s.error();
      } else {
        auto m = model->Generate(core::Context::Background(), {kernel::UserMessage("hi")}, {});
        if (!m) err = m.error();
      }
      EXPECT_EQ(!err, c.ok) << (err ? err->Message() : "");
      // Of the failing cases only the last makes two requests, 503 and then 502, so this condition
      // picks it out.
      if (err && c.requests == 2) {
        // The second failure is returned as it came.
        EXPECT_EQ(kernel::ModelHTTPStatus(*err), 502);
      }
      auto requests = fake_->Requests();
      ASSERT_EQ(requests.size(), c.requests);
      if (c.requests == 2) {
        // One pause of 250 ms, between the first request and the second.
        EXPECT_EQ(pause_.taken(), (std::vector<NotedPause::Taken>{{250ms, 1}}));
      } else {
        // A failure that is not retried must not cost the caller the delay either.
        EXPECT_TRUE(pause_.taken().empty());
      }
    }
  }
}

TEST_F(WrapperTest, ANetworkTimeoutIsRetriedOnce) {
  // A provider that takes the request and does not answer makes the client's own time limit
  // expire.
  FakeReply silent;
  silent.silent = true;
  fake_->Enqueue(silent);
  // The client as NewChatModel makes it, with a time limit below the whole
  // seconds its options take.
  OpenAIConfig config;
  config.endpoint_name = "e";
  config.api_key = "k";
  config.base_url = fake_->BaseURL();
  config.model = "test-model";
  // Both tries run into this limit, so the test waits about 0.4 s.
  config.timeout = 200ms;
  config.max_tokens = kOpenAIDefaultMaxTokens;
  auto client = OpenAIChatModel::New(std::move(config));
  ASSERT_TRUE(client) << client.error().Message();
  auto model = WithSafeRetry(WithAutoContinuation(std::move(*client), "e"), pause_);
  auto reply = model->Generate(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  ASSERT_FALSE(reply);
  // The time-out comes from the client's limit and not from the context, whose deadline error
  // would rule out a retry.
  EXPECT_TRUE(kernel::IsModelNetworkTimeout(reply.error())) << reply.error().Message();
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_F(WrapperTest, AnEndedContextCallsNothing) {
  // This answer would make the call succeed if a request got through.
  fake_->Enqueue(modeltest::OpenAIAnswer("never"));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto reply = Model()->Generate(ctx, {kernel::UserMessage("hi")}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "context canceled");
  EXPECT_TRUE(fake_->Requests().empty());
}

// The turn is dropped and its neighbours are not merged, so two user turns follow each other in
// the request.
TEST_F(WrapperTest, EmptyAssistantTurnsAreNotSent) {
  fake_->Enqueue(modeltest::OpenAIAnswer("ok"));
  auto reply =
      Model()->Generate(core::Context::Background(),
                        {kernel::UserMessage("a"), kernel::AssistantMessage(""), kernel::UserMessage("b")}, {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(modeltest::Roles(fake_->Requests().at(0)), (std::vector<std::string>{"user", "user"}));
}

// Of six turns, the one with only reasoning and the blank assistant turn go. A tool call or a
// content part is enough to keep a turn, and the empty user turn stays because the rule is about
// assistants.
TEST(ValidModelHistory, DropsOnlyEmptyAssistantTurns) {
  Message reasoning_only = kernel::AssistantMessage("");
  reasoning_only.reasoning_content = "hmm";
  Message tool_only = kernel::AssistantMessage("", {kernel::FunctionToolCall("c", "f", "{}")});
  Message parts_only = kernel::AssistantMessage("");
  parts_only.assistant_output_multi_content = {{"text", "x", std::nullopt}};
  const std::vector<Message> history = {kernel::UserMessage("a"),     reasoning_only,         tool_only, parts_only,
                                        kernel::AssistantMessage(""), kernel::UserMessage("")};
  auto kept = ValidModelHistory(history);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1], tool_only);
  EXPECT_EQ(kept[2], parts_only);
  EXPECT_EQ(kept[3], kernel::UserMessage(""));
  // Filtering a second time changes nothing, so a history may pass through more than once.
  EXPECT_EQ(ValidModelHistory(kept), kept);
}

TEST(SafeRetry, RetryableStatusesAndErrors) {
  for (int s : {408, 429, 500, 502, 503, 504, 529, 599}) EXPECT_TRUE(RetryableHTTPStatus(s)) << s;
  // 600 lies just past the range, and 501 and 505 are the gaps inside it.
  for (int s : {200, 400, 401, 404, 409, 501, 505, 600}) EXPECT_FALSE(RetryableHTTPStatus(s)) << s;

  auto bg = core::Context::Background();
  // After the provider come the HTTP status, 0 for none, then whether the network failed and
  // whether that was a time-out.
  kernel::ModelRequestFailure timeout{"openai", 0, true, true};
  kernel::ModelRequestFailure refused{"openai", 0, true, false};
  kernel::ModelRequestFailure busy{"claude", 503, false, false};
  EXPECT_TRUE(IsRetryableModelError(bg, core::Error::New("t").WithData(timeout)));
  // The failure data is found through the wrapping error, so adding context to an error does not
  // stop its retry.
  EXPECT_TRUE(IsRetryableModelError(bg, core::Error::Wrap("wrapped", core::Error::New("b").WithData(busy))));
  EXPECT_FALSE(IsRetryableModelError(bg, core::Error::New("r").WithData(refused)));
  EXPECT_FALSE(IsRetryableModelError(bg, core::Error::New("plain")));
  EXPECT_FALSE(IsRetryableModelError(bg, core::Error::Wrap("x", core::ErrDeadlineExceeded)));
  auto [ctx, cancel] = core::Context::WithCancel(bg);
  cancel();
  // The same 503 that was worth a retry above is final once the context has ended.
  EXPECT_FALSE(IsRetryableModelError(ctx, core::Error::New("b").WithData(busy)));
  EXPECT_FALSE(WaitModelRetry(ctx, RealRetryPause()));
}

TEST(SafeRetry, TheRealPauseEndsWithItsContext) {
  EXPECT_TRUE(RealRetryPause().Wait(core::Context::Background(), 1ms));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  // With an hour to wait, the test would hang if the ended context did not cut the pause short.
  auto waited = RealRetryPause().Wait(ctx, 1h);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "context canceled");
}

TEST(SafeRetry, WrapsOnceAndPassesTypeAndCallbacks) {
  std::shared_ptr<kernel::ChatModel> mock = kernel::NewMockChatModel();
  auto wrapped = WithSafeRetry(mock, RealRetryPause());
  // The pointers are compared, so the second wrapping must return the very same object.
  EXPECT_EQ(WithSafeRetry(wrapped, RealRetryPause()), wrapped);
  EXPECT_EQ(wrapped->GetType(), "Mock");
  EXPECT_TRUE(wrapped->IsCallbacksEnabled());
  auto continued = WithSafeRetry(WithAutoContinuation(mock, "m"), RealRetryPause());
  // With continuation in between, the mock's type and callback setting no longer come through.
  EXPECT_EQ(continued->GetType(), "unknown");
  EXPECT_FALSE(continued->IsCallbacksEnabled());
}

}  // namespace
}  // namespace talveron::agent::model
