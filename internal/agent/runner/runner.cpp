/*
 * Runs an agent and turns the framework's events into the run events a caller reads. Starting and
 * resuming both build a closure for Stream, which calls it on the stream's producing thread; a
 * sink passes each agent event to a Pump, and the Pump fills the queue. Once the closure returns,
 * a failure or interrupt goes through the same sink before Finish closes the run. Tables shared
 * under a mutex and keyed by checkpoint identifier carry the trace and the open delegation calls
 * from an interrupted run to its resumption, and are cleared when a run ends otherwise.
 */
#include "internal/agent/runner/runner.h"

#include <optional>
#include <utility>

#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/model_error.h"
#include "internal/agent/runner/think_tags.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runner {
namespace runner_detail {

// A delegation call waiting for its result.
struct SubAgentCall {
  std::string agent_id;
  std::string task;
};
using CallTable = std::map<std::string, SubAgentCall>;

}  // namespace runner_detail

namespace {

using runner_detail::CallTable;
using runner_detail::SubAgentCall;
using SubAgentTools = std::map<std::string, std::string>;

// A model request that ran out of time: a driver's network time-out, or the
// run's own deadline.
bool IsModelRequestTimeout(const core::Error& err) {
  // Typed errors are tested first; the text search below catches time-outs that are recognisable
  // only by their message.
  if (kernel::IsModelNetworkTimeout(err) || core::Is(err, core::ErrDeadlineExceeded)) return true;
  const std::string& text = err.Message();
  return text.find("Client.Timeout") != std::string::npos ||
         text.find("context deadline exceeded") != std::string::npos;
}

core::Error WrapStreamReadError(const core::Error& err) {
  // Cancellation is tested first, so a cancelled read is not reported as a time-out even if its
  // text looks like one.
  if (core::Is(err, core::ErrCanceled) || !IsModelRequestTimeout(err)) {
    return core::Error::Wrap("读取模型流式帧失败", err);
  }
  return core::Error::Wrap("模型请求超时（timeout_seconds，默认 " + std::to_string(kDefaultModelTimeoutSeconds) +
                               "）：整次流式读取超过 HTTP 时限",
                           err);
}

// The task of a delegation call: the "task" of its arguments, or the
// argument text itself when they hold none.
std::string ParseTaskArg(const std::string& arguments) {
  auto json = core::Parse(arguments);
  if (!json || !json->is_object()) return arguments;
  auto task = json->find("task");
  if (task == json->end() || !task->is_string()) return arguments;
  auto refs = json->find("artifact_refs");
  // A wrongly typed "artifact_refs" rejects the whole object: {"task":"x","artifact_refs":"y"}
  // returns the raw argument text, while a null or absent field yields "x".
  if (refs != json->end() && !refs->is_null() && !refs->is_array()) return arguments;
  std::string text = task->get<std::string>();
  return text.empty() ? arguments : text;
}

// The whole message of an output, its stream read to the end.
core::Result<kernel::Message> ReadWhole(framework::MessageOutput& output) {
  // A complete message is copied and can be read again; a stream is consumed by the call below and
  // cannot.
  if (output.message) return *output.message;
  if (output.stream) return kernel::ConcatMessageStream(*output.stream);
  return core::Fail("消息输出为空");
}

// Closes the stream without reading it, for outputs whose role produces no run event.
void Drain(framework::MessageOutput& output) {
  if (output.stream) output.stream->Close();
}

framework::AgentEvent AgentErrorEvent(const std::string& agent, core::Error err) {
  framework::AgentEvent event;
  event.agent_name = agent;
  event.err = std::move(err);
  return event;
}

Event ErrorEvent(core::Error err) {
  Event event;
  event.kind = EventKind::kError;
  event.err = std::move(err);
  return event;
}

// Reads the framework's events of one stream and fills its queue.
class Pump {
 public:
  Pump(const core::Context& ctx, EventQueue& queue, std::string parent,
       std::shared_ptr<const SubAgentTools> sub_agent_tools, std::shared_ptr<CallTable> pending,
       std::function<void()> wait_traces, std::function<void()> terminal_done)
      : ctx_(ctx),
        queue_(queue),
        parent_(std::move(parent)),
        sub_agent_tools_(std::move(sub_agent_tools)),
        pending_(std::move(pending)),
        wait_traces_(std::move(wait_traces)),
        terminal_done_(std::move(terminal_done)) {}

