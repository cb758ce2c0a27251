/*
 * Runs a chat model in a loop: call the model, run the tools it asks for, add their results to the
 * history and call it again until it answers without tool calls. A run can also end by a failure,
 * a tool whose result is returned directly, or an interruption that saves a RunState. NewAgent
 * checks the configuration and collects the tools; Run and Resume then each make a Loop that holds
 * the state of that one run. Resume first finishes the saved tool calls and then joins the same
 * loop. Events go to the sink along the way, and kernel callbacks are told of the start and end of
 * the agent, model and tool steps.
 */
#include "internal/agent/framework/agent.h"

#include <optional>
#include <utility>

#include "internal/agent/framework/call_context.h"
#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/model_callback.h"
#include "internal/agent/kernel/stream_convert.h"
#include "internal/agent/kernel/stream_copy.h"
#include "internal/tool/call_id.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::framework {
namespace {

constexpr std::string_view kAgentType = "ChatModelAgent";
constexpr std::string_view kToolType = "InvokableTool";

RunOutcome Failed(core::Error err) {
  RunOutcome out;
  out.kind = RunOutcome::Kind::kFailed;
  out.err = std::move(err);
  return out;
}

// Has a value for any message, which is why CallModel may dereference it unchecked. The optional
// lets it serve as a ConvertStream converter too.
std::optional<kernel::CallbackOutput> AsCallbackOutput(kernel::Message message) {
  kernel::ModelCallbackOutput output;
  // The usage must be read before the message is moved into the output.
  if (message.response_meta) output.token_usage = message.response_meta->usage;
  output.message = std::move(message);
  return kernel::CallbackOutput(std::move(output));
}

// What the tool calls of one model turn came to.
struct TurnResult {
  // AfterTurn reads these in order: an error beats an interruption, and an interruption beats a
  // direct result.
  std::optional<core::Error> err;
  bool interrupted = false;
  std::optional<std::string> direct;  // the first return-directly tool's result
};

}  // namespace

namespace detail {
// Whether the events of one tool call still reach the run's sink.
struct SinkGate {
  // Held while an event is being delivered, so closing the gate waits for a delivery under way and
  // none can start afterwards.
  core::Mutex mu;
  bool open GUARDED_BY(mu) = true;
};
}  // namespace detail

// One run of the agent: the history, the event sink and the loop.
class Agent::Loop {
 public:
  // Agent and sink are kept by reference, so both must outlive the loop; Run and Resume ensure
  // this by keeping it on their own stack.
  Loop(const Agent& agent, const core::Context& ctx, bool streaming, const EventSink& sink)
      : agent_(agent), streaming_(streaming), sink_(sink) {
    ctx_ = kernel::WithRunInfo(
        ctx, kernel::RunInfo{agent.Name(), std::string(kAgentType), std::string(kernel::kComponentAgent)});
  }

  RunOutcome Start(std::vector<kernel::Message> input) {
    // The returned context replaces ctx_, so that Finish and the later steps report on the run
    // started here. The input is shown to the callbacks before it is moved away.
    ctx_ = kernel::NotifyStart(ctx_, input);
    state_.agent = agent_.Name();
    state_.messages = std::move(input);
    return Finish(Iterate());
  }

  // Expects a state saved by an interrupted turn, whose last message is the model's request for
  // the pending calls. The iteration count comes with it, so the limit spans the whole run and
  // does not restart on a resume.
  RunOutcome Continue(RunState state, std::shared_ptr<const ResumeData> data) {
    ctx_ = kernel::NotifyStart(ctx_, state.messages);
    state_ = std::move(state);
    state_.agent = agent_.Name();
    TurnResult turn = RunTools(std::move(state_.calls), data);
    // The finished turn may be interrupted again or return directly; otherwise the model is called
    // with the new results.
    if (auto out = AfterTurn(turn)) return Finish(std::move(*out));
    return Finish(Iterate());
  }

 private:
  RunOutcome Finish(RunOutcome out) {
    if (out.kind == RunOutcome::Kind::kFailed) {
      // err is set on this path, because failed outcomes are made by Failed. An interrupted run
      // takes the other branch and reports an empty final text.
      kernel::NotifyError(ctx_, *out.err);
    } else {
      kernel::NotifyEnd(ctx_, out.final_text);
    }
    return out;
  }

