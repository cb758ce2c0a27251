/*
 * Drives the trace handler by hand, in the way a run would notify it, and checks what it leaves
 * behind in a test store and in the log. The context returned by a start notification carries the
 * span state, so a test passes it on to the matching end or error, or to the start of a nested
 * step to make that step a child. Results are read back as span rows, metering rows, the kept text
 * of model calls and warning lines. Streamed answers are recorded on another thread, so the tests
 * wait for the streams before reading these. A fake clock makes start times and durations exact.
 */
#include "internal/agent/runner/trace_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/kernel/model_callback.h"
#include "internal/agent/runner/step_writes.h"
#include "internal/store/metering.h"
#include "internal/store/spans.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The name equals the agent name that Handler() puts in the options, which makes this the top
// agent of the traces below. A test that needs a different agent builds its own RunInfo.
const kernel::RunInfo kAgent{"leader", "ChatModelAgent", std::string(kernel::kComponentAgent)};
// The empty name is deliberate: the span of such a step is named after its type, "Mock".
const kernel::RunInfo kModel{"", "Mock", std::string(kernel::kComponentChatModel)};
const kernel::RunInfo kTool{"echo", "Tool", std::string(kernel::kComponentTool)};

// Passing std::nullopt as usage gives an answer that reports no tokens, which is how a test gets a
// model call without a metering row.
kernel::Message Answer(std::string content, std::string finish, std::optional<kernel::TokenUsage> usage) {
  kernel::Message message = kernel::AssistantMessage(std::move(content));
  message.response_meta = kernel::ResponseMeta{std::move(finish), usage};
  return message;
}

// The token usage has to be copied out before the message is moved into the output, because the
// moved-from message no longer holds it reliably. An empty model leaves the config unset, so the
// handler falls back to the configured name "cfg-model".
kernel::CallbackOutput Output(kernel::Message message, std::string model = "") {
  kernel::ModelCallbackOutput output;
  if (message.response_meta) output.token_usage = message.response_meta->usage;
  output.message = std::move(message);
  if (!model.empty()) {
    output.config.emplace();
    output.config->model = std::move(model);
  }
  return output;
}

class TraceHandlerTest : public ::testing::Test {
 protected:
  // Calls the constructor directly, not NewTraceHandler; an empty trace_id still yields a
  // generated identifier. The default price is zero, so tests that look at costs pass their own.
  std::shared_ptr<TraceHandler> Handler(std::string trace_id = "trace-1", llm::Price price = {}) {
    return std::make_shared<TraceHandler>(
        spans_, metering_, store_.logger,
        TraceOptions{std::move(trace_id), "leader", "planner", "chat", "cfg-model", price}, clock_);
  }

  // Inside the fixture the name Spans means this method, hence the qualified store::Spans. A
  // failed query is recorded as a non-fatal test failure and gives an empty vector, so the test
  // goes on and a later size check stops it.
  std::vector<store::Span> Spans(const std::string& trace_id = "trace-1") {
    auto spans = store::Spans(*store_).QuerySpans(trace_id);
    EXPECT_TRUE(spans) << spans.error().Message();
    return spans ? *spans : std::vector<store::Span>{};
  }
  std::vector<store::Metering> Metering(const std::string& trace_id = "trace-1") {
    store::MeteringFilter filter;
    filter.trace_id = trace_id;
    auto rows = store::MeteringLog(*store_).QueryMetering(filter);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<store::Metering>{};
  }
  store::SpanIO IO(int64_t span_id, const std::string& trace_id = "trace-1") {
    auto io = store::Spans(*store_).GetSpanIO(trace_id, span_id);
    EXPECT_TRUE(io) << io.error().Message();
    return io ? *io : store::SpanIO{};
  }
  // Returns the messages of the warning lines in log order, skipping lines that do not parse as
  // JSON. Since the handler swallows store failures, an empty result here is what shows that no
  // write was refused, and an exact list shows which were and in what order.
  std::vector<std::string> Warnings() {
    std::vector<std::string> messages;
    for (const auto& line : store_.log->Lines()) {
      auto record = core::Parse(line);
      if (record && record->value("level", "") == "WARN") messages.push_back(record->value("msg", ""));
    }
    return messages;
  }