  // Takes one event of the agent; false once nobody reads any more.
  bool OnEvent(framework::AgentEvent event) {
    if (!gone_) Handle(std::move(event));
    // Tested after Handle, so a refusal by the queue during this very event already tells the
    // agent to stop.
    return !gone_;
  }

  // The run has ended: the terminal event, unless the run stopped at an
  // interrupt or nobody reads any more.
  void Finish() {
    if (!gone_) {
      // The wait comes before the closing event is put, so kDone is not queued until the trace's
      // streams have been waited for.
      if (wait_traces_) wait_traces_();
      if (!interrupted_) {
        // An ended context outranks kDone: a run that returned without failure after being
        // cancelled closes with an error. If an error was already reported, neither a second one
        // nor kDone follows.
        if (auto done = ctx_.Err()) {
          if (!failed_) Put(ErrorEvent(*done));
        } else if (!failed_) {
          Event event;
          event.kind = EventKind::kDone;
          event.turns = model_calls_;
          event.usage = usage_;
          Put(std::move(event));
        }
      }
    }
    // Stands outside the gone_ test so that the shared tables are released even when the reader
    // has left. An interrupted run keeps its entries, because Resume looks them up.
    if (!interrupted_ && terminal_done_) terminal_done_();
  }

 private:
  struct Forwarded {
    Usage usage;
    std::optional<core::Error> err;
  };

  void Put(Event event) {
    if (gone_) return;
    // One refusal is final: gone_ is never reset, and later events are dropped without touching
    // the queue.
    if (!queue_.Put(std::move(event))) gone_ = true;
  }

  bool IsDelegation(const std::string& tool) const { return sub_agent_tools_ && sub_agent_tools_->contains(tool); }

  void Handle(framework::AgentEvent event) {
    if (event.err) {
      // Makes Finish add no kDone and no second error after this one.
      failed_ = true;
      Put(ErrorEvent(*event.err));
      return;
    }
    if (event.interrupt) {
      Event out;
      out.kind = EventKind::kInterrupted;
      for (auto& point : *event.interrupt) out.interrupts.push_back(Interrupt{point.id, std::move(point.info)});
      // Guarantees at least one entry, if only an empty one, so a reader may look at the first
      // without checking.
      if (out.interrupts.empty()) out.interrupts.emplace_back();
      out.turns = model_calls_;
      out.usage = usage_;
      // Set before Put, so that Finish keeps the resume tables even if the queue refuses the
      // event.
      interrupted_ = true;
      Put(std::move(out));
      return;
    }
    if (!event.output) return;
    framework::MessageOutput& output = *event.output;
    // An event without an agent name counts as the agent's own; a different name marks a
    // sub-agent.
    if (!event.agent_name.empty() && event.agent_name != parent_) {
      ForwardSubAgent(event.agent_name, output);
      return;
    }
    if (output.role == kernel::kRoleTool) {
      // A delegation's result goes out as kSubAgentResult alone, so it must be tried before the
      // plain tool result.
      if (ForwardSubAgentResult(output)) return;
      auto message = ReadWhole(output);
      Event out;
      out.kind = EventKind::kToolResult;
      out.tool_name = output.tool_name;
      // An unreadable result still yields an event with the tool name, but with empty call
      // identifier and text.
      if (message) {
        out.call_id = message->tool_call_id;
        out.text = message->content;
      }
      Put(std::move(out));
    } else if (output.role == kernel::kRoleAssistant) {
      // Counted before forwarding, so the deltas of the second answer carry 2, and a run ending
      // there reports 2 turns.
      model_turn_ = ++model_calls_;
      Forwarded forwarded = ForwardAssistant(output, "");
      if (forwarded.err) {
        failed_ = true;
        Put(ErrorEvent(*forwarded.err));
      }
      // Runs after a broken stream too, so usage reported before the break still counts. Sub-agent
      // usage is not added, since those answers take another path.
      usage_.Add(forwarded.usage.prompt_tokens, forwarded.usage.completion_tokens, forwarded.usage.total_tokens);
    } else {
      Drain(output);
    }
  }

