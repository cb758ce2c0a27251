/*
 * Exercises the agent runner from configuration to its last event, plus the thread pool that runs
 * producers, using scripted models and small local tools in place of a real provider. A typical
 * test fills an AgentConfig, builds a runner, starts or resumes a run, drains the stream and
 * compares the event kinds as plain numbers. Tests on the store fixture share one database in
 * which the run "run-a" already exists, because an interrupted run is saved in its own row. The
 * producer tests compare global counts of live threads before and after, so they depend on nothing
 * else leaving producers behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/framework/agent_tool.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/model_error.h"
#include "internal/agent/kernel/stream_pipe.h"
#include "internal/agent/runner/agent_tool_marker.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/producer_pool.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/agent/runner/tool_interrupt.h"
#include "internal/store/metering.h"
#include "internal/store/runs.h"
#include "internal/store/spans.h"
#include "internal/store/store_testing.h"

namespace talveron::agent::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Call recording is switched on before use so that a test can later read what the model was sent
// through CallInputs. The replies are used up across calls, so a runner that resumes with the same
// model object continues at the next reply instead of at the first.
std::shared_ptr<kernel::MockChatModel> Mock(std::vector<kernel::MockReply> script) {
  auto model = std::make_shared<kernel::MockChatModel>();
  model->RecordCalls();
  model->SetScript(std::move(script));
  return model;
}

// A reply with empty text and one tool call, so the model call adds no text event in front of the
// tool call event.
kernel::MockReply CallTool(std::string id, std::string name, std::string args) {
  return kernel::MockReply{"", {kernel::FunctionToolCall(std::move(id), std::move(name), std::move(args))}};
}

// The config comes by value, so a test can change its own copy and build again. A failed build is
// recorded as a test failure and gives null.
std::shared_ptr<Runner> Build(AgentConfig config) {
  auto runner = BuildAgent(core::Context::Background(), config);
  EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().Message());
  return runner ? *runner : nullptr;
}

// Takes the whole Result so that a run that failed to start is reported here with its message and
// yields an empty list. Otherwise it blocks in Next until the stream ends, which means the run
// must be able to finish, or be cancelled, before this is called.
std::vector<Event> Drain(core::Result<EventStream> stream) {
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Message());
  std::vector<Event> events;
  if (!stream) return events;
  while (auto event = stream->Next()) events.push_back(std::move(*event));
  return events;
}

// The numbers in the expectations are EventKind values: 1 text, 2 reasoning, 3 tool call, 4 tool
// result, 5 done, 6 error, 7 interrupted, 8 sub-agent text, 9 sub-agent result. Comparing the full
// list also proves that no extra event was sent and that the order held.
std::vector<int> Kinds(const std::vector<Event>& events) {
  std::vector<int> kinds;
  for (const auto& e : events) kinds.push_back(static_cast<int>(e.kind));
  return kinds;
}

// Turns a plain function into a tool. The function runs on whichever thread runs the agent, so
// whatever it captures by reference must outlive the run.
class FuncTool final : public framework::Tool {
 public:
  using Fn = std::function<core::Result<std::string>(const core::Context&, std::string_view)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  kernel::ToolInfo Info(const core::Context&) const override { return {name_, "d", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view args) override {
    return fn_(ctx, args);
  }

 private:
  std::string name_;
  Fn fn_;
};

// Puts "echo " in front of the raw argument text without parsing it: the arguments {"a":1} come
// back as echo {"a":1}, which shows that they arrive unchanged.
std::shared_ptr<framework::Tool> Echo() {
  return std::make_shared<FuncTool>("echo", [](const core::Context&, std::string_view a) {
    return core::Result<std::string>("echo " + std::string(a));
  });
}

// Approval through the runner's interrupt primitives; reports what the
// re-run saw.
std::shared_ptr<framework::Tool> Approval(std::vector<std::string>& seen) {
  // The list is captured by reference and must outlive the tool. The tool has no memory of its
  // own: which pass it is in comes from the context alone, which is why a newly built runner can
  // finish a call that another one began.
  return std::make_shared<FuncTool>("approve", [&seen](const core::Context& ctx, std::string_view) {
    // The first pass stops here without noting anything, so the list holds re-runs only.
    if (!ToolCallWasInterrupted(ctx)) {
      return core::Result<std::string>(core::Fail(InterruptToolCall(ctx, std::string("批准吗？"))));
    }
    // Three answers come back: whether this call is the one being resumed, whether data of type
    // bool came with it, and the value. Resume data of another type, such as a string, gives
    // target without data and is noted as "target none".
    auto [target, has, yes] = ToolCallResumed<bool>(ctx);
    seen.push_back(std::string(target ? "target" : "other") + (has ? (yes ? " true" : " false") : " none"));
    // Without a usable answer the call must interrupt again, this time with empty info; returning
    // a text here would let the agent go on as if the approval had been settled.
    if (!has) return core::Result<std::string>(core::Fail(InterruptToolCall(ctx, std::any())));
    return core::Result<std::string>(yes ? "done" : "refused");
  });
}

// A delegation tool: the framework's agent tool with the runner's mark.
class Delegation final : public framework::Tool, public AgentToolMarker {
 public:
  Delegation(std::string name, std::shared_ptr<const framework::Agent> agent)
      : name_(std::move(name)),
        agent_name_(agent->Name()),
        inner_(framework::NewAgentTool(agent, {name_, "d", "{}"})) {}
  kernel::ToolInfo Info(const core::Context& ctx) const override { return inner_->Info(ctx); }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view args) override {
    return inner_->InvokableRun(ctx, args);
  }
  std::string DelegationToolName() const override { return name_; }
  std::string SubAgentName() const override { return agent_name_; }

 private:
  // Must stay declared before inner_: members are initialised in declaration order, and the inner
  // tool's info is built from this member after the constructor parameter has been moved from.
  std::string name_;
  std::string agent_name_;
  std::shared_ptr<framework::Tool> inner_;
};

// Streams the fragments of its script, one list per call.
class FragmentModel final : public kernel::ChatModel {
 public:
  explicit FragmentModel(std::vector<std::vector<core::Result<kernel::Message>>> calls) : calls_(std::move(calls)) {}
  core::Result<kernel::Message> Generate(const core::Context&, const std::vector<kernel::Message>&,
                                         const kernel::CallOptions&) override {
    // A failure here makes it visible if a run ever takes the non-streaming path, since the events
    // would then carry this error.
    return core::Fail("not used");
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context&, const std::vector<kernel::Message>&,
                                                             const kernel::CallOptions&) override {
    // Calls past the end of the script repeat its last list: with one list, calls 0 and 1 both
    // play list 0. The script needs at least one list. The counter is atomic because model calls
    // come from producing threads, not from the test's thread.
    const std::size_t n = next_++;
    return kernel::StreamOfResults<kernel::Message>(calls_.at(std::min(n, calls_.size() - 1)));
  }

 private:
  std::vector<std::vector<core::Result<kernel::Message>>> calls_;
  std::atomic<std::size_t> next_{0};
};

// Splits the total with integer division and gives the remainder to the second number, so the two
// parts add up exactly: 150 becomes 50 and 100, and 100 would become 33 and 67. A total of 0 gives
// a usage that is present but all zero, the case the runner has to ignore.
kernel::Message Fragment(std::string content, int64_t total) {
  kernel::Message m = kernel::AssistantMessage(std::move(content));
  m.response_meta = kernel::ResponseMeta{"", kernel::TokenUsage{total / 3, total - total / 3, total}};
  return m;
}

// Blocks until its context ends.
class HangingModel final : public kernel::ChatModel {
 public:
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>&,
                                         const kernel::CallOptions&) override {
    // Err is read only after Wait has returned, when the context has ended and an error is there
    // to dereference.
    ctx.Wait();
    return core::Fail(*ctx.Err());
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& m,
                                                             const kernel::CallOptions& o) override {
    // Blocks while the stream is still being opened, so a cancellation hits the model call itself
    // and not the reading of fragments; StallingStreamModel covers the second case.
    auto answer = Generate(ctx, m, o);
    if (!answer) return core::Fail(answer.error());
    return kernel::StreamOf<kernel::Message>({*answer});
  }
};

TEST(BuildAgent, ChecksTheConfiguration) {
  auto ts = store::OpenTestStore();
  TestStoreAreas areas{*ts};
  AgentConfig no_model;
  // This config breaks two rules at once, a missing model and a store without a logger, so the
  // message shows which check comes first.
  no_model.store = areas.Areas();  // and no logger: the model is checked first
  EXPECT_EQ(BuildAgent(core::Context::Background(), no_model).error().Message(), "AgentConfig.Model 不能为空");
  AgentConfig no_logger;
  no_logger.model = Mock({});
  no_logger.store = areas.Areas();
  EXPECT_EQ(BuildAgent(core::Context::Background(), no_logger).error().Message(),
            "AgentConfig.Store 非空时 Logger 必填（TraceHandler 依赖）");

  AgentConfig plain;
  plain.model = Mock({});
  EXPECT_EQ(Build(plain)->Name(), "talveron-agent");
  // Zero and negative limits fall back to 20 iterations, while positive ones are taken as they
  // are, down to 1.
  for (auto [turns, limit] : std::vector<std::pair<int, int>>{{0, 20}, {-3, 20}, {1, 1}, {7, 7}}) {
    plain.max_turns = turns;
    EXPECT_EQ((*BuildChatAgent(core::Context::Background(), plain))->MaxIterations(), limit) << turns;
  }
  // The dot in a tool name becomes an underscore, so "robot.run" is listed as "robot_run", and an
  // entry mapped to false is left out instead of being listed as a tool.
  plain.return_directly = {{"robot.run", true}, {"robot.stop", false}};
  EXPECT_THAT((*BuildChatAgent(core::Context::Background(), plain))->ReturnDirectly(), ElementsAre("robot_run"));
  EXPECT_FALSE((*BuildChatAgent(core::Context::Background(), plain))->EmitsInternalEvents());
}

TEST(Runner, EmptyInputStartsNothing) {
  AgentConfig config;
  config.model = Mock({});
  auto runner = Build(config);
  // The count is taken after the build and before the call, so that a producer started by mistake
  // for the empty input would show as a difference.
  const int before = ActiveEventProducers();
  auto stream = runner->RunMessages(core::Context::Background(), {}, {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(), "运行输入必须包含非空的最新消息");
  EXPECT_EQ(ActiveEventProducers(), before);
}

TEST(Runner, ThinkTagsCutAcrossFragmentsGiveReasoningThenText) {
  auto model = Mock({});
  // Joined, the fragments read <think>a</think>b, but both tags are cut in the middle. The
  // splitter has to hold back "<th" and "</th" until the next fragment decides them; sent on at
  // once, they would appear as text and give more than the two deltas expected.
  model->SetStreamResponse({"<th", "ink>a</th", "ink>b"});
  AgentConfig config;
  config.model = model;
  // The caller's only handle to the runner is a temporary that is gone after this statement, while
  // the stream is read later. A stream therefore cannot count on its caller to keep the runner
  // alive.
  auto stream = Build(config)->Run(core::Context::Background(), {}, "hi");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->TraceID(), "");  // no store, no trace
  auto events = Drain(std::move(stream));
  ASSERT_THAT(Kinds(events), ElementsAre(2, 1, 5));
  EXPECT_EQ(events[0].text, "a");
  EXPECT_EQ(events[0].turns, 1);
  EXPECT_EQ(events[1].text, "b");
  EXPECT_EQ(events[1].turns, 1);
  EXPECT_EQ(events[2].turns, 1);
  EXPECT_EQ(events[2].usage, (Usage{10, 20, 30}));
}

TEST(Runner, ToolCallThenAnswerCountsTwoTurnsAndAddsUsage) {
  AgentConfig config;
  // Two replies mean two model calls: the first asks for the tool, and its result sends the agent
  // back to the model for the answer. The mock reports 10, 20 and 30 tokens per call, so the done
  // event carries the sums 20, 40 and 60.
  config.model = Mock({CallTool("c1", "echo", "{\"a\":1}"), kernel::MockReply{"fine", {}}});
  config.tools = {Echo()};
  config.instruction = "be brief";
  auto events = Drain(Build(config)->Run(core::Context::Background(), {}, "hi"));
  ASSERT_THAT(Kinds(events), ElementsAre(3, 4, 1, 5));
  EXPECT_EQ(events[0].tool_name, "echo");
  EXPECT_EQ(events[0].call_id, "c1");
  EXPECT_EQ(events[0].arguments, "{\"a\":1}");
  EXPECT_EQ(events[1].text, "echo {\"a\":1}");
  EXPECT_EQ(events[1].call_id, "c1");
  EXPECT_EQ(events[2].turns, 2);
  EXPECT_EQ(events[3].turns, 2);
  EXPECT_EQ(events[3].usage, (Usage{20, 40, 60}));
  // The instruction is not part of the history passed in; it has to arrive as the first message of
  // the first model call.
  auto inputs = std::static_pointer_cast<kernel::MockChatModel>(config.model)->CallInputs();
  EXPECT_EQ(inputs.at(0).at(0), kernel::SystemMessage("be brief"));
}

TEST(Runner, LastReportedUsageOfAStreamCountsAndBrokenStreamsFail) {
  struct Case {
    std::string name;
    std::vector<core::Result<kernel::Message>> fragments;
    std::vector<int> kinds;
    std::string error;
    Usage usage;
  };
  // This time-out is recognised by the deadline error wrapped inside it, and the message keeps the
  // whole chain of causes.
  const core::Error timeout = core::Error::Wrap("Post \"https://x\"", core::ErrDeadlineExceeded);
  // A driver's network time-out, known by what the error carries, not its text.
  const core::Error network_timeout =
      core::Error::New("请求超时").WithData(kernel::ModelRequestFailure{"openai", 0, true, true});
  // Differs from the time-out above in the text and in the last flag of the attached data, and
  // that is enough to get the general message of a broken stream instead of the time-out one.
  const core::Error network_refused =
      core::Error::New("连接被拒绝").WithData(kernel::ModelRequestFailure{"openai", 0, true, false});
  // In the first case the zero total is skipped and 150 replaces 120, since fragments report
  // running totals; adding them would give 270. In the failing cases text that came before the
  // break is still delivered, and two errors follow it.
  std::vector<Case> cases = {
      {"running totals", {Fragment("a", 0), Fragment("b", 120), Fragment("c", 150)}, {1, 1, 1, 5}, "", {50, 100, 150}},
      {"broken stream",
       {Fragment("a", 0), core::Fail(core::Error::New("reset"))},
       {1, 6, 6},
       "读取模型流式帧失败: reset",
       {}},
      {"timeout",
       {core::Fail(timeout)},
       {6, 6},
       "模型请求超时（timeout_seconds，默认 300）：整次流式读取超过 HTTP 时限: Post \"https://x\": context deadline "
       "exceeded",
       {}},
      {"driver timeout",
       {Fragment("a", 0), core::Fail(network_timeout)},
       {1, 6, 6},
       "模型请求超时（timeout_seconds，默认 300）：整次流式读取超过 HTTP 时限: 请求超时",
       {}},
      {"driver network failure", {core::Fail(network_refused)}, {6, 6}, "读取模型流式帧失败: 连接被拒绝", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config;
    config.model =
        std::make_shared<FragmentModel>(std::vector<std::vector<core::Result<kernel::Message>>>{c.fragments});
    auto events = Drain(Build(config)->Run(core::Context::Background(), {}, "hi"));
    EXPECT_EQ(Kinds(events), c.kinds);
    if (c.error.empty()) {
      EXPECT_EQ(events.back().usage, c.usage);
    } else {
      // The stream's own error, then the agent's failure.
      EXPECT_EQ(events[events.size() - 2].err->Message(), c.error);
    }
  }
}

TEST(Runner, DelegationCallsReportSubAgentOutputAndResultWithTask) {
  // The task is the "task" field when the arguments are JSON that has one, and otherwise the
  // argument text as it stands, so a model that ignores the schema still gets a readable task.
  for (auto [args, task] : std::vector<std::pair<std::string, std::string>>{{"{\"task\":\"find it\"}", "find it"},
                                                                            {"plain words", "plain words"}}) {
    SCOPED_TRACE(args);
    AgentConfig inner;
    inner.name = "query";
    inner.model = Mock({CallTool("s1", "echo", "q"), kernel::MockReply{"<think>r</think>sub answer", {}}});
    inner.tools = {Echo()};
    auto sub = *BuildChatAgent(core::Context::Background(), inner);

    AgentConfig outer;
    outer.name = "leader";
    outer.model = Mock({CallTool("d1", "ask_query", args), kernel::MockReply{"all done", {}}});
    outer.tools = {std::make_shared<Delegation>("ask_query", sub)};
    // Naming a checkpoint without a store is allowed, and a run that is not interrupted ends in
    // the ordinary way.
    auto events = Drain(Build(outer)->RunWithCheckpoint(core::Context::Background(), {}, "go", "cp-1"));
    // The first two events belong to the sub-agent's echo call. The delegation call d1 itself
    // shows up neither as 3 nor as 4; its outcome is the single 9.
    ASSERT_THAT(Kinds(events), ElementsAre(3, 4, 2, 8, 9, 1, 5));
    EXPECT_EQ(events[0].agent_id, "query");  // the sub-agent's tool call
    EXPECT_EQ(events[0].tool_name, "echo");
    EXPECT_EQ(events[1].agent_id, "query");
    EXPECT_EQ(events[2].agent_id, "query");
    EXPECT_EQ(events[2].text, "r");
    EXPECT_EQ(events[3].text, "sub answer");
    EXPECT_EQ(events[3].turns, 1);  // during the leader's first model call
    EXPECT_EQ(events[4].agent_id, "query");
    EXPECT_EQ(events[4].task, task);
    // The result keeps the sub-agent's answer whole, think tags included, while the deltas before
    // it were already split into "r" and "sub answer".
    EXPECT_EQ(events[4].text, "<think>r</think>sub answer");
    // Only the leader's own model calls count: the sub-agent made two more, yet the total is 2.
    EXPECT_EQ(events[6].turns, 2);
  }
}

// Prepares a run that stops for approval on its first model call and answers "ok" once the tool
// returns. Tests replace parts of the config before they build, so a change to it here affects
// every test that does not.
class RunnerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::RunSession run;
    // The run's identifier doubles as the checkpoint identifier. The row has to exist before a run
    // starts, because saving an interrupt updates it and fails when there is none.
    run.id = "run-a";
    run.status = "running";
    run.agent_name = "probe";
    ASSERT_TRUE(store::Runs(*ts_).CreateRunSession(run));
    config_.model = Mock({CallTool("c1", "approve", "{}"), kernel::MockReply{"ok", {}}});
    config_.tools = {Approval(seen_)};
    config_.store = areas_.Areas();
    config_.logger = std::make_shared<log::Logger>(ts_.logger);
  }

  // Gives nothing when the row holds no checkpoint; the read itself is expected to succeed.
  std::optional<std::string> Checkpoint(const std::string& id) { return *store::Runs(*ts_).GetRunCheckpoint(id); }

  // Declaration order matters: the areas are built from the store and so must come after it, and
  // the config, whose tool refers to the list of noted answers, comes last and is destroyed first.
  store::TestStore ts_ = store::OpenTestStore();
  TestStoreAreas areas_{*ts_};
  std::vector<std::string> seen_;
  AgentConfig config_;
};

TEST_F(RunnerStoreTest, InterruptIsSavedInTheRunAndResumedByItsId) {
  auto runner = Build(config_);
  auto first = Drain(runner->RunWithCheckpoint(core::Context::Background(), {}, "go", "run-a"));
  ASSERT_THAT(Kinds(first), ElementsAre(3, 7));
  ASSERT_EQ(first[1].interrupts.size(), 1u);
  const std::string id = first[1].interrupts[0].id;
  EXPECT_EQ(std::any_cast<std::string>(first[1].interrupts[0].info), "批准吗？");
  EXPECT_EQ(first[1].turns, 1);
  EXPECT_EQ(first[1].usage, (Usage{10, 20, 30}));
  ASSERT_TRUE(Checkpoint("run-a"));

  // Data of another type: the call is a target without data and stops again.
  auto second = Drain(runner->Resume(core::Context::Background(), "run-a", {{id, std::string("yes")}}));
  ASSERT_THAT(Kinds(second), ElementsAre(7));
  EXPECT_EQ(second[0].interrupts[0].id, id);

  // A new runner (as after a restart) resumes from the row alone.
  auto third = Drain(Build(config_)->Resume(core::Context::Background(), "run-a", {{id, true}}));
  ASSERT_THAT(Kinds(third), ElementsAre(4, 1, 5));
  EXPECT_EQ(third[0].text, "done");
  // The count starts anew with each stream: the call before the stop was reported with the
  // interrupt, and this stream made one call of its own.
  EXPECT_EQ(third[2].turns, 1);
  EXPECT_THAT(seen_, ElementsAre("target none", "target true"));
}

TEST_F(RunnerStoreTest, ResumeFailsWithoutCheckpointOrWithCorruptBytesAndLeavesTheRow) {
  auto runner = Build(config_);
  // The row exists but nothing was saved in it yet, which counts as a missing checkpoint just as
  // an unknown identifier would need to.
  auto missing = runner->Resume(core::Context::Background(), "run-a", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "从断点 \"run-a\" 恢复失败: 断点不存在");

  {
    // The block gives up the raw access before the runner uses the store again.
    auto s = ts_.Raw();
    ASSERT_TRUE(s.Exec("UPDATE run_sessions SET checkpoint = 'garbage' WHERE id = 'run-a'", {}));
  }
  auto corrupt = runner->Resume(core::Context::Background(), "run-a", {});
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_THAT(corrupt.error().Message(), StartsWith("从断点 \"run-a\" 恢复失败: 断点数据损坏: "));
  // A failed resume must not clear or rewrite the saved bytes, even when they cannot be read.
  EXPECT_EQ(Checkpoint("run-a"), "garbage");

  // A run that is no run session cannot be saved: the interrupt becomes an error.
  auto unsaved = Drain(runner->RunWithCheckpoint(core::Context::Background(), {}, "go", "run-none"));
  ASSERT_THAT(Kinds(unsaved), ElementsAre(3, 6));
  EXPECT_THAT(unsaved[1].err->Message(), HasSubstr("保存 run session \"run-none\" 的断点失败"));
}

TEST_F(RunnerStoreTest, InterruptedDelegationResumesTheSubAgentAndKeepsTheTask) {
  AgentConfig inner;
  inner.name = "query";
  inner.model = Mock({CallTool("s1", "approve", "{}"), kernel::MockReply{"sub answer", {}}});
  inner.tools = {Approval(seen_)};
  auto sub = *BuildChatAgent(core::Context::Background(), inner);
  // Copying the fixture's config brings along the store and the logger, without which the leader
  // could not be saved at its interrupt.
  AgentConfig outer = config_;
  outer.name = "leader";
  outer.model = Mock({CallTool("d1", "ask_query", "{\"task\":\"find it\"}"), kernel::MockReply{"all done", {}}});
  outer.tools = {std::make_shared<Delegation>("ask_query", sub)};
  // The same runner serves both the run and the resume, since it keeps state per checkpoint
  // between the two streams.
  auto runner = Build(outer);

  auto first = Drain(runner->RunWithCheckpoint(core::Context::Background(), {}, "go", "run-a"));
  ASSERT_THAT(Kinds(first), ElementsAre(3, 7));  // the sub-agent's call of approve, then the stop
  EXPECT_EQ(first[0].agent_id, "query");
  // A sub-agent's tool call carries no model call number, unlike the leader's events.
  EXPECT_TRUE(first[0].turns == 0);
  EXPECT_EQ(first[1].turns, 1);
  const std::string id = first[1].interrupts.at(0).id;
  EXPECT_EQ(std::any_cast<std::string>(first[1].interrupts[0].info), "批准吗？");

  // The identifier names the approval inside the sub-agent, not the delegation call around it, yet
  // resuming the leader with it reaches the inner tool. The leader's model is not asked for d1
  // again; it is called only once the sub-agent has answered.
  auto second = Drain(runner->Resume(core::Context::Background(), "run-a", {{id, true}}));
  ASSERT_THAT(Kinds(second), ElementsAre(4, 8, 9, 1, 5));
  EXPECT_EQ(second[0].agent_id, "query");
  EXPECT_EQ(second[0].text, "done");
  EXPECT_EQ(second[2].task, "find it");  // filed before the stop, reported after the resume
  EXPECT_EQ(second[2].text, "sub answer");
  EXPECT_EQ(second[4].turns, 1);
  EXPECT_THAT(seen_, ElementsAre("target true"));
}

// A stream that gives one fragment, then waits for its context to end, as
// a model driver's stream does when the provider stalls.
class StallingStreamModel final : public kernel::ChatModel {
 public:
  core::Result<kernel::Message> Generate(const core::Context&, const std::vector<kernel::Message>&,
                                         const kernel::CallOptions&) override {
    return core::Fail("not used");
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>&,
                                                             const kernel::CallOptions&) override {
    class Source final : public kernel::StreamSource<kernel::Message> {
     public:
      // Keeps its own context, because Next is called after Stream has returned.
      explicit Source(core::Context ctx) : ctx_(std::move(ctx)) {}
      core::Result<std::optional<kernel::Message>> Next() override {
        if (!sent_) {
          sent_ = true;
          return std::optional<kernel::Message>(kernel::AssistantMessage("partial"));
        }
        // From the second call on, Next blocks until the context ends and then fails with its
        // error. Nothing else wakes it.
        ctx_.Wait();
        return core::Fail(*ctx_.Err());
      }
      // Does not release a fetch that is already waiting, so a run that relied on closing the
      // stream instead of ending its context would hang.
      void Close() override {}

     private:
      core::Context ctx_;
      bool sent_ = false;
    };
    return kernel::StreamReader<kernel::Message>(std::make_unique<Source>(ctx));
  }
};

store::MeteringFilter MeteringOf(std::string trace_id) {
  store::MeteringFilter filter;
  filter.trace_id = std::move(trace_id);
  return filter;
}

// A failed query is recorded and gives an empty list, so callers check the size before they index.
std::vector<store::Span> SpansOf(store::Store& st, const std::string& trace_id) {
  auto spans = store::Spans(st).QuerySpans(trace_id);
  EXPECT_TRUE(spans) << spans.error().Message();
  return spans ? *spans : std::vector<store::Span>{};
}

TEST_F(RunnerStoreTest, ATracedRunIsRecordedBeforeItsLastEvent) {
  auto model = Mock({kernel::MockReply{"ok", {}}});
  model->SetStreamResponse({"one ", "two ", "three"});
  config_.model = model;
  config_.model_name = "mock-model";
  config_.price = llm::Price{2.0, 6.0};
  auto stream =
      Build(config_)->RunMessages(core::Context::Background(), {kernel::UserMessage("hi")}, RunOptions{"", "tr-1"});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->TraceID(), "tr-1");
  std::optional<Event> last;
  while (auto event = stream->Next()) {
    last = std::move(event);
    // Stops at the done event without asking for the end of the stream; reading on could hide
    // recordings that finish late.
    if (last->kind == EventKind::kDone) break;
  }
  ASSERT_TRUE(last && last->kind == EventKind::kDone);
  // Read as the done event arrives: the recordings are complete already.
  auto spans = SpansOf(*ts_, "tr-1");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].kind, "Agent");
  EXPECT_EQ(spans[0].name, "talveron-agent");
  EXPECT_EQ(spans[0].parent_id, "");
  EXPECT_EQ(spans[0].attrs, R"({"status":"completed"})");
  EXPECT_EQ(spans[1].kind, "ChatModel");
  EXPECT_EQ(spans[1].parent_id, std::to_string(spans[0].id));
  EXPECT_EQ(spans[1].attrs, R"({"status":"completed","stream_chunks":3})");
  auto io = store::Spans(*ts_).GetSpanIO("tr-1", spans[1].id);
  ASSERT_TRUE(io);
  // The recorded output has one line per fragment, with the trailing blanks gone: three fragments,
  // three lines, in the order they were streamed.
  EXPECT_EQ(io->output, "assistant: one\nassistant: two\nassistant: three");
  EXPECT_EQ(io->input, "user: hi");
  auto rows = store::MeteringLog(*ts_).QueryMetering(MeteringOf("tr-1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].model, "mock-model");
  EXPECT_EQ((*rows)[0].agent, "talveron-agent");
  EXPECT_EQ((*rows)[0].total_tokens, 30);
  // Prices apply per thousand tokens, separately for each direction: 10 input tokens at 2.0 give
  // 0.02 and 20 output tokens at 6.0 give 0.12, together 0.14.
  EXPECT_DOUBLE_EQ((*rows)[0].cost_estimate, 10 * 2.0 / 1000 + 20 * 6.0 / 1000);
}

TEST_F(RunnerStoreTest, AnInterruptedAndResumedRunKeepsOneRootAndOneTraceID) {
  auto runner = Build(config_);
  auto first_stream =
      runner->RunMessages(core::Context::Background(), {kernel::UserMessage("go")}, RunOptions{"run-a", ""});
  ASSERT_TRUE(first_stream.has_value());
  const std::string trace_id = first_stream->TraceID();
  EXPECT_EQ(trace_id.size(), 36u);
  auto first = Drain(std::move(first_stream));
  ASSERT_THAT(Kinds(first), ElementsAre(3, 7));
  auto stopped = SpansOf(*ts_, trace_id);
  ASSERT_FALSE(stopped.empty());
  // The root span is already closed as completed at the interrupt, so the resume cannot count on
  // finding it open.
  EXPECT_EQ(stopped[0].attrs, R"({"status":"completed"})");

  auto second_stream = runner->Resume(core::Context::Background(), "run-a", {{first[1].interrupts[0].id, true}});
  ASSERT_TRUE(second_stream.has_value());
  EXPECT_EQ(second_stream->TraceID(), trace_id);
  ASSERT_THAT(Kinds(Drain(std::move(second_stream))), ElementsAre(4, 1, 5));
  int roots = 0;
  // Spans written after the resume must hang under the root from before the stop; a second root
  // would split one run into two in the trace.
  for (const auto& span : SpansOf(*ts_, trace_id)) {
    if (span.parent_id.empty()) ++roots;
    if (span.kind != "Agent") {
      EXPECT_EQ(span.parent_id, std::to_string(stopped[0].id));
    }
  }
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(SpansOf(*ts_, trace_id).size(), 5u);  // agent, two model calls, the tool started twice
}

TEST_F(RunnerStoreTest, RefusedTraceWritesNeverFailTheRun) {
  {
    auto s = ts_.Raw();
    ASSERT_TRUE(s.Exec("DROP TABLE trace_spans", {}));
  }
  config_.model = Mock({kernel::MockReply{"fine", {}}});
  // With the table gone, no span can be stored. The run still gives its text and its done event,
  // and the trouble shows only in the log: the failed write, and then the end callback that finds
  // no started span.
  auto events = Drain(Build(config_)->Run(core::Context::Background(), {}, "hi"));
  ASSERT_THAT(Kinds(events), ElementsAre(1, 5));
  EXPECT_FALSE(ts_.log->Records("写入 trace 跨度失败").empty());
  EXPECT_FALSE(ts_.log->Records("trace 回调缺少起始 Span").empty());
}

// The model stalls after its first fragment until the run is cancelled: the
// stream recording's copy waits in that fetch, and the first event must
// still reach the reader (who then cancels).
TEST_F(RunnerStoreTest, ACancelledRunEndsItsStreamRecordings) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  config_.model = std::make_shared<StallingStreamModel>();
  auto stream = Build(config_)->RunMessages(ctx, {kernel::UserMessage("hi")}, RunOptions{"", "tr-c"});
  ASSERT_TRUE(stream.has_value());
  auto first = stream->Next();
  ASSERT_TRUE(first && first->kind == EventKind::kTextDelta);
  // Ending the context is what frees both the run and the recording's copy of the stream. Draining
  // first would block for good, as the model sends nothing more by itself.
  cancel();
  auto rest = Drain(std::move(stream));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, EventKind::kError);
  auto spans = SpansOf(*ts_, "tr-c");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].kind, "ChatModel");
  // The recording closes with the one fragment it had received, and its status is completed
  // although the run itself ended with an error.
  EXPECT_EQ(spans[1].attrs, R"({"status":"completed","stream_chunks":1})");
}

TEST(RunnerProducer, StopsWhenTheReaderLeavesOrTheContextEndsUnread) {
  const int producers = ActiveEventProducers();
  const int tasks = kernel::ActiveStreamTasks();
  auto model = Mock({});
  // Far more fragments than the stream's queue holds, so a producer that nobody reads from has to
  // block on a full queue, and leaving has to wake it there.
  std::vector<std::string> chunks(200, "x");
  model->SetStreamResponse(chunks);
  AgentConfig config;
  config.model = model;
  auto runner = Build(config);

  {  // The reader takes one event and closes.
    auto stream = runner->Run(core::Context::Background(), {}, "hi");
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(stream->Next().has_value());
    // The counts are compared right after Close, so Close may return only once the producing
    // thread and the stream tasks have ended.
    stream->Close();
    EXPECT_EQ(ActiveEventProducers(), producers);
    EXPECT_EQ(kernel::ActiveStreamTasks(), tasks);
    EXPECT_FALSE(stream->Next().has_value());
  }
  {  // The reader drops the stream without reading.
    auto stream = runner->Run(core::Context::Background(), {}, "hi");
    ASSERT_TRUE(stream.has_value());
  }
  EXPECT_EQ(ActiveEventProducers(), producers);
  {  // The context ends while nobody reads a full queue: the producer ends by itself.
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    auto stream = runner->Run(ctx, {}, "hi");
    ASSERT_TRUE(stream.has_value());
    cancel();
    // Waits without reading and while the stream is still alive, which proves that the ended
    // context alone stops the producer, not the destructor.
    stream->Wait();
    EXPECT_EQ(ActiveEventProducers(), producers);
    EXPECT_EQ(kernel::ActiveStreamTasks(), tasks);
  }
}

TEST(RunnerProducer, CancelDuringModelCallEndsWithErrorAndNoDone) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  AgentConfig config;
  config.model = std::make_shared<HangingModel>();
  auto stream = Build(config)->Run(ctx, {}, "hi");
  cancel();
  auto events = Drain(std::move(stream));
  // One error and nothing else: no fragment stream was ever opened, so there is no separate stream
  // failure before it, and a done event would wrongly mark the run as finished.
  ASSERT_THAT(Kinds(events), ElementsAre(6));
  EXPECT_EQ(events[0].err->Message(), "context canceled");
}

}  // namespace
}  // namespace talveron::agent::runner

namespace talveron::agent::runner {
namespace {

TEST(ProducerPool, TasksNeverWaitBehindEachOtherAndWorkersAreReused) {
  ProducerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  // Holds its worker until released. The counter and the flag change only under the mutex, so no
  // waiter can miss a change between its check and its sleep.
  auto task = [&] {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
    cv.notify_all();
  };
  for (int i = 0; i < 3; ++i) pool.Submit(task);
  {
    std::unique_lock lock(mu);
    // If a task waited behind another, the count would stop below 3 and this wait would never end,
    // so a break in the rule shows as a hang, not as a failed comparison.
    cv.wait(lock, [&] { return running == 3; });  // all three at once: none queued behind another
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return running == 0; });
  }
  EXPECT_EQ(pool.Workers(), 3);
  // A worker counts as idle only once it is back waiting; the next task
  // must go to one of them, so wait until all three are.
  while (pool.IdleWorkers() < 3) std::this_thread::yield();
  std::atomic<bool> ran{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  pool.Submit([&] {
    std::lock_guard lock(done_mu);
    ran = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mu);
  // The condition is checked before sleeping, so it does not matter whether the task ran before or
  // after this thread took the lock.
  done_cv.wait(lock, [&] { return ran.load(); });
  EXPECT_LE(pool.Workers(), 3);  // an idle worker took it
}

}  // namespace
}  // namespace talveron::agent::runner