  // Declaration order matters: spans_ and metering_ are built from store_, so store_ must come
  // before them, and it is destroyed after them. Handlers are locals of the test bodies, so they
  // are gone before the clock and the store objects they refer to.
  core::FakeClock clock_;
  store::TestStore store_ = store::OpenTestStore();
  store::Spans spans_{*store_};
  store::MeteringLog metering_{*store_};
  const core::Context bg_ = core::Context::Background();
};

// The component decides, not the name or type: "Lambda" and an empty component are refused. For
// the three accepted components a streamed output is wanted while a streamed input is not.
TEST_F(TraceHandlerTest, OnlyAgentModelAndToolStepsAreWantedAndNeverStreamedInputs) {
  auto handler = Handler();
  for (const auto& info : {kAgent, kModel, kTool}) {
    EXPECT_TRUE(handler->Needed(bg_, info, kernel::CallbackTiming::kStart));
    EXPECT_TRUE(handler->Needed(bg_, info, kernel::CallbackTiming::kEndWithStreamOutput));
    EXPECT_FALSE(handler->Needed(bg_, info, kernel::CallbackTiming::kStartWithStreamInput));
  }
  EXPECT_FALSE(handler->Needed(bg_, kernel::RunInfo{"x", "Lambda", "Lambda"}, kernel::CallbackTiming::kStart));
  EXPECT_FALSE(handler->Needed(bg_, kernel::RunInfo{}, kernel::CallbackTiming::kEnd));
}

TEST_F(TraceHandlerTest, StepsInsideTheTopAgentAreItsChildrenUnderOneTraceID) {
  auto handler = Handler("");
  const std::string trace_id = handler->TraceID();
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_THAT(trace_id, SizeIs(36));
  EXPECT_NE(Handler("")->TraceID(), trace_id);

  // Both model calls and the tool start from this context, not from each other's, which makes them
  // siblings under the root.
  core::Context agent = handler->OnStart(bg_, kAgent, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  for (int i = 0; i < 2; ++i) {
    core::Context model =
        handler->OnStart(agent, kModel, kernel::ModelCallbackInput{{kernel::UserMessage("hi")}, {}, std::nullopt});
    handler->OnEnd(model, kModel, Output(Answer("ok", "stop", kernel::TokenUsage{1, 2, 3})));
  }
  core::Context tool = handler->OnStart(agent, kTool, std::string("{}"));
  // Time moves only here, after both model calls have ended. The tool and the agent started at the
  // same instant before it and end after it, so both last 1500 ms.
  clock_.Advance(std::chrono::milliseconds(1500));
  handler->OnEnd(tool, kTool, std::string("done"));
  handler->OnEnd(agent, kAgent, std::string("ok"));

  auto spans = Spans(trace_id);
  ASSERT_THAT(spans, SizeIs(4));
  EXPECT_EQ(spans[0].kind, "Agent");
  EXPECT_EQ(spans[0].name, "leader");
  EXPECT_EQ(spans[0].parent_id, "");
  EXPECT_EQ(spans[0].duration_ms, 1500);
  EXPECT_EQ(spans[0].started_at, clock_.Now().Add(-std::chrono::milliseconds(1500)));
  const std::string root = std::to_string(spans[0].id);
  EXPECT_EQ(spans[1].kind, "ChatModel");
  EXPECT_EQ(spans[1].name, "Mock");  // no name: its type
  EXPECT_EQ(spans[2].kind, "ChatModel");
  EXPECT_EQ(spans[3].kind, "Tool");
  EXPECT_EQ(spans[3].name, "echo");
  EXPECT_EQ(spans[3].attrs, R"({"status":"completed"})");
  EXPECT_EQ(spans[3].duration_ms, 1500);
  // The parent is stored as the decimal text of the root's numeric id, while the root itself has
  // an empty parent.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(spans[i].parent_id, root) << i;
  auto rows = Metering(trace_id);
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[0].trace_id, trace_id);
  EXPECT_EQ(rows[0].agent, "leader");
  EXPECT_EQ(rows[0].role, "planner");
  EXPECT_EQ(rows[0].purpose, "chat");
  EXPECT_TRUE(Warnings().empty());
}