  // The outcome when the turn ended the run; nothing when the model is to
  // be called again.
  std::optional<RunOutcome> AfterTurn(TurnResult& turn) {
    if (turn.err) return Failed(*turn.err);
    if (turn.interrupted) {
      RunOutcome out;
      out.kind = RunOutcome::Kind::kInterrupted;
      // Copies the state after RunTools has stored the calls in it. The history in it still ends
      // with the model's request.
      out.state = std::make_shared<RunState>(state_);
      return out;
    }
    if (turn.direct) {
      RunOutcome out;
      out.final_text = std::move(*turn.direct);
      return out;
    }
    return std::nullopt;
  }

  RunOutcome Iterate() {
    while (true) {
      // Checked before each model call, so a cancelled run stops here even when the last tools
      // succeeded.
      if (auto done = ctx_.Err()) return Failed(*done);
      // With a limit of 3 the passes at counts 0, 1 and 2 call the model, and the fourth pass
      // fails here.
      if (state_.iterations >= agent_.MaxIterations()) {
        const std::string n = std::to_string(agent_.MaxIterations());
        return Failed(core::Error::New("已达到迭代上限 " + n + "（最多 " + n + " 次模型调用），运行终止"));
      }
      // The history is moved out for the middlewares to edit and put back on both ways out. Their
      // edits to the messages therefore last, while the tool list is taken afresh from the agent
      // on the next pass.
      ModelState model_state{std::move(state_.messages), agent_.ToolInfos()};
      // A copy for this model call; the tools run on ctx_ and do not see changes made to it.
      core::Context call_ctx = ctx_;
      for (const auto& link : agent_.config_.middlewares) {
        if (auto s = link->BeforeModel(call_ctx, model_state); !s) {
          state_.messages = std::move(model_state.messages);
          return Failed(s.error());
        }
      }
      state_.messages = std::move(model_state.messages);
      ++state_.iterations;
      auto answer = CallModel(call_ctx, model_state.tools);
      if (!answer) return Failed(answer.error());
      // Must be appended before RunTools, which finds the arguments of the calls in the last
      // message.
      state_.messages.push_back(*answer);
      if (answer->tool_calls.empty()) {
        RunOutcome out;
        out.final_text = answer->content;
        return out;
      }
      // The pending calls hold no arguments; RunTools looks them up in the request by identifier
      // and name, on a resume as well.
      std::vector<PendingCall> calls;
      calls.reserve(answer->tool_calls.size());
      for (const auto& call : answer->tool_calls) {
        PendingCall pending;
        pending.call_id = call.id;
        pending.tool_name = call.function.name;
        calls.push_back(std::move(pending));
      }
      TurnResult turn = RunTools(std::move(calls), nullptr);
      if (auto out = AfterTurn(turn)) return std::move(*out);
    }
  }

  bool Emit(AgentEvent event) {
    event.agent_name = agent_.Name();
    return sink_(std::move(event));
  }

  void EmitMessage(std::string role, std::string tool_name, kernel::Message message) {
    AgentEvent event;
    event.output = MessageOutput{std::move(role), std::move(tool_name), std::move(message), std::nullopt};
    (void)Emit(std::move(event));  // a reader that left cancels the context; the loop sees that
  }

  core::Result<kernel::Message> CallModel(const core::Context& ctx, const std::vector<kernel::ToolInfo>& tools) {
    const auto& model = agent_.config_.model;
    kernel::CallOptions options;
    options.tools = tools;
    core::Context step =
        kernel::WithRunInfo(ctx, kernel::RunInfo{"", model->GetType(), std::string(kernel::kComponentChatModel)});
    // A model that reports its own callbacks must not be reported a second time here.
    const bool report = !model->IsCallbacksEnabled();
    if (report) step = kernel::NotifyStart(step, kernel::ModelCallbackInput{state_.messages, tools, std::nullopt});

    if (!streaming_) {
      auto answer = model->Generate(step, state_.messages, options);
      if (!answer) {
        if (report) kernel::NotifyError(step, answer.error());
        return core::Fail(answer.error());
      }
      if (report) kernel::NotifyEnd(step, *AsCallbackOutput(*answer));
      EmitMessage(std::string(kernel::kRoleAssistant), "", *answer);
      return answer;
    }

    auto opened = model->Stream(step, state_.messages, options);
    if (!opened) {
      if (report) kernel::NotifyError(step, opened.error());
      return core::Fail(opened.error());
    }
    kernel::StreamReader<kernel::Message> stream = std::move(*opened);
    // The stream is turned into callback items, passed through the callbacks and turned back into
    // messages, so they observe the chunks as they flow. From here on the original reader is spent
    // and the converted one takes its place.
    if (report) {
      auto [done, observed] = kernel::NotifyEndWithStreamOutput(
          step, kernel::ConvertStream<kernel::Message, kernel::CallbackOutput>(std::move(stream), AsCallbackOutput));
      (void)done;
      stream = kernel::ConvertStream<kernel::CallbackOutput, kernel::Message>(
          std::move(observed), [](kernel::CallbackOutput item) -> core::Result<std::optional<kernel::Message>> {
            return kernel::TakeCallbackMessage(std::move(item));
          });
    }
    // One copy goes to the reader of the event, the other is joined into the full answer for the
    // history. The event is sent first, so the reader can follow the chunks before the answer is
    // complete.
    auto copies = kernel::CopyStream(std::move(stream), 2);
    AgentEvent event;
    event.output = MessageOutput{std::string(kernel::kRoleAssistant), "", std::nullopt, std::move(copies[0])};
    (void)Emit(std::move(event));  // as in EmitMessage
    return kernel::ConcatMessageStream(copies[1]);
  }