  // An answer of the agent (sub_agent empty) or of a sub-agent.
  Forwarded ForwardAssistant(framework::MessageOutput& output, const std::string& sub_agent) {
    const bool own = sub_agent.empty();
    Forwarded result;
    // One splitter serves the whole answer, since a tag may be spread over fragments; Flush at the
    // end releases what it still holds.
    ThinkTagSplitter splitter;
    auto parts = [&](std::vector<SplitPart> split) {
      for (auto& part : split) {
        Event event;
        event.kind =
            part.reasoning ? EventKind::kReasoningDelta : (own ? EventKind::kTextDelta : EventKind::kSubAgentDelta);
        event.text = std::move(part.text);
        event.agent_id = sub_agent;
        event.turns = model_turn_;
        Put(std::move(event));
      }
    };
    auto reasoning = [&](const std::string& text) {
      if (text.empty()) return;
      Event event;
      event.kind = EventKind::kReasoningDelta;
      event.text = text;
      event.agent_id = sub_agent;
      event.turns = own ? model_turn_ : 0;
      Put(std::move(event));
    };
    auto usage_of = [](const kernel::Message& message) -> std::optional<kernel::TokenUsage> {
      if (!message.response_meta || !message.response_meta->usage) return std::nullopt;
      return message.response_meta->usage;
    };

    std::optional<kernel::Message> whole;
    if (output.stream) {
      std::vector<kernel::Message> fragments;
      // Stops reading as soon as the queue refuses an event; the stream is then closed below
      // without forwarding any tool calls.
      while (!gone_) {
        auto item = output.stream->Recv();
        // A failed read ends the answer at once: the splitter is not flushed and tool calls are
        // not forwarded. Only the agent's own failure is returned to Handle; a sub-agent's is
        // dropped.
        if (!item) {
          output.stream->Close();
          if (own) result.err = WrapStreamReadError(item.error());
          return result;
        }
        // Recv has three outcomes: an error, an empty optional at the normal end, or a fragment.
        if (!*item) break;
        kernel::Message& fragment = **item;
        parts(splitter.Write(fragment.content));
        reasoning(fragment.reasoning_content);
        // Later counts replace earlier ones instead of adding up: fragments reporting totals of 10
        // and then 25 leave 25. A total of zero does not overwrite a count already seen.
        if (auto usage = usage_of(fragment); own && usage && usage->total_tokens > 0) {
          result.usage = Usage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens};
        }
        // Moved only now, because the splitter, the reasoning text and the usage above still read
        // from the fragment.
        fragments.push_back(std::move(fragment));
      }
      output.stream->Close();
      if (gone_) return result;
      parts(splitter.Flush());
      if (fragments.empty()) return result;
      // A tool call may be spread over several fragments, so calls are taken from the joined
      // message. If joining fails, the deltas already sent stand and no calls follow.
      auto joined = kernel::ConcatMessages(fragments);
      if (!joined) return result;
      whole = std::move(*joined);
    } else if (output.message) {
      whole = std::move(*output.message);
      parts(splitter.Write(whole->content));
      parts(splitter.Flush());
      reasoning(whole->reasoning_content);
      if (auto usage = usage_of(*whole); own && usage) {
        result.usage = Usage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens};
      }
    } else {
      return result;
    }

