/*
 * Checks the scripted chat model through its public calls: which reply a call gets, what a stream
 * sends, what the callback handlers see, and what is counted and recorded. The fixture sets the
 * script variable before it builds a model, since the script is read at construction, and restores
 * the variable after each test. Many scripts give every reply a distinct text, so an answer shows
 * how far its queue has moved. The last test draws from one model on several threads.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/callbacks_testing.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/model_callback.h"
#include "internal/agent/kernel/stream_pipe.h"
#include "pkg/core/env.h"

namespace talveron::agent::kernel {
namespace {

const TokenUsage kFixedUsage{10, 20, 30};

CallOptions WithTools(std::vector<ToolInfo> tools) {
  CallOptions options;
  options.tools = std::move(tools);
  return options;
}

// Builds models with TALVERON_MOCK_SCRIPT set as the test says, and puts the
// variable back afterwards.
class MockChatModelTest : public ::testing::Test {
 protected:
  // Lookup keeps an unset variable apart from an empty one, so TearDown can restore either state.
  void SetUp() override { saved_ = core::env::Lookup(kMockScriptEnv); }
  // The environment belongs to the whole process, so a script left behind would reach models built
  // by later tests.
  void TearDown() override {
    if (saved_) {
      EXPECT_TRUE(core::env::Set(kMockScriptEnv, *saved_));
    } else {
      EXPECT_TRUE(core::env::Unset(kMockScriptEnv));
    }
  }

  // No value means the variable is removed, while an empty string sets it to empty. The variable
  // must be set before the model is built, as later changes do not reach it. EXPECT is used
  // because ASSERT works only in functions that return void.
  static std::shared_ptr<MockChatModel> ModelWith(std::optional<std::string> script) {
    if (script) {
      EXPECT_TRUE(core::env::Set(kMockScriptEnv, *script));
    } else {
      EXPECT_TRUE(core::env::Unset(kMockScriptEnv));
    }
    return NewMockChatModel();
  }

  static core::Context Ctx() { return core::Context::Background(); }

  // The content of the answer to one user message, or "!" and the error.
  static std::string Ask(MockChatModel& model, const std::string& text) {
    // The "!" prefix lets a test compare success and failure as one string and keeps an error from
    // passing for a reply of the same text.
    auto answer = model.Generate(Ctx(), {UserMessage(text)}, {});
    return answer ? answer->content : "!" + answer.error().Message();
  }

  // A failed read is reported and gives an empty list, so the size checks in the caller fail
  // instead of a missing value being read.
  static std::vector<Message> ReadFragments(StreamReader<Message>& stream) {
    auto fragments = ReadAll(stream);
    EXPECT_TRUE(fragments) << fragments.error().Message();
    return fragments ? *fragments : std::vector<Message>{};
  }

  std::optional<std::string> saved_;
};

TEST_F(MockChatModelTest, WithoutScriptEveryCallGetsTheDefaultReply) {
  // An unset and an empty variable must behave the same. Three rounds show that the default reply
  // is not used up.
  for (std::optional<std::string> script : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto model = ModelWith(script);
    for (int i = 0; i < 3; ++i) {
      auto answer = model->Generate(Ctx(), {UserMessage("你好")}, {});
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_EQ(answer->role, "assistant");
      EXPECT_EQ(answer->content, "（mock 模型默认响应）");
      EXPECT_TRUE(answer->tool_calls.empty());
      ASSERT_TRUE(answer->response_meta);
      EXPECT_EQ(answer->response_meta->finish_reason, "stop");
      EXPECT_EQ(answer->response_meta->usage, kFixedUsage);

      auto stream = model->Stream(Ctx(), {UserMessage("你好")}, {});
      ASSERT_TRUE(stream);
      auto fragments = ReadFragments(*stream);
      ASSERT_EQ(fragments.size(), 1u);
      // Without chunks the single fragment equals the Generate answer in full, metadata included.
      EXPECT_EQ(fragments[0], *answer);
    }
    EXPECT_EQ(model->GenerateCallCount(), 3);
    EXPECT_EQ(model->StreamCallCount(), 3);
  }
  EXPECT_EQ(MockChatModel().GetType(), "Mock");
  EXPECT_TRUE(MockChatModel().IsCallbacksEnabled());
}

// Two replies and three calls: the first call drops "a", and "b" stays because it is the last one
// left.
TEST_F(MockChatModelTest, QueueAnswersInOrderAndTheLastReplySticks) {
  auto model = ModelWith(R"([{"content":"a"},{"content":"b"}])");
  EXPECT_EQ(Ask(*model, "1"), "a");
  EXPECT_EQ(Ask(*model, "2"), "b");
  EXPECT_EQ(Ask(*model, "3"), "b");
}

// The script gives just id, name and arguments; the type "function" is filled in and the index
// stays unset. The tool call also turns the finish reason from "stop" into "tool_calls".
TEST_F(MockChatModelTest, ReplyWithToolCallAnswersWithThatCall) {
  auto model = ModelWith(
      R"([{"content":"看看","tool_calls":[{"id":"call-1","name":"robot.run","arguments":"{\"robot\":\"r1\"}"}]}])");
  auto answer = model->Generate(Ctx(), {UserMessage("跑一下")}, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->content, "看看");
  ASSERT_EQ(answer->tool_calls.size(), 1u);
  const ToolCall& call = answer->tool_calls[0];
  EXPECT_EQ(call.id, "call-1");
  EXPECT_EQ(call.type, "function");
  EXPECT_EQ(call.function.name, "robot.run");
  EXPECT_EQ(call.function.arguments, R"({"robot":"r1"})");
  EXPECT_FALSE(call.index.has_value());
  ASSERT_TRUE(answer->response_meta);
  EXPECT_EQ(answer->response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(answer->response_meta->usage, kFixedUsage);
}

// Building the model succeeds even with a faulty script; the error appears on the calls, with the
// same text for Generate and Stream.
TEST_F(MockChatModelTest, FaultyScriptFailsEveryCallAndCallsAreStillCounted) {
  struct Case {
    std::string script;
    std::string message;
    // Set where the message ends in details of the parse problem. Then just the start is compared,
    // plus a check that something follows it.
    bool prefix_only;
  } cases[] = {
      {R"({"scripts":[{"match":"x","replies":[{"content":"ok"}]},)"
       R"({"match":"y","replies":[{"tool_calls":[{"id":"a","name":"ok"},{"id":"b"}]}]}]})",
       "TALVERON_MOCK_SCRIPT 第 2 条路由: TALVERON_MOCK_SCRIPT 第 1 条工具调用缺少 name", false},
      {R"({"scripts":[{"match":"x"}]})", "TALVERON_MOCK_SCRIPT 第 1 条路由: TALVERON_MOCK_SCRIPT 响应队列为空", false},
      {R"([{"content":"a"},{"tool_calls":[{"id":"c"}]}])", "TALVERON_MOCK_SCRIPT 第 2 条工具调用缺少 name", false},
      {R"({"foo":1})", "TALVERON_MOCK_SCRIPT 不是合法 JSON: ", true},
      {R"({"scripts":[]})", "TALVERON_MOCK_SCRIPT 不是合法 JSON: ", true},
      {R"([{"content":5}])", "TALVERON_MOCK_SCRIPT 不是合法 JSON: ", true},
      {"not json", "TALVERON_MOCK_SCRIPT 不是合法 JSON: ", true},
      {"[]", "TALVERON_MOCK_SCRIPT 为空脚本", false},
      {"null", "TALVERON_MOCK_SCRIPT 为空脚本", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto model = ModelWith(c.script);
    model->RecordCalls();
    // Two rounds with both operations show that the error stays, and give the counts below: 2
    // Generate calls, 2 Stream calls and 4 recorded inputs.
    for (int i = 0; i < 2; ++i) {
      auto answer = model->Generate(Ctx(), {UserMessage("x y")}, {});
      ASSERT_FALSE(answer);
      auto stream = model->Stream(Ctx(), {UserMessage("x y")}, {});
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().Message(), answer.error().Message());
      if (c.prefix_only) {
        EXPECT_TRUE(answer.error().Message().starts_with(c.message)) << answer.error().Message();
        EXPECT_GT(answer.error().Message().size(), c.message.size());
      } else {
        EXPECT_EQ(answer.error().Message(), c.message);
      }
    }
    EXPECT_EQ(model->GenerateCallCount(), 2);
    EXPECT_EQ(model->StreamCallCount(), 2);
    EXPECT_EQ(model->CallInputs().size(), 4u);
  }
}

TEST_F(MockChatModelTest, RoutesPickTheirQueueByTextInTheConversation) {
  // The order of the routes matters. The catch-all route has no texts and so accepts any message
  // in the second pass; it stands last so that the routes with a text are tried on the same
  // message before it.
  const std::string script = R"({"scripts":[
      {"match":"地图","replies":[{"content":"match 地图"}]},
      {"match_all":["机器人","地图"],"replies":[{"content":"all 机器人 地图"}]},
      {"match":"机器人","replies":[{"content":"match 机器人"}]},
      {"match_all":["安全"],"replies":[{"content":"all 安全"}]},
      {"replies":[{"content":"catch all"}]}]})";
  // In the first case the latest message contains 地图 and would suit the first route, but the
  // match_all pass runs over the whole conversation before that and finds both texts in the oldest
  // message. In the second case the two texts sit in different messages, so match_all fails and
  // the latest message picks the 地图 route. In the third case the latest message picks the third
  // route, although the first route would suit the earlier message.
  struct Case {
    std::string name;
    std::vector<Message> conversation;
    std::string want;
  } cases[] = {
      {"match_all on an earlier message beats match on the latest",
       {UserMessage("让机器人看看地图"), AssistantMessage("好的"), UserMessage("地图呢")},
       "all 机器人 地图"},
      {"match_all needs all its texts in one message", {UserMessage("机器人"), UserMessage("地图")}, "match 地图"},
      {"in the match pass a later message beats an earlier route",
       {UserMessage("地图"), UserMessage("机器人")},
       "match 机器人"},
      {"in the match_all pass too", {UserMessage("让机器人看看地图"), ToolMessage("安全", "c1")}, "all 安全"},
      {"messages of every role count", {SystemMessage("安全第一"), UserMessage("机器人")}, "all 安全"},
      {"a route without texts takes what no other route took", {UserMessage("今天天气")}, "catch all"},
  };
  for (const auto& c : cases) {
    // A new model for each case keeps one case from moving the queues of the next.
    auto model = ModelWith(script);
    auto answer = model->Generate(Ctx(), c.conversation, {});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->content, c.want) << c.name;
  }
}

TEST_F(MockChatModelTest, NoMatchingRouteGivesTheDefaultReplyAndMovesNoQueue) {
  auto model = ModelWith(R"({"scripts":[
      {"match":"x","replies":[{"content":"x1"},{"content":"x2"}]},
      {"match_all":["y","z"],"replies":[{"content":"yz1"},{"content":"yz2"}]}]})");
  // "y only" holds just one of the two match_all texts, so no route takes it.
  EXPECT_EQ(Ask(*model, "y only"), "（mock 模型默认响应）");
  EXPECT_EQ(Ask(*model, "nothing"), "（mock 模型默认响应）");
  // Getting x1 and yz1 here shows that the two unmatched calls drew nothing. The next lines show
  // that each route has its own queue: the call for "y z" does not move the queue for "x", which
  // goes on to x2 and stays there.
  EXPECT_EQ(Ask(*model, "x"), "x1");
  EXPECT_EQ(Ask(*model, "y z"), "yz1");
  EXPECT_EQ(Ask(*model, "x"), "x2");
  EXPECT_EQ(Ask(*model, "x"), "x2");

  model->SetResponse("queue");  // routes keep deciding while there are any
  EXPECT_EQ(Ask(*model, "nothing"), "（mock 模型默认响应）");
}

// Three replies are followed through three calls: the chunked stream uses up "first", Generate
// returns "second", and the stream without chunks returns "third".
TEST_F(MockChatModelTest, StreamChunksReplaceTheReplyButUseItUp) {
  auto model = ModelWith(R"([{"content":"first"},{"content":"second"},{"content":"third"}])");
  model->SetStreamResponse({"a", "b", "c"});
  auto stream = model->Stream(Ctx(), {UserMessage("hi")}, {});
  ASSERT_TRUE(stream);
  auto fragments = ReadFragments(*stream);
  ASSERT_EQ(fragments.size(), 3u);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i].role, "assistant");
    EXPECT_EQ(fragments[i].content, std::string(1, static_cast<char>('a' + i)));
    EXPECT_TRUE(fragments[i].tool_calls.empty());
  }
  // Finish reason and usage come once, at the end, so a reader that joins the fragments gets them
  // from the last one.
  EXPECT_FALSE(fragments[0].response_meta);
  EXPECT_FALSE(fragments[1].response_meta);
  ASSERT_TRUE(fragments[2].response_meta);
  EXPECT_EQ(fragments[2].response_meta->finish_reason, "stop");
  EXPECT_EQ(fragments[2].response_meta->usage, kFixedUsage);
  auto joined = ConcatMessages(fragments);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->content, "abc");

  EXPECT_EQ(Ask(*model, "next"), "second");  // Generate ignores the chunks

  // An empty list brings the scripted reply back, sent as one fragment.
  model->SetStreamResponse({});
  auto whole = model->Stream(Ctx(), {UserMessage("hi")}, {});
  ASSERT_TRUE(whole);
  auto single = ReadFragments(*whole);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].content, "third");
}

TEST_F(MockChatModelTest, ReaderThatClosesEarlyLeavesNothingRunning) {
  auto model = ModelWith(std::nullopt);
  model->SetStreamResponse({"a", "b", "c"});
  auto recorder = std::make_shared<RecordingCallbackHandler>();
  // Compared with the count before the calls and not with zero, so tasks started elsewhere do not
  // disturb the check.
  const int tasks_before = ActiveStreamTasks();
  // Runs without and with a handler, because a handler reads the output stream too and must not
  // leave a task behind either.
  for (bool with_handler : {false, true}) {
    core::Context ctx = with_handler ? WithCallbackHandlers(Ctx(), {recorder}) : Ctx();
    auto stream = model->Stream(ctx, {UserMessage("hi")}, {});
    ASSERT_TRUE(stream);
    auto first = stream->Recv();
    // The outer value tells whether reading worked, the inner one whether there was a fragment or
    // the stream had ended.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->content, "a");
    stream->Close();
    EXPECT_EQ(ActiveStreamTasks(), tasks_before);
    // Reading after Close is not an error; it reports the end, although "b" and "c" were never
    // read.
    auto after = stream->Recv();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  // The handler's copy is its own: it read all three fragments.
  auto records = recorder->Records();
  // The recorder was attached in the second round only, so it holds one start and one
  // end-of-stream record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].timing, CallbackTiming::kEndWithStreamOutput);
  EXPECT_EQ(records[1].stream_items.size(), 3u);
}

TEST_F(MockChatModelTest, ReportsItsOwnNotifications) {
  auto model = ModelWith(R"([{"content":"a"}])");
  auto recorder = std::make_shared<RecordingCallbackHandler>();
  core::Context ctx = WithCallbackHandlers(Ctx(), {recorder});
  const std::vector<Message> history{SystemMessage("s"), UserMessage("u")};

  ASSERT_TRUE(model->Generate(ctx, history, {}));
  // The returned stream is dropped unread, yet the records below still hold its one item.
  ASSERT_TRUE(model->Stream(ctx, history, {}));
  auto records = recorder->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(recorder->Timings(),
            (std::vector<CallbackTiming>{CallbackTiming::kStart, CallbackTiming::kEnd, CallbackTiming::kStart,
                                         CallbackTiming::kEndWithStreamOutput}));
  // The context names no step here, so the model supplies type and component and the name stays
  // empty.
  for (const auto& record : records) EXPECT_EQ(record.info, (RunInfo{"", "Mock", "ChatModel"}));
  auto input = ModelCallbackInputOf(records[0].input);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->messages, history);
  auto output = ModelCallbackOutputOf(records[1].output);
  ASSERT_TRUE(output && output->message);
  EXPECT_EQ(output->message->content, "a");
  EXPECT_EQ(output->token_usage, kFixedUsage);
  // No chunks are set, so the handler's stream has one item, and that item carries the usage.
  ASSERT_EQ(records[3].stream_items.size(), 1u);
  EXPECT_EQ(ModelCallbackOutputOf(records[3].stream_items[0])->token_usage, kFixedUsage);

  // A step the context already names keeps its name.
  auto named = std::make_shared<RecordingCallbackHandler>();
  core::Context step = WithCallbackHandlers(WithRunInfo(Ctx(), RunInfo{"planner", "Retry", "ChatModel"}), {named});
  ASSERT_TRUE(model->Generate(step, history, {}));
  EXPECT_EQ(named->Records().at(0).info, (RunInfo{"planner", "Retry", "ChatModel"}));
}

TEST_F(MockChatModelTest, SetErrorFailsBothOperationsAndClearingItRestoresTheQueue) {
  auto model = ModelWith(R"([{"content":"a"},{"content":"b"}])");
  auto recorder = std::make_shared<RecordingCallbackHandler>();
  core::Context ctx = WithCallbackHandlers(Ctx(), {recorder});
  const core::Error injected = core::Error::New("模型服务不可用");
  model->SetError(injected);

  auto answer = model->Generate(ctx, {UserMessage("1")}, {});
  ASSERT_FALSE(answer);
  // core::Is checks that the error handed back is the injected one, which equal text alone would
  // not show.
  EXPECT_TRUE(core::Is(answer.error(), injected));
  auto stream = model->Stream(ctx, {UserMessage("2")}, {});
  ASSERT_FALSE(stream);
  EXPECT_TRUE(core::Is(stream.error(), injected));
  EXPECT_EQ(recorder->Timings(), (std::vector<CallbackTiming>{CallbackTiming::kStart, CallbackTiming::kError,
                                                              CallbackTiming::kStart, CallbackTiming::kError}));
  // Records 0 and 2 are the starts of the two calls, 1 and 3 their errors.
  for (int i : {1, 3}) {
    ASSERT_TRUE(recorder->Records()[i].error);
    EXPECT_TRUE(core::Is(*recorder->Records()[i].error, injected));
  }

  model->SetError(std::nullopt);
  // "a" is still first in the queue, so the two failed calls used up no reply.
  EXPECT_EQ(Ask(*model, "3"), "a");
  EXPECT_EQ(Ask(*model, "4"), "b");
  // One failed Generate and the two questions above make 3; the failed Stream is the only stream
  // call.
  EXPECT_EQ(model->GenerateCallCount(), 3);
  EXPECT_EQ(model->StreamCallCount(), 1);
}

TEST_F(MockChatModelTest, ReScriptingAtRunTime) {
  auto model = ModelWith(R"([{"content":"a"}])");
  // The new list replaces the queue read from the environment, so "a" is never answered.
  model->SetScript({MockReply{"x", {}}, MockReply{"y", {}}});
  EXPECT_EQ(Ask(*model, "1"), "x");
  EXPECT_EQ(Ask(*model, "2"), "y");

  // An empty list leaves the default reply alone in the queue instead of an empty queue.
  model->SetScript({});
  EXPECT_EQ(Ask(*model, "3"), "（mock 模型默认响应）");

  model->SetResponse("固定");
  EXPECT_EQ(Ask(*model, "4"), "固定");
  EXPECT_EQ(Ask(*model, "5"), "固定");

  model->SetToolCallResponse({FunctionToolCall("c1", "map.query", "{}")});
  auto answer = model->Generate(Ctx(), {UserMessage("6")}, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content, "");
  EXPECT_EQ(answer->tool_calls, (std::vector<ToolCall>{FunctionToolCall("c1", "map.query", "{}")}));
  // The finish reason follows from the tool calls; the reply itself does not state one.
  EXPECT_EQ(answer->response_meta->finish_reason, "tool_calls");

  // A faulty script from the environment can be cleared like any error.
  auto faulty = ModelWith("[]");
  EXPECT_EQ(Ask(*faulty, "1"), "!TALVERON_MOCK_SCRIPT 为空脚本");
  // The faulty script put nothing in the queue, so the default reply the model was built with
  // answers after clearing.
  faulty->SetError(std::nullopt);
  EXPECT_EQ(Ask(*faulty, "2"), "（mock 模型默认响应）");
}

TEST_F(MockChatModelTest, RecordsInputsInCallOrderOnlyWhenAsked) {
  auto model = ModelWith(std::nullopt);
  const std::vector<Message> one{UserMessage("1")};
  const std::vector<Message> two{UserMessage("1"), AssistantMessage("a"), UserMessage("2")};
  const std::vector<ToolInfo> tools{ToolInfo{"robot_get", "读取机器人", ""}};
  // A model serving conversations keeps nothing of what it was given.
  ASSERT_TRUE(model->Generate(Ctx(), one, {}));
  EXPECT_TRUE(model->CallInputs().empty());
  EXPECT_TRUE(model->CallTools().empty());
  EXPECT_EQ(model->GenerateCallCount(), 1);

  // Recording starts here. The call made before it was counted but does not appear in the records.
  model->RecordCalls();
  ASSERT_TRUE(model->Generate(Ctx(), one, WithTools(tools)));
  model->SetError(core::Error::New("失败"));
  // A call that fails is recorded like one that succeeds, and an empty tool list still takes its
  // place in CallTools, so both lists keep the same length.
  ASSERT_FALSE(model->Stream(Ctx(), two, {}));
  EXPECT_EQ(model->CallInputs(), (std::vector<std::vector<Message>>{one, two}));
  EXPECT_EQ(model->CallTools(), (std::vector<std::vector<ToolInfo>>{tools, {}}));
}

TEST_F(MockChatModelTest, RecordsOnlyTheLatestCallsWithinItsLimit) {
  auto model = ModelWith(std::nullopt);
  auto input = [](int i) { return std::vector<Message>{UserMessage(std::to_string(i))}; };
  auto tools = [](int i) { return std::vector<ToolInfo>{ToolInfo{"t" + std::to_string(i), "", ""}}; };
  // Inputs and tools carry the number of their call, so the records show which calls were kept: of
  // 0 to 9 with a limit of 3, the calls 7, 8 and 9.
  model->RecordCalls(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(model->Generate(Ctx(), input(i), WithTools(tools(i))));
  EXPECT_EQ(model->CallInputs(), (std::vector<std::vector<Message>>{input(7), input(8), input(9)}));
  EXPECT_EQ(model->CallTools(), (std::vector<std::vector<ToolInfo>>{tools(7), tools(8), tools(9)}));
  EXPECT_EQ(model->GenerateCallCount(), 10);

  // A smaller limit drops the oldest records at once; no limit keeps one.
  model->RecordCalls(2);
  EXPECT_EQ(model->CallInputs(), (std::vector<std::vector<Message>>{input(8), input(9)}));
  model->RecordCalls(0);
  EXPECT_EQ(model->CallInputs(), (std::vector<std::vector<Message>>{input(9)}));
  EXPECT_EQ(model->CallTools(), (std::vector<std::vector<ToolInfo>>{tools(9)}));

  // The default limit holds.
  auto busy = ModelWith(std::nullopt);
  busy->RecordCalls();
  // Five calls more than the default limit of 256 are made, so 261 calls must leave 256 records.
  for (std::size_t i = 0; i < kMockRecordedCalls + 5; ++i) ASSERT_TRUE(busy->Generate(Ctx(), input(1), {}));
  EXPECT_EQ(busy->CallInputs().size(), kMockRecordedCalls);
  EXPECT_EQ(busy->CallTools().size(), kMockRecordedCalls);
}

// The context is cancelled before the call, so the model fails with the context's own error. The
// call still counts, but the queue must not move.
TEST_F(MockChatModelTest, CancelledContextFailsTheCallWithoutUsingAReply) {
  auto model = ModelWith(R"([{"content":"a"},{"content":"b"}])");
  auto [ctx, cancel] = core::Context::WithCancel(Ctx());
  cancel();
  auto answer = model->Generate(ctx, {UserMessage("1")}, {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "context canceled");
  EXPECT_TRUE(core::Is(answer.error(), core::ErrCanceled));
  auto stream = model->Stream(ctx, {UserMessage("1")}, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), "context canceled");
  EXPECT_EQ(model->GenerateCallCount(), 1);
  EXPECT_EQ(model->StreamCallCount(), 1);
  // Asked with a context that is not cancelled, the model gives "a", the first reply, so neither
  // cancelled call drew one.
  EXPECT_EQ(Ask(*model, "2"), "a");
}

// Picking a reply and removing it must be one step under the lock. If two threads drew the same
// reply, the set of answers would be smaller than the expected one.
TEST_F(MockChatModelTest, ConcurrentCallsEachTakeADifferentReply) {
  constexpr int kCalls = 8;
  std::string script = "[";
  // The loop runs to kCalls inclusive and writes nine replies, r0 to r8, for eight calls. The last
  // reply in a queue is never removed, so the spare r8 makes each of the eight calls remove the
  // one it takes.
  for (int i = 0; i <= kCalls; ++i)
    script += (i ? "," : "") + std::string(R"({"content":"r)") + std::to_string(i) + "\"}";
  script += "]";
  auto model = ModelWith(script);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The async policy gives each call a thread of its own; the default policy could put the calls
    // off until get() and run them one after another.
    calls.push_back(std::async(std::launch::async, [&model] { return Ask(*model, "go"); }));
  }
  std::set<std::string> answers;
  // get() waits for its call to finish, so the count below is read after the last one. A set is
  // used because the threads may draw the replies in any order.
  for (auto& call : calls) answers.insert(call.get());
  std::set<std::string> want;
  for (int i = 0; i < kCalls; ++i) want.insert("r" + std::to_string(i));
  EXPECT_EQ(answers, want);
  EXPECT_EQ(model->GenerateCallCount(), kCalls);
}

}  // namespace
}  // namespace talveron::agent::kernel