  // Runs the calls that are not done, in order; data is set on a resume.
  TurnResult RunTools(std::vector<PendingCall> calls, const std::shared_ptr<const ResumeData>& data) {
    TurnResult turn;
    // A reference into the history, so nothing may be appended to state_.messages while the calls
    // run; a reallocation would leave it dangling. That is why the results gather in a separate
    // list.
    const kernel::Message& asked = state_.messages.back();
    std::vector<kernel::Message> results;
    for (auto& call : calls) {
      // Finished before an earlier interruption: the stored result goes into the history without
      // running the tool or sending its event again.
      if (call.done) {
        results.push_back(kernel::ToolMessage(call.result, call.call_id, call.tool_name));
        continue;
      }
      std::string arguments;
      for (const auto& tc : asked.tool_calls) {
        if (tc.id == call.call_id && tc.function.name == call.tool_name) arguments = tc.function.arguments;
      }
      detail::CallResume resume;
      // An identifier is present only on a call that was interrupted before, so first runs get an
      // empty resume record.
      if (!call.interrupt_id.empty()) {
        resume.resumed = true;
        resume.interrupt_id = call.interrupt_id;
        resume.data = data;
        resume.nested = call.nested;
      }
      auto result = CallTool(call, arguments, std::move(resume));
      if (result) {
        call.done = true;
        call.result = *result;
        call.interrupt_id.clear();
        call.info.reset();
        call.nested.reset();
        EmitMessage(std::string(kernel::kRoleTool), call.tool_name,
                    kernel::ToolMessage(call.result, call.call_id, call.tool_name));
        results.push_back(kernel::ToolMessage(call.result, call.call_id, call.tool_name));
        // The first such tool wins, but the remaining calls still run, so that the request gets
        // all its answers.
        if (!turn.direct && agent_.ReturnDirectly().contains(call.tool_name)) turn.direct = call.result;
        continue;
      }
      // An interruption travels as an error of this type. Any other error ends the turn at once:
      // later calls do not run and the history gets no results.
      const auto* signal = result.error().As<detail::InterruptSignal>();
      if (!signal) {
        turn.err = core::Error::Wrap("工具 " + core::Quote(call.tool_name) + " 调用失败", result.error());
        return turn;
      }
      // A call interrupted again keeps its identifier, while its info and nested state are
      // replaced by the newest ones.
      if (call.interrupt_id.empty()) call.interrupt_id = core::NewID("interrupt-");
      call.info = signal->info;
      call.nested = signal->nested;
      // The loop goes on, so when it ends each call is either done or interrupted.
      turn.interrupted = true;
    }
    // The results stay in the calls and out of the history. If the second of three calls
    // interrupts, the first and third are saved as done; the resume runs the second alone and then
    // appends all three in the order asked.
    if (turn.interrupted) {
      turn.direct.reset();
      state_.calls = std::move(calls);
      return turn;
    }
    state_.calls.clear();
    for (auto& message : results) state_.messages.push_back(std::move(message));
    return turn;
  }