    for (const auto& call : whole->tool_calls) {
      // The agent's delegation calls are not shown as kToolCall; their task is remembered and
      // comes out with the result. A sub-agent's call is forwarded even if its tool has such a
      // name.
      if (own && IsDelegation(call.function.name)) continue;
      Event event;
      event.kind = EventKind::kToolCall;
      event.tool_name = call.function.name;
      event.call_id = call.id;
      event.arguments = call.function.arguments;
      event.agent_id = sub_agent;
      Put(std::move(event));
    }
    if (own) TrackSubAgentCalls(*whole);
    return result;
  }

  void TrackSubAgentCalls(const kernel::Message& message) {
    if (!sub_agent_tools_ || sub_agent_tools_->empty()) return;
    for (const auto& call : message.tool_calls) {
      auto tool = sub_agent_tools_->find(call.function.name);
      if (tool == sub_agent_tools_->end()) continue;
      // The table is absent when the run has no checkpoint identifier; a private one then lasts as
      // long as this Pump. Otherwise it is the shared one, which a resumed run reads too.
      if (!pending_) pending_ = std::make_shared<CallTable>();
      (*pending_)[call.id] = SubAgentCall{tool->second, ParseTaskArg(call.function.arguments)};
    }
  }

  // A result of one of the agent's delegation calls; false for other tools.
  bool ForwardSubAgentResult(framework::MessageOutput& output) {
    if (!IsDelegation(output.tool_name)) return false;
    auto message = ReadWhole(output);
    // Returns true although reading failed, because the output is used up and must not be read
    // again as a plain tool result. failed_ stays unset, so the run may go on and still end with
    // kDone.
    if (!message) {
      Put(ErrorEvent(
          core::Error::Wrap("读取委派工具 " + core::Quote(output.tool_name) + " 的结果失败", message.error())));
      return true;
    }
    Event event;
    event.kind = EventKind::kSubAgentResult;
    event.agent_id = sub_agent_tools_->at(output.tool_name);
    if (pending_) {
      // The call identifier pairs the result with its task, even when several delegations are
      // open. The entry is erased once used, and an unknown identifier leaves the task empty.
      if (auto call = pending_->find(message->tool_call_id); call != pending_->end()) {
        event.task = std::move(call->second.task);
        pending_->erase(call);
      }
    }
    event.text = std::move(message->content);
    Put(std::move(event));
    return true;
  }

  void ForwardSubAgent(const std::string& name, framework::MessageOutput& output) {
    if (output.role == kernel::kRoleTool) {
      auto message = ReadWhole(output);
      // Unlike the agent's own tool results, a sub-agent's unreadable one produces no event at
      // all.
      if (!message) return;
      Event event;
      event.kind = EventKind::kToolResult;
      event.agent_id = name;
      event.tool_name = output.tool_name;
      event.call_id = message->tool_call_id;
      event.text = std::move(message->content);
      Put(std::move(event));
    } else if (output.role == kernel::kRoleAssistant) {
      (void)ForwardAssistant(output, name);  // a sub-agent's broken stream ends its message silently
    } else {
      Drain(output);
    }
  }

  const core::Context ctx_;
  // Borrowed from the producing call, which also holds the Pump on its stack, so it outlives this
  // object.
  EventQueue& queue_;
  const std::string parent_;
  const std::shared_ptr<const SubAgentTools> sub_agent_tools_;
  std::shared_ptr<CallTable> pending_;
  const std::function<void()> wait_traces_;
  const std::function<void()> terminal_done_;

  bool gone_ = false;  // the queue refused an event: nobody reads any more
  bool interrupted_ = false;
  bool failed_ = false;
  int model_calls_ = 0;
  int model_turn_ = 0;
  Usage usage_;
};

}  // namespace

