/*
 * Exercises the agent loop, nested agents, callbacks and checkpoints from end to end, with
 * scripted models and small tools in place of real ones. A test builds an agent with Cfg and
 * MakeAgent, starts it through TestRunner, and compares the events that Drain reduces to short
 * strings. TestRunner runs the agent on its own thread, and a reader has to be drained or closed
 * for that run to finish. Interrupt tests pass state between runs only through a
 * MemoryCheckpointStore and the identifiers of the reported points. The last tests encode and
 * decode checkpoint bytes directly and resume from damaged ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>

#include "internal/agent/framework/checkpoint_store_testing.h"
#include "internal/agent/framework/framework.h"
#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/callbacks_testing.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/stream_pipe.h"
#include "internal/tool/call_id.h"
#include "pkg/core/json.h"

namespace talveron::agent::framework {
namespace {

using kernel::FunctionToolCall;
using kernel::Message;
using kernel::MockReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool with a fixed name whose behaviour the test gives.
class FuncTool final : public Tool {
 public:
  using Fn = std::function<core::Result<std::string>(const core::Context&, std::string_view)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  kernel::ToolInfo Info(const core::Context&) const override { return {name_, "test tool " + name_, "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view args) override {
    // Counted before fn_ runs, so calls that fail or interrupt count too.
    ++calls;
    return fn_(ctx, args);
  }
  // Atomic because the run's producer thread increments it while the test reads it from its own
  // thread.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Fn fn_;
};

// Returns its arguments behind "echo:", so a test can see exactly which argument text reached the
// tool after the middlewares.
std::shared_ptr<FuncTool> Echo() {
  return std::make_shared<FuncTool>("echo", [](const core::Context&, std::string_view a) {
    return core::Result<std::string>("echo:" + std::string(a));
  });
}

// Asks for approval on its first arrival; on the re-run answers with the
// bool the resume gave, or interrupts again without one.
std::shared_ptr<FuncTool> Approval(std::string name = "approve") {
  return std::make_shared<FuncTool>(std::move(name), [](const core::Context& ctx, std::string_view a) {
    ToolResume resume = ToolResumeOf(ctx);
    // An interrupt travels as the error of the tool's result, so the tool simply returns it. "ok?"
    // is the information the test later finds in the interrupt point.
    if (!resume.was_interrupted) return core::Result<std::string>(core::Fail(Interrupt(ctx, std::string("ok?"))));
    // The pointer form of any_cast gives null for another type instead of throwing, so resume data
    // that is not a bool is treated like no data and interrupts again.
    const bool* yes = resume.data ? std::any_cast<bool>(resume.data) : nullptr;
    if (!yes) return core::Result<std::string>(core::Fail(Interrupt(ctx, std::any())));
    return core::Result<std::string>(std::string(*yes ? "approved " : "rejected ") + std::string(a));
  });
}

// A reply with tool calls and no text, which is why such turns show up as "assistant:|echo" with
// nothing between the colon and the bar.
MockReply Calls(std::vector<kernel::ToolCall> calls) { return MockReply{"", std::move(calls)}; }
MockReply Answer(std::string text) { return MockReply{std::move(text), {}}; }

std::shared_ptr<kernel::MockChatModel> Model(std::vector<MockReply> script) {
  auto model = std::make_shared<kernel::MockChatModel>();
  model->RecordCalls();
  // Replies are listed in call order. The iteration-limit test also counts on a script of one
  // reply giving that reply again on the second call.
  model->SetScript(std::move(script));
  return model;
}

// A configuration with the fields the tests set most.
AgentConfig Cfg(std::shared_ptr<kernel::ChatModel> model, std::vector<std::shared_ptr<Tool>> tools = {},
                std::string name = "main") {
  // Fields not set here keep AgentConfig's own defaults, and the tests change them on the returned
  // copy before building the agent.
  AgentConfig config;
  config.name = std::move(name);
  config.model = std::move(model);
  config.tools = std::move(tools);
  return config;
}

std::shared_ptr<Agent> MakeAgent(AgentConfig config) {
  auto agent = NewAgent(std::move(config));
  // EXPECT is used because an ASSERT can only return from a void function. After a failed build
  // the caller gets null, so the message recorded here is the one to read first.
  EXPECT_TRUE(agent.has_value()) << (agent ? "" : agent.error().Message());
  return agent ? *agent : nullptr;
}

struct RunOptions {
  std::string checkpoint_id;          // empty: the run is not saved
  kernel::CallbackHandlers handlers;  // attached to the run's context
};

// Drives an agent as the agent runner (internal/agent/runner) does, handing
// out the agent's own events: on a producer thread that the reader owns
// (closing the reader cancels the run and joins the thread), with the
// handlers in the run's context. A failed run ends with its error event; a
// run stopped at interrupts is saved (with a store and a checkpoint
// identifier, SaveRunState) before its interrupt event, and a failure to
// save is the error event instead. Resume loads the state (LoadRunState).
class TestRunner {
 public:
  // store may be null: a run then reports its interrupts without saving, and Resume fails with the
  // error from LoadRunState.
  TestRunner(std::shared_ptr<const Agent> agent, bool streaming, std::shared_ptr<CheckpointStore> store)
      : agent_(std::move(agent)), streaming_(streaming), store_(std::move(store)) {}

  kernel::StreamReader<AgentEvent> Run(const core::Context& ctx, std::vector<Message> messages,
                                       RunOptions options) const {
    // The lambda owns the messages and shares the agent, and nothing captures this. The run goes
    // on after Run returns, so references to the parameters or to the runner could dangle.
    return Produce(
        ctx, std::move(options),
        [agent = agent_, streaming = streaming_, messages = std::move(messages)](
            const core::Context& c, const EventSink& sink) { return agent->Run(c, messages, streaming, sink); });
  }

  core::Result<kernel::StreamReader<AgentEvent>> Resume(const core::Context& ctx, const std::string& checkpoint_id,
                                                        ResumeData data, RunOptions options) const {
    // Loaded on the caller's thread, before a task is started, so an absent or damaged checkpoint
    // comes back as a failed Result and not as an error event.
    auto state = LoadRunState(ctx, store_.get(), checkpoint_id);
    if (!state) return core::Fail(state.error());
    // Saving again under the same identifier lets a resumed run that stops once more be resumed
    // from its newer state. Without this line the options could carry an empty identifier and the
    // second stop would not be saved.
    options.checkpoint_id = checkpoint_id;
    return Produce(
        ctx, std::move(options),
        [agent = agent_, streaming = streaming_, state = std::move(*state),
         shared = std::make_shared<const ResumeData>(std::move(data))](const core::Context& c, const EventSink& sink) {
          return agent->Resume(c, state, shared, streaming, sink);
        });
  }

 private:
  using Start = std::function<RunOutcome(const core::Context&, const EventSink&)>;

  // Shared by Run and Resume, which differ only in start. The task turns the RunOutcome into
  // closing events: a failure gives an error event, an interrupt gives a save and then an
  // interrupt event, and other outcomes add nothing.
  kernel::StreamReader<AgentEvent> Produce(const core::Context& parent, RunOptions options, Start start) const {
    return kernel::StartStreamTask<AgentEvent>(
        8, [parent, options = std::move(options), start = std::move(start), name = agent_->Name(),
            store = store_](kernel::StreamWriter<AgentEvent>& writer) {
          // A child context lets this run be cancelled without ending the parent, which the test
          // may use for further runs.
          auto [ctx, cancel] = core::Context::WithCancel(parent);
          // Ties closing the reader to the context: the stop request calls cancel, and a model or
          // tool waiting on the context wakes up. Without it, closing would join a thread that
          // might never finish.
          std::stop_callback on_close(writer.StopToken(), cancel);
          const EventSink sink = [&writer](AgentEvent event) { return writer.Send(std::move(event)); };
          auto ended = [&](core::Error err) {
            AgentEvent event;
            event.agent_name = name;
            event.err = std::move(err);
            (void)sink(std::move(event));
          };
          // The handlers are attached only to the context given to the agent; saving the state
          // below uses the plain ctx.
          RunOutcome out = start(kernel::WithCallbackHandlers(ctx, options.handlers), sink);
          if (out.kind == RunOutcome::Kind::kFailed) {
            ended(*out.err);
          } else if (out.kind == RunOutcome::Kind::kInterrupted) {
            // Starts as Ok so that a run with no store or no identifier goes straight on to its
            // interrupt event.
            core::Status saved = core::Ok();
            if (store && !options.checkpoint_id.empty()) {
              saved = SaveRunState(ctx, *store, options.checkpoint_id, *out.state);
            }
            // The outcome of the save is decided before the event is sent, so a reader that sees
            // the interrupt of a run with a store and an identifier can call Resume at once.
            if (!saved) {
              ended(saved.error());
            } else {
              AgentEvent event;
              event.agent_name = name;
              event.interrupt = out.state->RootPoints();
              (void)sink(std::move(event));
            }
          }
          // Ends the run's context with the run, also when nobody closed the reader and the parent
          // lives on.
          cancel();
        });
  }

  std::shared_ptr<const Agent> agent_;
  bool streaming_;
  std::shared_ptr<CheckpointStore> store_;
};

// An event reduced to what the tests compare.
struct Seen {
  std::string agent;
  std::string what;  // "assistant:<content>|<tool names>", "tool:<name>=<result>", "error:<text>", "interrupt:<n>"
  // Filled only for interrupt events; the tests take the identifiers for Resume from here.
  std::vector<InterruptPoint> points;
};

std::vector<Seen> Drain(kernel::StreamReader<AgentEvent> events) {
  std::vector<Seen> seen;
  while (true) {
    auto item = events.Recv();
    // Leaves the loop both on a failed receive and on the empty item that marks the end of the
    // stream.
    if (!item || !*item) break;
    AgentEvent& e = **item;
    Seen s{e.agent_name, "", {}};
    if (e.err) {
      s.what = "error:" + e.err->Message();
    } else if (e.interrupt) {
      s.what = "interrupt:" + std::to_string(e.interrupt->size());
      s.points = *e.interrupt;
    } else {
      // An event with neither an error nor an interrupt must carry an output; this dereference
      // relies on it.
      auto& out = *e.output;
      // A streamed output is joined into one message, which lets the same expected strings serve
      // streaming and whole-answer runs.
      Message m = out.message ? *out.message : *kernel::ConcatMessageStream(*out.stream);
      if (out.role == kernel::kRoleTool) {
        s.what = "tool:" + out.tool_name + "=" + m.content;
      } else {
        s.what = "assistant:" + m.content;
        // Text "hi" with calls to echo and nope would give "assistant:hi|echo|nope".
        for (const auto& c : m.tool_calls) s.what += "|" + c.function.name;
      }
    }
    seen.push_back(std::move(s));
  }
  return seen;
}

std::vector<std::string> Whats(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.what);
  return out;
}

TEST(AgentLoop, CallsToolsThenAnswersStreamedOrWhole) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    // The first reply asks for one known and one unknown tool, and the second ends the loop
    // because it asks for none.
    auto model = Model(
        {Calls({FunctionToolCall("c1", "echo", "{\"x\":1}"), FunctionToolCall("c2", "nope", "{}")}), Answer("done")});
    TestRunner runner(MakeAgent(Cfg(model, {Echo()})), streaming, nullptr);
    auto seen = Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, {}));
    // The unknown tool gets a result naming it and the run goes on.
    EXPECT_THAT(Whats(seen), ElementsAre("assistant:|echo|nope", "tool:echo=echo:{\"x\":1}",
                                         "tool:nope=工具 nope 不存在", "assistant:done"));
    auto inputs = model->CallInputs();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_EQ(inputs[1].size(), 4u);  // user, assistant, two tool results in call order
    // The results must carry the identifiers of the calls they answer, in the order the model made
    // the calls.
    EXPECT_EQ(inputs[1][2].tool_call_id, "c1");
    EXPECT_EQ(inputs[1][3].tool_call_id, "c2");
  }
}

TEST(AgentLoop, EndsAtIterationLimitReturnDirectlyOrToolError) {
  struct Case {
    std::string name;
    int max_iterations;
    std::set<std::string> direct;
    std::shared_ptr<Tool> tool;
    std::string last;
    int model_calls;
  };
  // Fails with a plain error, not an interrupt. The framework ends the run on such a failure, so a
  // tool that wants the model to read its error has to return it as a result.
  auto failing = std::make_shared<FuncTool>(
      "echo", [](const core::Context&, std::string_view) { return core::Result<std::string>(core::Fail("boom")); });
  // With a limit of 2 the loop goes model, tool, model, tool and then stops with the error, hence
  // two model calls. With echo in the direct set the tool result is the last event, and the model
  // is not asked again. The failing tool likewise stops the run after one model call.
  std::vector<Case> cases = {
      {"limit", 2, {}, Echo(), "error:已达到迭代上限 2（最多 2 次模型调用），运行终止", 2},
      {"return directly", 5, {"echo"}, Echo(), "tool:echo=echo:{}", 1},
      {"tool error", 5, {}, failing, "error:工具 \"echo\" 调用失败: boom", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model({Calls({FunctionToolCall("c", "echo", "{}")})});  // calls the tool for ever
    auto config = Cfg(model, {c.tool});
    config.return_directly = c.direct;
    config.max_iterations = c.max_iterations;
    TestRunner runner(MakeAgent(config), true, nullptr);
    auto seen = Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, {}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().what, c.last);
    // Only the streaming counter is compared, since this runner is created with streaming on.
    EXPECT_EQ(model->StreamCallCount(), c.model_calls);
  }
}

// Each configuration breaks a single rule, so the message shows which check refused it. The
// duplicate case uses two separate Echo objects, which shows that names are compared and not
// pointers.
TEST(AgentLoop, RefusesBadConfigurations) {
  auto model = Model({});
  EXPECT_EQ(NewAgent(Cfg(model, {}, "")).error().Message(), "Agent 名称不能为空");
  EXPECT_EQ(NewAgent(Cfg(nullptr)).error().Message(), "Agent 缺少 ChatModel");
  auto zero = Cfg(model);
  zero.max_iterations = 0;
  EXPECT_EQ(NewAgent(zero).error().Message(), "Agent 的迭代上限必须大于 0");
  EXPECT_EQ(NewAgent(Cfg(model, {Echo(), Echo()})).error().Message(), "Agent 的工具名重复: echo");
}

// Records the order in which links see a model call and a tool call.
class OrderLink final : public Middleware {
 public:
  // log and mu are held by reference and must outlive the agent; the test declares them before the
  // runner, so they are destroyed after it.
  OrderLink(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    (void)ctx;
    Add("model " + name_ + " sees " + std::to_string(state.messages.size()));
    // Added after the count is logged, so the next link in the list sees one message more than
    // this one did.
    state.messages.push_back(kernel::UserMessage("from " + name_));
    return core::Ok();
  }
  ToolEndpoint WrapToolCall(const ToolCallInfo& call, ToolEndpoint next) override {
    // call and next are copied because the endpoint is invoked after WrapToolCall has returned.
    // this is captured bare, so the link has to outlive its endpoints.
    return [this, call, next](const core::Context& ctx, std::string_view args) -> core::Result<std::string> {
      Add(name_ + " in " + call.name + " " + call.call_id);
      // Marks the arguments on the way in and, further down, the result on the way out, so the
      // final text records the nesting order in both directions. A failed result is passed on
      // unmarked.
      auto result = next(ctx, std::string(args) + name_);
      Add(name_ + " out");
      if (!result) return result;
      return *result + "<" + name_;
    };
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

TEST(AgentLoop, MiddlewaresRunInListOrderFirstOutermost) {
  std::vector<std::string> log;
  std::mutex mu;
  auto model = Model({Calls({FunctionToolCall("c1", "echo", "")}), Answer("ok")});
  auto config = Cfg(model, {Echo()});
  config.middlewares = {std::make_shared<OrderLink>("a", log, mu), std::make_shared<OrderLink>("b", log, mu)};
  TestRunner runner(MakeAgent(config), false, nullptr);
  auto seen = Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, {}));
  // The empty arguments become "a" in the outer link and "ab" in the inner one. echo answers
  // "echo:ab", then b appends "<b" and a appends "<a".
  EXPECT_THAT(Whats(seen), ElementsAre("assistant:|echo", "tool:echo=echo:ab<b<a", "assistant:ok"));
  // First round: a sees the user message (1) and adds one, b sees 2 and adds one. The assistant
  // message and the tool result bring the history to 5, so in the second round a sees 5 and b sees
  // 6.
  EXPECT_THAT(log, ElementsAre("model a sees 1", "model b sees 2", "a in echo c1", "b in echo c1", "b out", "a out",
                               "model a sees 5", "model b sees 6"));
  // What the links added stays in the history.
  auto inputs = model->CallInputs();
  // The 6 messages b saw in the second round plus the one it added.
  EXPECT_EQ(inputs[1].size(), 7u);
}

TEST(AgentLoop, InterruptSavesRunAndResumeReRunsOnlyInterruptedCalls) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  auto echo = Echo();
  auto approve = Approval();
  auto model =
      Model({Calls({FunctionToolCall("c1", "echo", "a"), FunctionToolCall("c2", "approve", "b")}), Answer("finished")});
  TestRunner runner(MakeAgent(Cfg(model, {echo, approve})), true, store);
  const auto bg = core::Context::Background();

  auto first = Drain(runner.Run(bg, {kernel::UserMessage("go")}, RunOptions{"run-1", {}}));
  // echo's result is reported in this first run although approve stops it; the resumed runs below
  // do not report it again.
  EXPECT_THAT(Whats(first), ElementsAre("assistant:|echo|approve", "tool:echo=echo:a", "interrupt:1"));
  // A reference into first, which stays alive to the end of the test, so the identifier can be
  // compared with and passed to later runs.
  const auto& point = first.back().points.at(0);
  EXPECT_EQ(std::any_cast<std::string>(point.info), "ok?");
  ASSERT_TRUE(store->Bytes("run-1"));

  // A resume without data for the point stops again at the same point.
  auto again = runner.Resume(bg, "run-1", {}, {});
  ASSERT_TRUE(again.has_value());
  auto second = Drain(std::move(*again));
  EXPECT_THAT(Whats(second), ElementsAre("interrupt:1"));
  // The identifier is unchanged by a second stop, so a decision made for the first report still
  // applies.
  EXPECT_EQ(second.back().points.at(0).id, point.id);

  auto resumed = runner.Resume(bg, "run-1", {{point.id, true}}, {});
  ASSERT_TRUE(resumed.has_value());
  EXPECT_THAT(Whats(Drain(std::move(*resumed))), ElementsAre("tool:approve=approved b", "assistant:finished"));
  // echo ran once because its finished result came from the checkpoint. approve ran three times:
  // at the start, in the resume without data and in the approved resume.
  EXPECT_EQ(echo->calls.load(), 1);
  EXPECT_EQ(approve->calls.load(), 3);
  auto inputs = model->CallInputs();
  // The model was asked once before the interrupt and once after the approval; the resume without
  // data did not reach it.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].back().content, "approved b");
}

TEST(AgentLoop, EveryToolCallCarriesTheModelsCallIdentifierAlsoOnItsReRun) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  std::mutex mu;
  std::vector<std::string> seen;
  // Both tools write through this lambda from the run's thread, so the shared vector is guarded by
  // the mutex.
  auto record = [&](const core::Context& ctx) {
    std::lock_guard lock(mu);
    seen.push_back(tool::ToolCallIDFromContext(ctx));
  };
  auto plain = std::make_shared<FuncTool>("plain", [&](const core::Context& ctx, std::string_view) {
    record(ctx);
    return core::Result<std::string>("done");
  });
  auto asks = std::make_shared<FuncTool>("asks", [&](const core::Context& ctx, std::string_view) {
    record(ctx);
    // Being resumed is enough here; the data is not read, because this test is about the
    // identifier only.
    if (!ToolResumeOf(ctx).was_interrupted)
      return core::Result<std::string>(core::Fail(Interrupt(ctx, std::string("ok?"))));
    return core::Result<std::string>("resumed");
  });
  auto model =
      Model({Calls({FunctionToolCall("c1", "plain", "{}"), FunctionToolCall("c2", "asks", "{}")}), Answer("finished")});
  TestRunner runner(MakeAgent(Cfg(model, {plain, asks})), true, store);
  const auto bg = core::Context::Background();
  auto first = Drain(runner.Run(bg, {kernel::UserMessage("go")}, RunOptions{"run-1", {}}));
  // Has to hold before points.at(0) is used below, since only an interrupt event carries points.
  ASSERT_EQ(first.back().what, "interrupt:1");
  auto resumed = runner.Resume(bg, "run-1", {{first.back().points.at(0).id, true}}, {});
  ASSERT_TRUE(resumed.has_value());
  (void)Drain(std::move(*resumed));  // only the calls' identifiers matter here
  // c2 appears twice, for its first arrival and for its re-run; c1 had finished and is not run
  // again.
  EXPECT_THAT(seen, ElementsAre("c1", "c2", "c2"));
  // Outside a tool call there is none.
  EXPECT_EQ(tool::ToolCallIDFromContext(bg), "");
}

TEST(AgentLoop, InterruptWithoutCheckpointIdIsReportedButNotSaved) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  TestRunner runner(MakeAgent(Cfg(Model({Calls({FunctionToolCall("c", "approve", "")})}), {Approval()})), true, store);
  EXPECT_THAT(Whats(Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("go")}, {}))),
              ElementsAre("assistant:|approve", "interrupt:1"));
  // A store is configured, so it is the empty identifier alone that keeps the run from being
  // saved.
  EXPECT_EQ(store->SetCount(), 0);
}

TEST(AgentTool, InnerInterruptStopsOuterRunAndResumeContinuesInnerAgent) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  auto inner_model = Model({Calls({FunctionToolCall("i1", "approve", "inner-args")}), Answer("inner done")});
  auto inner = MakeAgent(Cfg(inner_model, {Approval()}, "helper"));
  auto outer_model = Model({Calls({FunctionToolCall("o1", "ask_helper", "task text")}), Answer("outer done")});
  auto agent_tool = NewAgentTool(inner, {"ask_helper", "delegates", "{}"});
  // Kept as a configuration because two agents are built from it. They share the tool and the
  // model mocks, so the scripts continue where the first run left them.
  auto outer = Cfg(outer_model, {agent_tool});
  // Lets the inner agent's events reach the outer reader; without it they would be dropped, as the
  // next test shows.
  outer.emit_internal_events = true;
  TestRunner runner(MakeAgent(outer), true, store);
  const auto bg = core::Context::Background();

  auto first = Drain(runner.Run(bg, {kernel::UserMessage("go")}, RunOptions{"run-9", {}}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].agent, "main");
  EXPECT_EQ(first[0].what, "assistant:|ask_helper");
  EXPECT_EQ(first[1].agent, "helper");  // the inner agent's own events pass through
  EXPECT_EQ(first[1].what, "assistant:|approve");
  EXPECT_EQ(first[2].what, "interrupt:1");
  const std::string id = first[2].points.at(0).id;
  // The point reported by the outer run carries the information given by the inner tool, so the
  // caller can answer it without knowing about the nesting.
  EXPECT_EQ(std::any_cast<std::string>(first[2].points[0].info), "ok?");
  // The outer call's argument text arrives as the inner agent's newest message.
  EXPECT_EQ(inner_model->CallInputs().at(0).back().content, "task text");

  // The checkpoint keeps the inner run; a new runner (as in a new process)
  // resumes from the bytes alone.
  TestRunner fresh(MakeAgent(outer), true, store);
  auto resumed = fresh.Resume(bg, "run-9", {{id, true}}, {});
  ASSERT_TRUE(resumed.has_value());
  auto second = Drain(std::move(*resumed));
  // The resume goes to the innermost call first: approve runs with its stored arguments, the
  // helper finishes, its answer becomes the result of ask_helper, and only then does the outer
  // model go on.
  EXPECT_THAT(Whats(second), ElementsAre("tool:approve=approved inner-args", "assistant:inner done",
                                         "tool:ask_helper=inner done", "assistant:outer done"));
  EXPECT_EQ(second[0].agent, "helper");
  EXPECT_EQ(second[2].agent, "main");
  // One call before the interrupt and one after it, so the inner agent continued and did not start
  // over. Both counters are added because the test does not depend on which mode the inner agent
  // uses.
  EXPECT_EQ(inner_model->GenerateCallCount() + inner_model->StreamCallCount(), 2);
}

TEST(AgentTool, InnerEventsAreDroppedWhenOuterDoesNotPassThem) {
  auto inner = MakeAgent(Cfg(Model({Answer("<think>x</think>inner")}), {}, "helper"));
  TestRunner runner(MakeAgent(Cfg(Model({Calls({FunctionToolCall("o1", "ask", "t")}), Answer("end")}),
                                  {NewAgentTool(inner, {"ask", "d", "{}"})})),
                    true, nullptr);
  // No helper event appears between the call and its result. The inner answer comes back
  // unchanged, including its think tags.
  EXPECT_THAT(Whats(Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("go")}, {}))),
              ElementsAre("assistant:|ask", "tool:ask=<think>x</think>inner", "assistant:end"));
}

// Blocks in Stream until its context ends.
class HangingModel final : public kernel::ChatModel {
 public:
  core::Result<Message> Generate(const core::Context& ctx, const std::vector<Message>&,
                                 const kernel::CallOptions&) override {
    started.store(true);
    // Returns only once the context has ended, which is why the next line can dereference Err().
    ctx.Wait();
    return core::Fail(*ctx.Err());
  }
  core::Result<kernel::StreamReader<Message>> Stream(const core::Context& ctx, const std::vector<Message>& m,
                                                     const kernel::CallOptions& o) override {
    auto answer = Generate(ctx, m, o);
    if (!answer) return core::Fail(answer.error());
    return kernel::StreamOf<Message>({*answer});
  }
  std::atomic<bool> started{false};
};

TEST(Runner, ClosingTheEventsCancelsTheRunAndJoinsItsThread) {
  // The counter covers stream tasks in general, so the test compares against the value at its
  // start instead of zero.
  const int before = kernel::ActiveStreamTasks();
  auto model = std::make_shared<HangingModel>();
  TestRunner runner(MakeAgent(Cfg(model)), true, nullptr);
  auto events = runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, {});
  EXPECT_EQ(kernel::ActiveStreamTasks(), before + 1);
  events.Close();  // returns only once the producer thread is joined
  EXPECT_EQ(kernel::ActiveStreamTasks(), before);
}

TEST(Runner, ContextEndFailsTheRun) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto model = std::make_shared<HangingModel>();
  TestRunner runner(MakeAgent(Cfg(model)), true, nullptr);
  auto events = runner.Run(ctx, {kernel::UserMessage("hi")}, {});
  // This may happen before or after the model has started waiting; in both cases the run must end
  // with one error event.
  cancel();
  EXPECT_THAT(Whats(Drain(std::move(events))), ElementsAre("error:context canceled"));
}

// A model that does not report its own notifications.
class QuietModel final : public kernel::ChatModel {
 public:
  core::Result<Message> Generate(const core::Context&, const std::vector<Message>& m,
                                 const kernel::CallOptions&) override {
    // The role of the last message picks the reply: a user message gets a tool call and the tool's
    // result gets the final text. It keeps no counter, so one instance can serve several runs. The
    // history must not be empty.
    if (m.back().role == kernel::kRoleUser) return kernel::AssistantMessage("", {FunctionToolCall("c", "echo", "")});
    return kernel::AssistantMessage("fin");
  }
  core::Result<kernel::StreamReader<Message>> Stream(const core::Context& ctx, const std::vector<Message>& m,
                                                     const kernel::CallOptions& o) override {
    return kernel::StreamOf<Message>({*Generate(ctx, m, o)});
  }
};

TEST(Runner, HandlersHearTheAgentEveryModelCallAndEveryToolCall) {
  auto recorder = std::make_shared<kernel::RecordingCallbackHandler>();
  TestRunner runner(MakeAgent(Cfg(std::make_shared<QuietModel>(), {Echo()})), true, nullptr);
  auto seen = Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, RunOptions{"", {recorder}}));
  // The three events are the tool call, the tool's result and the final answer.
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> steps;
  for (const auto& r : recorder->Records()) {
    const char* timing = r.timing == kernel::CallbackTiming::kStart                 ? "start"
                         : r.timing == kernel::CallbackTiming::kEnd                 ? "end"
                         : r.timing == kernel::CallbackTiming::kEndWithStreamOutput ? "stream"
                                                                                    : "other";
    steps.push_back(r.info.component + ":" + r.info.name + ":" + timing);
  }
  // The agent's start and end enclose everything else. The model's name is empty, hence
  // "ChatModel::", and its streamed calls end with the stream timing while the tool and the agent
  // end normally.
  EXPECT_THAT(steps, ElementsAre("Agent:main:start", "ChatModel::start", "ChatModel::stream", "Tool:echo:start",
                                 "Tool:echo:end", "ChatModel::start", "ChatModel::stream", "Agent:main:end"));
}

// A model that does not report its own notifications and always fails.
class QuietFailingModel final : public kernel::ChatModel {
 public:
  core::Result<Message> Generate(const core::Context&, const std::vector<Message>&,
                                 const kernel::CallOptions&) override {
    return core::Fail("provider down");
  }
  core::Result<kernel::StreamReader<Message>> Stream(const core::Context&, const std::vector<Message>&,
                                                     const kernel::CallOptions&) override {
    return core::Fail("provider down");
  }
};

TEST(Runner, TheFrameworkReportsModelCallsOnlyForModelsThatDoNotReportTheirOwn) {
  auto mock = std::make_shared<kernel::MockChatModel>();
  mock->SetScript({MockReply{"hi", {}}});
  struct Case {
    std::string name;
    std::shared_ptr<kernel::ChatModel> model;
    bool streaming;
    std::vector<std::string> model_steps;
  };
  // QuietModel is asked twice around one tool call, giving two pairs. The failing model shows an
  // error in place of an end. The mock makes one streamed call, and a framework report on top of
  // its own would show up as extra steps.
  const std::vector<Case> cases = {
      {"quiet, whole answers", std::make_shared<QuietModel>(), false, {"start", "end", "start", "end"}},
      {"quiet, failing", std::make_shared<QuietFailingModel>(), true, {"start", "error"}},
      {"mock reports its own", mock, true, {"start", "stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<kernel::RecordingCallbackHandler>();
    TestRunner runner(MakeAgent(Cfg(c.model, {Echo()})), c.streaming, nullptr);
    (void)Drain(runner.Run(core::Context::Background(), {kernel::UserMessage("hi")}, RunOptions{"", {recorder}}));
    std::vector<std::string> steps;
    for (const auto& r : recorder->Records()) {
      // The agent and the tools notify the same recorder, so their records are skipped before the
      // model's steps are compared.
      if (r.info.component != kernel::kComponentChatModel) continue;
      steps.push_back(r.timing == kernel::CallbackTiming::kStart                 ? "start"
                      : r.timing == kernel::CallbackTiming::kEnd                 ? "end"
                      : r.timing == kernel::CallbackTiming::kError               ? "error"
                      : r.timing == kernel::CallbackTiming::kEndWithStreamOutput ? "stream"
                                                                                 : "other");
    }
    EXPECT_EQ(steps, c.model_steps);
  }
}

struct Pose {
  double x = 0;
  std::string frame;
};

TEST(Checkpoint, RoundTripsNestedStatesAndRegisteredTypes) {
  // The name "test.pose" is paired with an encoder and a decoder. The decoder refuses anything but
  // an object and falls back to defaults for absent fields.
  RegisterInfoType<Pose>(
      "test.pose", [](const Pose& p) -> core::Result<core::Json> { return core::Json{{"x", p.x}, {"frame", p.frame}}; },
      [](const core::Json& j) -> core::Result<Pose> {
        if (!j.is_object()) return core::Fail("pose 不是对象");
        return Pose{j.value("x", 0.0), j.value("frame", "")};
      });
  auto inner = std::make_shared<RunState>();
  inner->agent = "helper";
  inner->iterations = 1;
  inner->messages = {kernel::UserMessage("t"), kernel::AssistantMessage("", {FunctionToolCall("i1", "approve", "{}")})};
  // The inner run waits on a Pose, so decoding it needs the registration above even though it sits
  // inside another state.
  inner->calls = {{"i1", "approve", false, "", "interrupt-b", std::any(Pose{1.5, "map"}), nullptr}};
  RunState state;
  state.agent = "main";
  state.iterations = 3;
  state.messages = {kernel::UserMessage("go"),
                    kernel::AssistantMessage("", {FunctionToolCall("c1", "echo", "{}"), FunctionToolCall("c2", "x", ""),
                                                  FunctionToolCall("c3", "ask", "")})};
  // Covers three kinds of call: c1 is finished with a result, c2 waits with its own information,
  // and c3 waits because the nested run inside it does.
  state.calls = {{"c1", "echo", true, "r1", "", std::any(), nullptr},
                 {"c2", "x", false, "", "interrupt-a", std::any(true), nullptr},
                 {"c3", "ask", false, "", "interrupt-c", std::any(), inner}};

  auto bytes = EncodeCheckpoint(state);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto json = core::Parse(*bytes);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["format"], "talveron.agent.checkpoint");
  EXPECT_EQ((*json)["version"], 1);

  auto back = DecodeCheckpoint(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->agent, "main");
  EXPECT_EQ(back->iterations, 3);
  EXPECT_EQ(back->messages, state.messages);
  ASSERT_EQ(back->calls.size(), 3u);
  EXPECT_TRUE(back->calls[0].done);
  EXPECT_EQ(back->calls[0].result, "r1");
  // The bool comes back with its type although this test registers only Pose.
  EXPECT_EQ(std::any_cast<bool>(back->calls[1].info), true);
  ASSERT_TRUE(back->calls[2].nested);
  EXPECT_EQ(back->calls[2].nested->messages, inner->messages);
  auto points = back->RootPoints();
  // c1 is finished and adds no point. c3 is represented by interrupt-b from its nested run and not
  // by its own interrupt-c, so the caller gets the point where the answer is needed.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].id, "interrupt-a");
  EXPECT_EQ(points[1].id, "interrupt-b");
  EXPECT_EQ(std::any_cast<Pose>(points[1].info).frame, "map");
}

TEST(Checkpoint, CorruptBytesFailAndStayStored) {
  RunState unregistered;
  unregistered.messages = {kernel::AssistantMessage("", {FunctionToolCall("c", "t", "")})};
  // An int stands for a type without a registered encoder. Encoding must fail as a whole, because
  // dropping the information would leave a checkpoint that resumes without it.
  unregistered.calls = {{"c", "t", false, "", "interrupt-x", std::any(42), nullptr}};
  EXPECT_THAT(EncodeCheckpoint(unregistered).error().Message(), HasSubstr("断点无法保存: 中断信息的类型未登记"));

  // The empty std::any is written as "info":null, which the text replacement below depends on.
  const std::string good = *EncodeCheckpoint(
      RunState{"a", 1, unregistered.messages, {{"c", "t", false, "", "interrupt-x", std::any(), nullptr}}});
  std::string other_version = good;
  // 11 is the length of the quoted key, the colon and the 1. The search relies on the encoder
  // writing no spaces; if the text were not found, replace would throw.
  other_version.replace(other_version.find("\"version\":1"), 11, "\"version\":7");
  std::string unknown_type = good;
  unknown_type.replace(unknown_type.find("\"info\":null"), 11, "\"info\":{\"type\":\"nope\",\"value\":1}");
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The cases go from text that does not parse to a checkpoint with a single bad field. The first
  // expects only the prefix, since the parser's own wording follows it, and so the comparison
  // below uses StartsWith.
  std::vector<Case> cases = {
      {"not json", "断点数据损坏: "},
      {"[1,2]", "断点数据损坏: 不是 JSON 对象"},
      {"{\"format\":\"other\"}", "断点数据损坏: 不是 Agent 断点"},
      {other_version, "断点数据损坏: 版本 7 不受支持（支持版本 1）"},
      {unknown_type, "断点数据损坏: 中断信息类型 \"nope\" 未登记"},
  };
  auto store = std::make_shared<MemoryCheckpointStore>();
  // The script is empty because the model is not reached: loading fails before a run starts.
  TestRunner runner(MakeAgent(Cfg(Model({}))), true, store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    store->Put("run-c", c.bytes);
    auto resumed = runner.Resume(core::Context::Background(), "run-c", {}, {});
    ASSERT_FALSE(resumed.has_value());
    EXPECT_THAT(resumed.error().Message(), ::testing::StartsWith(c.message));
    // A failed resume must leave the stored bytes as they were, so the checkpoint is neither
    // deleted nor rewritten.
    EXPECT_EQ(store->Bytes("run-c"), c.bytes);
  }
  EXPECT_EQ(runner.Resume(core::Context::Background(), "run-none", {}, {}).error().Message(), "断点不存在");
  // Without a store the error names the absent configuration, distinct from the message for an
  // unknown identifier just above.
  EXPECT_EQ(TestRunner(MakeAgent(Cfg(Model({}))), true, nullptr)
                .Resume(core::Context::Background(), "run-c", {}, {})
                .error()
                .Message(),
            "没有配置断点存储");
}

}  // namespace
}  // namespace talveron::agent::framework