  // Layers the resume record, call identifier, event settings and run info onto the context, then
  // calls the tool through the middlewares. An interruption comes back as an error, which RunTools
  // tells apart.
  core::Result<std::string> CallTool(const PendingCall& call, const std::string& arguments, detail::CallResume resume) {
    core::Context ctx = detail::WithCallResume(ctx_, std::move(resume));
    // Tools tell the calls of one run apart by the model's identifier, the
    // same on the re-run of an interrupted call.
    ctx = tool::WithToolCallID(ctx, call.call_id);
    detail::CallEvents events;
    events.streaming = streaming_;
    // A tool may leave work running after it returned (a delegation given up
    // at its time limit): the events of that work are dropped once the call
    // is over, since the sink belongs to this run.
    auto gate = std::make_shared<detail::SinkGate>();
    if (agent_.EmitsInternalEvents()) {
      // The lambda owns a copy of the sink and a share of the gate, since it may outlive this
      // call. Once the gate is closed it returns false without touching the sink.
      events.sink = [gate, sink = sink_](AgentEvent event) {
        core::MutexLock lock(gate->mu);
        return gate->open && sink(std::move(event));
      };
    }
    // A destructor closes the gate on whichever way the function is left, an exception included.
    struct CloseGate {
      std::shared_ptr<detail::SinkGate> gate;
      ~CloseGate() {
        core::MutexLock lock(gate->mu);
        gate->open = false;
      }
    } close_gate{gate};
    ctx = detail::WithCallEvents(ctx, std::move(events));

    auto found = agent_.tools_.find(call.tool_name);
    std::shared_ptr<Tool> tool = found == agent_.tools_.end() ? nullptr : found->second;
    const std::string name = call.tool_name;
    ToolEndpoint endpoint = [tool, name](const core::Context& c, std::string_view args) -> core::Result<std::string> {
      // An unknown tool gives an ordinary result rather than an error, so the model reads the text
      // and the run goes on.
      if (!tool) return "工具 " + name + " 不存在";
      return tool->InvokableRun(c, args);
    };
    const auto& links = agent_.config_.middlewares;
    const ToolCallInfo info{call.tool_name, call.call_id};
    // Wrapped from last to first, so the first middleware is outermost: with A and B configured, a
    // call passes A, then B, then the tool.
    for (auto it = links.rbegin(); it != links.rend(); ++it) endpoint = (*it)->WrapToolCall(info, std::move(endpoint));

    ctx = kernel::WithRunInfo(
        ctx, kernel::RunInfo{call.tool_name, std::string(kToolType), std::string(kernel::kComponentTool)});
    ctx = kernel::NotifyStart(ctx, arguments);
    auto result = endpoint(ctx, arguments);
    if (result) {
      kernel::NotifyEnd(ctx, *result);
    } else {
      kernel::NotifyError(ctx, result.error());
    }
    return result;
  }

  // Agent, mode and sink stay fixed for the run; ctx_ and state_ change as it advances.
  const Agent& agent_;
  const bool streaming_;
  const EventSink& sink_;
  core::Context ctx_;
  RunState state_;
};

RunOutcome Agent::Run(const core::Context& ctx, std::vector<kernel::Message> input, bool streaming,
                      const EventSink& sink) const {
  Loop loop(*this, ctx, streaming, sink);
  return loop.Start(std::move(input));
}

RunOutcome Agent::Resume(const core::Context& ctx, RunState state, std::shared_ptr<const ResumeData> data,
                         bool streaming, const EventSink& sink) const {
  Loop loop(*this, ctx, streaming, sink);
  return loop.Continue(std::move(state), std::move(data));
}

// Refuses an unusable configuration, so the loop can rely on a model, a positive limit and
// non-null middlewares and tools.
core::Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config) {
  if (config.name.empty()) return core::Fail("Agent 名称不能为空");
  if (!config.model) return core::Fail("Agent 缺少 ChatModel");
  if (config.max_iterations < 1) return core::Fail("Agent 的迭代上限必须大于 0");
  // Copied because config is moved into the agent below; the middlewares' tools join the list
  // behind the configured ones.
  std::vector<std::shared_ptr<Tool>> tools = config.tools;
  for (const auto& link : config.middlewares) {
    if (!link) return core::Fail("Agent 的中间件不能为空");
    for (auto& tool : link->Tools()) tools.push_back(std::move(tool));
  }
  std::shared_ptr<Agent> agent(new Agent(std::move(config)));
  const core::Context background = core::Context::Background();
  for (auto& tool : tools) {
    if (!tool) return core::Fail("Agent 的工具不能为空");
    kernel::ToolInfo info = tool->Info(background);
    // Names must be unique over both sources, as CallTool finds a tool by name alone.
    if (agent->tools_.contains(info.name)) return core::Fail("Agent 的工具名重复: " + info.name);
    // The name is used as the key before info is moved into the list shown to the model.
    agent->tools_.emplace(info.name, std::move(tool));
    agent->infos_.push_back(std::move(info));
  }
  return agent;
}

}  // namespace talveron::agent::framework