// Held through a shared pointer, because the clean-up callback runs on the producing thread and
// may do so after the Runner is gone.
struct Runner::Tables {
  core::Mutex mu;
  std::map<std::string, std::shared_ptr<RunTrace>> run_traces GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<CallTable>> call_trackers GUARDED_BY(mu);
};

// name_ is read through agent_, so agent_ must be declared before it in the class: members are
// initialised in declaration order, whatever the order written here. The agent must not be null.
Runner::Runner(std::shared_ptr<const framework::Agent> agent, std::shared_ptr<framework::CheckpointStore> checkpoints,
               std::map<std::string, std::string> sub_agent_tools, RunTracer tracer)
    : agent_(std::move(agent)),
      checkpoints_(std::move(checkpoints)),
      name_(agent_->Name()),
      sub_agent_tools_(std::make_shared<const SubAgentTools>(std::move(sub_agent_tools))),
      tracer_(std::move(tracer)),
      tables_(std::make_shared<Tables>()) {}

core::Result<EventStream> Runner::Run(const core::Context& ctx, const std::vector<kernel::Message>& history,
                                      std::string text) {
  return RunWithCheckpoint(ctx, history, std::move(text), "");
}

core::Result<EventStream> Runner::RunWithCheckpoint(const core::Context& ctx,
                                                    const std::vector<kernel::Message>& history, std::string text,
                                                    const std::string& checkpoint_id) {
  std::vector<kernel::Message> messages = history;
  // The new user text goes last, after a copy of the history; the caller's vector stays untouched.
  messages.push_back(kernel::UserMessage(std::move(text)));
  return RunMessages(ctx, std::move(messages), RunOptions{checkpoint_id, ""});
}

core::Result<EventStream> Runner::RunMessagesWithCheckpoint(const core::Context& ctx,
                                                            std::vector<kernel::Message> messages,
                                                            const std::string& checkpoint_id) {
  return RunMessages(ctx, std::move(messages), RunOptions{checkpoint_id, ""});
}

core::Result<EventStream> Runner::RunMessages(const core::Context& ctx, std::vector<kernel::Message> messages,
                                              const RunOptions& options) {
  // Refused before the tracer is called, so an empty request leaves no trace behind.
  if (messages.empty()) return core::Fail(std::string(kEmptyRunInputMessage));
  std::shared_ptr<RunTrace> trace;
  if (tracer_) {
    trace = tracer_(options.trace_id);
    // Kept only under a checkpoint identifier, the key by which Resume finds it again. A new run
    // under the same identifier replaces the earlier trace.
    if (trace && !options.checkpoint_id.empty()) {
      core::MutexLock lock(tables_->mu);
      tables_->run_traces[options.checkpoint_id] = trace;
    }
  }
  // The closure owns the messages and shares the agent, because it runs on another thread and may
  // outlast this call.
  Start start = [agent = agent_, messages = std::move(messages)](const core::Context& c,
                                                                 const framework::EventSink& sink) {
    return agent->Run(c, messages, true, sink);
  };
  return Stream(ctx, std::move(start), options.checkpoint_id, std::move(trace));
}

core::Result<EventStream> Runner::Resume(const core::Context& ctx, const std::string& checkpoint_id,
                                         framework::ResumeData data) {
  std::shared_ptr<RunTrace> trace;
  if (tracer_) {
    core::MutexLock lock(tables_->mu);
    // With no entry, for example after a process restart, the resumed run goes on without a trace.
    if (auto it = tables_->run_traces.find(checkpoint_id); it != tables_->run_traces.end()) trace = it->second;
  }
  // Loaded before the stream starts, so a missing or unreadable state fails this call instead of
  // arriving as an event.
  auto state = framework::LoadRunState(ctx, checkpoints_.get(), checkpoint_id);
  if (!state) {
    return core::Fail(core::Error::Wrap("从断点 " + core::Quote(checkpoint_id) + " 恢复失败", state.error()));
  }
  Start start = [agent = agent_, state = std::move(*state),
                 shared = std::make_shared<const framework::ResumeData>(std::move(data))](
                    const core::Context& c, const framework::EventSink& sink) {
    return agent->Resume(c, state, shared, true, sink);
  };
  return Stream(ctx, std::move(start), checkpoint_id, std::move(trace));
}