// The five input messages cover the rendering rules: the assistant message has no content and so
// gives just its tool_call line, the tool result appears under its role without the call id, and
// the empty message adds nothing.
TEST_F(TraceHandlerTest, AnAnswerEndsItsSpanWithSortedAttributesAndKeepsItsText) {
  auto handler = Handler();
  core::Context model = handler->OnStart(
      bg_, kModel,
      kernel::ModelCallbackInput{{kernel::SystemMessage("be brief"), kernel::UserMessage("say hello"),
                                  kernel::AssistantMessage("", {kernel::FunctionToolCall("c1", "echo", R"({"a":1})")}),
                                  kernel::ToolMessage("echo says", "c1", "echo"), kernel::Message{}},
                                 {},
                                 std::nullopt});
  // The row exists from the start notification on, so a run that is still going can already be
  // seen in the store.
  EXPECT_THAT(Spans()[0].attrs, R"({"status":"running"})");
  handler->OnEnd(model, kModel, Output(Answer("hello", "stop", std::nullopt)));

  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(1));
  EXPECT_EQ(spans[0].attrs, R"({"content_len":5,"finish_reason":"stop","status":"completed"})");
  auto io = IO(spans[0].id);
  EXPECT_EQ(io.input, "system: be brief\nuser: say hello\ntool_call c1 echo {\"a\":1}\ntool: echo says");
  EXPECT_EQ(io.output, "assistant: hello");
  EXPECT_TRUE(Metering().empty());  // no usage reported

  // Tool calls are counted; a message without metadata has no finish reason.
  kernel::Message calls = kernel::AssistantMessage(
      "", {kernel::FunctionToolCall("c1", "echo", "{}"), kernel::FunctionToolCall("c2", "echo", "{}")});
  // The second call uses the other accepted forms, a plain list of messages as input and a bare
  // message as output. With no metadata, finish_reason is left out, while content_len is written
  // even when it is 0.
  calls.reasoning_content = "think";
  core::Context second = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("x")});
  handler->OnEnd(second, kModel, calls);
  spans = Spans();
  EXPECT_EQ(spans[1].attrs, R"({"content_len":0,"status":"completed","tool_calls":2})");
  EXPECT_EQ(IO(spans[1].id).output, "reasoning: think\ntool_call c1 echo {}\ntool_call c2 echo {}");
}

// Prices are per 1000 tokens, the first for prompt and the second for completion tokens. The first
// call costs 1000 * 2.0 / 1000 + 500 * 6.0 / 1000 = 2 + 3 = 5.0, the second 0.02 + 0.12 = 0.14.
TEST_F(TraceHandlerTest, UsageIsMeteredAtTheEndpointsPricesUnderTheReportedOrConfiguredModel) {
  auto handler = Handler("trace-1", llm::Price{2.0, 6.0});
  core::Context first = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("a")});
  handler->OnEnd(first, kModel, Output(Answer("x", "stop", kernel::TokenUsage{1000, 500, 1500})));
  core::Context second = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("b")});
  handler->OnEnd(second, kModel, Output(Answer("y", "stop", kernel::TokenUsage{10, 20, 30}), "gpt-x"));

  auto rows = Metering();
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[0].model, "cfg-model");
  EXPECT_EQ(rows[0].prompt_tokens, 1000);
  EXPECT_EQ(rows[0].completion_tokens, 500);
  EXPECT_EQ(rows[0].total_tokens, 1500);
  EXPECT_DOUBLE_EQ(rows[0].cost_estimate, 5.0);
  EXPECT_EQ(rows[0].created_at, clock_.Now());
  EXPECT_EQ(rows[1].model, "gpt-x");
  EXPECT_DOUBLE_EQ(rows[1].cost_estimate, 10 * 2.0 / 1000 + 20 * 6.0 / 1000);
}

// A failed model call has its input stored at the error, with an empty output, so the prompt that
// led to the failure can still be read. The failed tool gets a span but no text entry.
TEST_F(TraceHandlerTest, FailuresEndSpansFailedWithoutMeteringAndModelCallsKeepTheirInput) {
  auto handler = Handler();
  core::Context tool = handler->OnStart(bg_, kTool, std::string("{}"));
  handler->OnError(tool, kTool, core::Error::New("probe tool failure"));
  core::Context model = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  handler->OnError(model, kModel, core::Error::New("provider down"));

  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(2));
  EXPECT_EQ(spans[0].attrs, R"({"error":"probe tool failure","status":"failed"})");
  EXPECT_EQ(spans[1].attrs, R"({"error":"provider down","status":"failed"})");
  auto io = IO(spans[1].id);
  EXPECT_EQ(io.input, "user: hi");
  EXPECT_EQ(io.output, "");
  auto with_io = store::Spans(*store_).SpanIDsWithIO("trace-1");
  ASSERT_TRUE(with_io);
  EXPECT_THAT(*with_io, ElementsAre(spans[1].id));  // tools keep no text
  EXPECT_TRUE(Metering().empty());
}

TEST_F(TraceHandlerTest, AStreamIsRecordedOnItsOwnThreadWithOneLinePerFragment) {
  auto handler = Handler();
  core::Context model = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  // Four items but three chunks: the plain string is not a model answer, so it is neither counted
  // nor rendered. Usage and the model name arrive with the last fragment and give one metering row
  // for the whole stream.
  std::vector<kernel::CallbackOutput> items = {Output(kernel::AssistantMessage("Hel")),
                                               Output(kernel::AssistantMessage("lo")), std::string("not an answer"),
                                               Output(Answer(" world", "stop", kernel::TokenUsage{7, 3, 10}), "gpt-s")};
  core::Context after = handler->OnEndWithStreamOutput(model, kModel, kernel::StreamOf(std::move(items)));
  // Looking up an absent key merely shows that the returned context is usable.
  EXPECT_EQ(after.Value<int>("none"), nullptr);
  // Without this wait the checks below would race with the recording thread and could still find
  // the span running.
  handler->WaitStreams();

  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(1));
  EXPECT_EQ(spans[0].attrs, R"({"status":"completed","stream_chunks":3})");
  // Each fragment is rendered as a whole answer (and trimmed as one).
  EXPECT_EQ(IO(spans[0].id).output, "assistant: Hel\nassistant: lo\nassistant:  world");
  auto rows = Metering();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].model, "gpt-s");
  EXPECT_EQ(rows[0].total_tokens, 10);
}