EventStream Runner::Stream(const core::Context& ctx, Start start, const std::string& checkpoint_id,
                           std::shared_ptr<RunTrace> trace) {
  std::shared_ptr<CallTable> pending;
  std::function<void()> terminal_done;
  // Without an identifier nothing could be looked up again, so no table entry is made and none
  // needs clearing.
  if (!checkpoint_id.empty()) {
    if (!sub_agent_tools_->empty()) {
      core::MutexLock lock(tables_->mu);
      // Finds or creates: a resumed run receives the very table its interrupted run filled, and
      // can name the task of a delegation started before the stop.
      auto& table = tables_->call_trackers[checkpoint_id];
      if (!table) table = std::make_shared<CallTable>();
      pending = table;
    }
    // Captures the tables rather than this, so it stays valid without the Runner. Both entries go
    // under one lock.
    terminal_done = [tables = tables_, checkpoint_id] {
      core::MutexLock lock(tables->mu);
      tables->call_trackers.erase(checkpoint_id);
      tables->run_traces.erase(checkpoint_id);
    };
  }
  std::function<void()> wait_traces;
  std::string trace_id;
  kernel::CallbackHandlers handlers;
  if (trace) {
    trace_id = trace->TraceID();
    // The captured pointer keeps the trace alive until the run has ended.
    wait_traces = [trace] { trace->WaitStreams(); };
    handlers.push_back(trace->Handler());
  }
  // The agent runs on the stream's producing thread: each of its events is
  // turned into run events as it is reported.
  return EventStream::Start(
      ctx, std::move(trace_id),
      [start = std::move(start), checkpoints = checkpoints_, checkpoint_id, handlers = std::move(handlers),
       parent = name_, tools = sub_agent_tools_, pending = std::move(pending), wait_traces = std::move(wait_traces),
       terminal_done = std::move(terminal_done)](EventQueue& queue, const core::Context& run_ctx) {
        // The Pump lives on this call's stack and the sink refers to it, so an agent must not use
        // the sink after start returns.
        Pump pump(run_ctx, queue, parent, tools, pending, wait_traces, terminal_done);
        const framework::EventSink sink = [&pump](framework::AgentEvent event) {
          return pump.OnEvent(std::move(event));
        };
        framework::RunOutcome out = start(kernel::WithCallbackHandlers(run_ctx, handlers), sink);
        // How the run stopped is its last event: an error, or the interrupt
        // once the state is saved (a failure to save is the error instead).
        if (out.kind == framework::RunOutcome::Kind::kFailed) {
          (void)sink(AgentErrorEvent(parent, *out.err));
        } else if (out.kind == framework::RunOutcome::Kind::kInterrupted) {
          core::Status saved = core::Ok();
          // Without a store or an identifier nothing is saved, saved stays Ok, and the interrupt
          // is still reported.
          if (checkpoints && !checkpoint_id.empty()) {
            saved = framework::SaveRunState(run_ctx, *checkpoints, checkpoint_id, *out.state);
          }
          if (!saved) {
            (void)sink(AgentErrorEvent(parent, saved.error()));
          } else {
            // Sent only once saving has succeeded, so that a reader who sees kInterrupted can
            // resume at once from the stored state.
            framework::AgentEvent event;
            event.agent_name = parent;
            event.interrupt = out.state->RootPoints();
            (void)sink(std::move(event));
          }
        }
        // Must come last: the sink calls above set failed_ or interrupted_, which decide whether a
        // closing event is added and the tables are cleared.
        pump.Finish();
      });
}

}  // namespace talveron::agent::runner