// With held-back writes in the context nothing reaches the store until the
// owner flushes them; then the rows are those written at once otherwise
// (children under the root's row, the streamed answer's IO and metering),
// and after Close writes are made at once again.
TEST_F(TraceHandlerTest, HeldBackWritesReachTheStoreWhenFlushedInTheirOrder) {
  auto handler = Handler();
  auto writes = std::make_shared<StepWrites>();
  // The held-back writes travel in the context. The model and tool steps inherit them through the
  // agent's context, and so does the recording thread of the streamed answer.
  const core::Context ctx = WithStepWrites(bg_, writes);
  core::Context agent = handler->OnStart(ctx, kAgent, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  core::Context model = handler->OnStart(agent, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  handler->OnEndWithStreamOutput(model, kModel,
                                 kernel::StreamOf(std::vector<kernel::CallbackOutput>{
                                     Output(Answer("hello", "stop", kernel::TokenUsage{7, 3, 10}), "gpt-s")}));
  core::Context tool = handler->OnStart(agent, kTool, std::string("{}"));
  handler->OnError(tool, kTool, core::Error::New("boom"));
  // The recording must be finished before the flush; otherwise its writes might not be among the
  // held-back ones yet.
  handler->WaitStreams();
  EXPECT_TRUE(writes->Pending());
  EXPECT_THAT(Spans(), SizeIs(0));
  EXPECT_THAT(Metering(), SizeIs(0));

  // The children were started before the root had a row, yet after the flush their parent_id names
  // the root's real id. This depends on the root's insert being carried out before theirs.
  writes->Flush();
  EXPECT_FALSE(writes->Pending());
  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(3));
  const std::string root = std::to_string(spans[0].id);
  // The agent has not ended yet, so its row still shows the start attributes.
  EXPECT_EQ(spans[0].attrs, R"({"status":"running"})");
  EXPECT_EQ(spans[1].parent_id, root);
  EXPECT_EQ(spans[1].attrs, R"({"status":"completed","stream_chunks":1})");
  EXPECT_EQ(IO(spans[1].id).output, "assistant: hello");
  EXPECT_EQ(spans[2].parent_id, root);
  EXPECT_EQ(spans[2].attrs, R"({"error":"boom","status":"failed"})");
  ASSERT_THAT(Metering(), SizeIs(1));
  EXPECT_EQ(Metering()[0].model, "gpt-s");

  // Ending the agent after Close shows up in the store without another flush.
  writes->Close();
  handler->OnEnd(agent, kAgent, std::string("ok"));
  EXPECT_EQ(Spans()[0].attrs, R"({"status":"completed"})");
  EXPECT_TRUE(Warnings().empty());
}

// A read error ends the recording but does not fail the span: it is completed with the one
// fragment read before the error, and the error item is not counted as a chunk. The error itself
// survives in the warning, together with the trace id.
TEST_F(TraceHandlerTest, ABrokenStreamCompletesItsSpanWithWhatWasRead) {
  auto handler = Handler();
  core::Context model = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  std::vector<core::Result<kernel::CallbackOutput>> items = {Output(kernel::AssistantMessage("part")),
                                                             core::Fail(core::Error::New("connection reset"))};
  handler->OnEndWithStreamOutput(model, kModel, kernel::StreamOfResults(std::move(items)));
  handler->WaitStreams();

  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(1));
  EXPECT_EQ(spans[0].attrs, R"({"status":"completed","stream_chunks":1})");
  EXPECT_EQ(IO(spans[0].id).output, "assistant: part");
  EXPECT_THAT(Warnings(), ElementsAre("读取流式回调帧失败"));
  auto records = store_.log->Records("读取流式回调帧失败");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0]["trace_id"], "trace-1");
  EXPECT_EQ(records[0]["error"], "connection reset");
}

TEST_F(TraceHandlerTest, RefusedStoreWritesAreWarningsAndTheNotificationsGoOn) {
  auto handler = Handler();
  {
    // The block ends the life of the raw connection before the handler writes again.
    auto conn = store_.Raw();
    ASSERT_TRUE(conn.Exec("DROP TABLE trace_spans"));
    ASSERT_TRUE(conn.Exec("DROP TABLE metering"));
  }
  core::Context agent = handler->OnStart(bg_, kAgent, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  core::Context model = handler->OnStart(agent, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  EXPECT_EQ(handler->OnEnd(model, kModel, Output(Answer("x", "stop", kernel::TokenUsage{1, 1, 2}))).Value<int>("none"),
            nullptr);
  handler->OnEnd(agent, kAgent, std::string("x"));

  // The order follows the calls: two refused inserts at the starts of agent and model, then at the
  // model's end a span that was never stored and a refused metering row, then the agent's end. A
  // lost span therefore does not keep the usage from being metered, and a refused insert is
  // reported again at the end as an absent start.
  EXPECT_THAT(Warnings(), ElementsAre("写入 trace 跨度失败", "写入 trace 跨度失败", "trace 回调缺少起始 Span",
                                      "写入计量记录失败", "trace 回调缺少起始 Span"));
  auto insert = store_.log->Records("写入 trace 跨度失败");
  ASSERT_THAT(insert, SizeIs(2));
  EXPECT_EQ(insert[0]["trace_id"], "trace-1");
  EXPECT_EQ(insert[0]["span"], "leader");
  EXPECT_THAT(insert[0]["error"].get<std::string>(), ::testing::HasSubstr("写入 trace 跨度 \"leader\" 失败"));
  EXPECT_EQ(store_.log->Records("写入计量记录失败")[0]["model"], "cfg-model");
}

// Covers three separate failures: an end without any start, a span row that has vanished, and a
// text table that is gone. A failed completion does not stop the attempt to store the text, so the
// model's end alone gives two warnings.
TEST_F(TraceHandlerTest, CompletingAMissingSpanOrIOIsAWarning) {
  auto handler = Handler();
  handler->OnEnd(bg_, kTool, std::string("x"));  // no start seen
  core::Context model = handler->OnStart(bg_, kModel, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  {
    auto conn = store_.Raw();
    // Deleting the rows but keeping the table makes the completion fail with "not found", where
    // dropping the table would give an SQL error.
    ASSERT_TRUE(conn.Exec("DELETE FROM trace_spans"));
    ASSERT_TRUE(conn.Exec("DROP TABLE trace_span_io"));
  }
  handler->OnEnd(model, kModel, Output(Answer("x", "stop", std::nullopt)));
  EXPECT_THAT(Warnings(), ElementsAre("trace 回调缺少起始 Span", "完成 trace 跨度失败", "写入模型输入输出失败"));
  auto complete = store_.log->Records("完成 trace 跨度失败");
  EXPECT_EQ(complete[0]["span"], "Mock");
  EXPECT_THAT(complete[0]["error"].get<std::string>(), ::testing::HasSubstr("记录不存在"));
  EXPECT_TRUE(store_.log->Records("写入模型输入输出失败")[0].contains("span_id"));
}

TEST_F(TraceHandlerTest, ARestartedTopAgentReusesTheRootAndAnotherTopAgentIsItsChild) {
  auto handler = Handler();
  core::Context first = handler->OnStart(bg_, kAgent, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  handler->OnEnd(first, kAgent, std::string("stopped"));
  clock_.Advance(std::chrono::seconds(3));
  // Starting the top agent again from a fresh context adds no row. Its end overwrites the first
  // end and is measured from the first start, giving 3000 ms and not 0.
  core::Context again = handler->OnStart(bg_, kAgent, std::vector<kernel::Message>{kernel::UserMessage("hi")});
  // This agent also starts from a context without span state, yet it is attached to the existing
  // root instead of becoming a second one.
  core::Context other = handler->OnStart(bg_, kernel::RunInfo{"helper", "ChatModelAgent", "Agent"}, std::string("x"));
  handler->OnEnd(other, kernel::RunInfo{"helper", "ChatModelAgent", "Agent"}, std::string("x"));
  handler->OnEnd(again, kAgent, std::string("done"));

  auto spans = Spans();
  ASSERT_THAT(spans, SizeIs(2));
  EXPECT_EQ(spans[0].name, "leader");
  EXPECT_EQ(spans[0].duration_ms, 3000);  // since the first start
  EXPECT_EQ(spans[1].name, "helper");
  EXPECT_EQ(spans[1].parent_id, std::to_string(spans[0].id));
}

TEST_F(TraceHandlerTest, AStreamedInputIsClosedAtOnce) {
  auto handler = Handler();
  kernel::StreamReader<kernel::CallbackInput> input =
      kernel::StreamOf(std::vector<kernel::CallbackInput>{std::string("x")});
  // The reader is moved in, so the handler owns the stream from here on, and no span is made for
  // the step.
  handler->OnStartWithStreamInput(bg_, kModel, std::move(input));
  EXPECT_TRUE(Spans().empty());
}

TEST(ChatModelText, MessagesRenderLineByLineAndTrimmed) {
  struct Case {
    std::string name;
    std::vector<kernel::Message> input;
    std::string want;
  };
  kernel::Message roleless;
  // Trimming applies to the whole text, not to each content. The two leading spaces survive behind
  // the role, making three with the separator, while the trailing ones are at the end of the text
  // and go.
  roleless.content = "  spaced  ";
  kernel::Message reasoning = kernel::AssistantMessage("answer");
  reasoning.reasoning_content = "why";
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"empty message", {kernel::Message{}}, ""},
      {"no role", {roleless}, "message:   spaced"},
      {"reasoning first", {reasoning}, "reasoning: why\nassistant: answer"},
      {"tool calls",
       {kernel::AssistantMessage(
           "", {kernel::FunctionToolCall("c1", "a", "{}"), kernel::FunctionToolCall("c2", "b", "[]")})},
       "tool_call c1 a {}\ntool_call c2 b []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeChatModelInput(c.input), c.want);
  }
  kernel::Message user = kernel::UserMessage("hi");
  EXPECT_EQ(EncodeChatModelOutput(user), "assistant: hi");  // always as the assistant
}

}  // namespace
}  // namespace talveron::agent::runner
