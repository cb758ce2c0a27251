/*
 * Drives one conversation run from its first model call to its stored end. Run pulls events from
 * the runner's stream, folds them into a RunState local to the call and republishes them; an
 * interruption waits for approval, swaps in a new run record and stream, and the same loop goes
 * on. Trace writes are held back in a StepWrites that travels in the context, and CommitStep
 * stores them at tool boundaries and before an approval wait. FinishRun stores the end of the run
 * before that end is published, and FinishCompletedRun settles the race between completion and
 * cancellation.
 */
#include "internal/agent/runtime/run_loop.h"

#include <map>
#include <optional>
#include <utility>

#include "internal/agent/framework/text_cut.h"
#include "internal/agent/kernel/message_json.h"
#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/direct_robot.h"
#include "internal/agent/runtime/roster.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/runs.h"
#include "internal/store/step.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

using runner::EventKind;

// What one call of Run keeps while the run goes.
struct RunState {
  // Grows across all streams of the run, so text from before an approval wait stays in the final
  // answer.
  std::string answer;
  RunMetadata activity;
  int turns = 0;
  UsagePayload usage;
  // Holds indexes and not pointers, because a push_back may move the elements. An id is in the map
  // only while its delegation is running.
  std::map<std::string, size_t> open_delegations;  // sub-agent id -> index in activity.delegations
  bool done = false;
  std::optional<core::Error> err;
  // The store refused one of the run's own status changes (the approval
  // wait's move to "waiting_input" or back to "running").
  bool status_refused = false;

  // Finds the running entry of a sub-agent or opens one. The reference holds only until the next
  // entry is pushed. Once a result has removed the id from the map, the next event of that
  // sub-agent opens a new entry: delta, result, delta for one id leaves two entries, "done" and
  // "running".
  DelegationActivity& Delegation(const std::string& agent_id) {
    auto it = open_delegations.find(agent_id);
    if (it != open_delegations.end()) return activity.delegations[it->second];
    activity.delegations.push_back(DelegationActivity{agent_id, "", "", "", "running"});
    open_delegations[agent_id] = activity.delegations.size() - 1;
    return activity.delegations.back();
  }

  // Adds instead of assigning, since a run with approval waits comes through here once per stream:
  // 2 turns before the wait and 3 after it give 5.
  void AddTotals(const runner::Event& event) {
    turns += event.turns;
    usage.prompt_tokens += event.usage.prompt_tokens;
    usage.completion_tokens += event.usage.completion_tokens;
    usage.total_tokens += event.usage.total_tokens;
  }
};

core::Json Object() { return core::Json::object(); }

}  // namespace

RunLoop::RunLoop(RunLoopDeps deps, const core::Clock& clock) : deps_(std::move(deps)), clock_(clock) {}

core::Status RunLoop::Run(const core::Context& ctx, const SessionRuntime& runtime, const store::RunSession& run_in,
                          std::vector<kernel::Message> history, kernel::Message latest) const {
  const RunEventPublisher& pub = *deps_.publisher;
  // A copy, because an approval wait replaces the record. ectx is derived from it and has to be
  // rebuilt whenever run changes.
  store::RunSession run = run_in;
  RunEventContext ectx = EventContextFromRun(run);
  const profile::Profile* prof = runtime.profile.get();
  const std::string visibility = prof ? prof->reasoning_visibility : "";

  RunState st;
  st.activity.started_at = run.started_at.FormatRFC3339Nano();
  st.activity.status = "running";
  st.activity.reasoning_effort = prof && !prof->reasoning_effort.empty() ? prof->reasoning_effort : "auto";
  st.activity.reasoning_visibility = visibility;
  st.activity.model = runtime.model_resolution;

  // The trace of the run is written step by step (see run_loop.h); what
  // is still held back when Run returns is written then.
  const auto writes = std::make_shared<runner::StepWrites>();
  // Closes the writes on every return path. It is declared before the stream, so the stream is
  // destroyed first and the writes are closed after it.
  struct CloseWrites {
    runner::StepWrites& writes;
    ~CloseWrites() { writes.Close(); }
  } close_writes{*writes};
  // Both the first stream and the one resumed after an approval get this context, so their trace
  // goes through the same held-back writes.
  const core::Context step_ctx = runner::WithStepWrites(ctx, writes);

  history.push_back(std::move(latest));
  runner::RunOptions options{run.id, run.trace_id};
  auto started = runtime.runner->RunMessages(step_ctx, std::move(history), options);
  // No stream means no answer: the run is stored as failed with empty text, which appends no chat
  // message, and only the run state event goes out, without a "message.done".
  if (!started) {
    st.activity.status = "failed";
    st.activity.error = started.error().Message();
    auto finished = FinishRun("failed", "", run, st.activity, writes.get());
    if (!finished) return core::Fail(core::Error::Join({started.error(), finished.error()}));
    pub.PublishRunState(&runtime, kEventRunFailed, *finished);
    return core::Fail(started.error());
  }
  std::optional<runner::EventStream> stream(std::move(*started));

  // Ends on done, on an error or when the stream has no more events. The last case leaves both
  // flags unset and is turned into an error after the loop.
  while (stream && !st.done && !st.err) {
    std::optional<runner::Event> next = stream->Next();
    if (!next) break;
    runner::Event& ev = *next;
    switch (ev.kind) {
      case EventKind::kTextDelta: {
        st.answer += ev.text;
        core::Json payload = Object();
        payload["run_id"] = run.id;
        payload["text"] = ev.text;
        pub.Publish(runtime, kEventMessageDelta, std::move(payload), ectx);
        break;
      }
      case EventKind::kReasoningDelta: {
        if (ev.agent_id.empty()) {
          // Hidden reasoning is dropped before it is gathered, so it reaches neither the stored
          // activity nor the bus.
          if (visibility == kVisibilityHide) break;
          st.activity.reasoning += ev.text;
          // A new round starts when the turn number changes: deltas of turns 1, 1, 2 give two
          // rounds, the first holding both texts of turn 1.
          if (st.activity.reasoning_rounds.empty() || st.activity.reasoning_rounds.back().turn != ev.turns) {
            st.activity.reasoning_rounds.push_back(ReasoningRound{ev.turns, ""});
          }
          st.activity.reasoning_rounds.back().text += ev.text;
          core::Json payload = Object();
          payload["run_id"] = run.id;
          payload["text"] = ev.text;
          if (ev.turns != 0) payload["turn"] = ev.turns;
          pub.Publish(runtime, kEventReasoningDelta, std::move(payload), ectx);
        } else {
          // Only a roster entry that says "hide" suppresses the text; with no roster or an unknown
          // agent it is kept and published.
          if (deps_.roster != nullptr) {
            auto info = deps_.roster->Get(ev.agent_id);
            if (info && info->reasoning_visibility == kVisibilityHide) break;
          }
          st.Delegation(ev.agent_id).reasoning += ev.text;
          core::Json payload = Object();
          payload["run_id"] = run.id;
          payload["text"] = ev.text;
          pub.PublishSubAgent(ev.agent_id, kEventReasoningDelta, std::move(payload), ectx);
        }
        break;
      }
      case EventKind::kToolCall: {
        // The model turn that asked for the tool ends here.
        if (ev.agent_id.empty()) CommitStep(*writes, run.id);
        st.activity.tools.push_back(
            ToolActivity{ev.call_id, ev.agent_id, ev.tool_name, ev.arguments, "running", "", false});
        core::Json payload = Object();
        payload["run_id"] = run.id;
        payload["call_id"] = ev.call_id;
        payload["name"] = ev.tool_name;
        payload["arguments"] = ev.arguments;
        if (ev.agent_id.empty()) {
          pub.Publish(runtime, kEventToolCall, std::move(payload), ectx);
        } else {
          pub.PublishSubAgent(ev.agent_id, kEventToolCall, std::move(payload), ectx);
        }
        break;
      }
      case EventKind::kToolResult: {
        deps_.logger.Debug("工具执行完成",
                           {{"run_id", run.id}, {"session_id", run.conversation_id}, {"tool", ev.tool_name}});
        BoundedResult bounded = BoundedToolResult(ev.text);
        // The search runs from the newest entry back. A call id decides alone when there is one;
        // otherwise tool, agent and a "running" status must agree. With two running calls of one
        // tool and no ids, the first result closes the later call, and the second result, finding
        // that one "done", closes the earlier. The pointer is used before anything else is pushed
        // to the vector.
        ToolActivity* match = nullptr;
        for (auto it = st.activity.tools.rbegin(); it != st.activity.tools.rend(); ++it) {
          bool matches = !ev.call_id.empty()
                             ? it->call_id == ev.call_id
                             : it->name == ev.tool_name && it->agent_id == ev.agent_id && it->status == "running";
          if (matches) {
            match = &*it;
            break;
          }
        }
        if (match != nullptr) {
          match->status = "done";
          match->result = bounded.text;
          match->truncated = bounded.truncated;
        } else {
          // A result without a recorded call still gets an entry, with empty arguments.
          st.activity.tools.push_back(
              ToolActivity{ev.call_id, ev.agent_id, ev.tool_name, "", "done", bounded.text, bounded.truncated});
        }
        core::Json payload = Object();
        payload["run_id"] = run.id;
        if (!ev.call_id.empty()) payload["call_id"] = ev.call_id;
        payload["name"] = ev.tool_name;
        payload["result"] = bounded.text;
        if (bounded.truncated) payload["truncated"] = true;
        if (ev.agent_id.empty()) {
          // The commit comes before the event, so that a subscriber reacting to the result can
          // find the step in the store. A failed commit is only logged and the event still goes
          // out.
          CommitStep(*writes, run.id);
          pub.Publish(runtime, kEventToolResult, std::move(payload), ectx);
        } else {
          pub.PublishSubAgent(ev.agent_id, kEventToolResult, std::move(payload), ectx);
        }
        break;
      }
      case EventKind::kDone:
        st.AddTotals(ev);
        st.done = true;
        break;
      case EventKind::kError:
        // An error event without a cause gets the same message as a stream that ends early, so err
        // is set in either case.
        st.err = ev.err ? *ev.err : core::Error::New(std::string(kStreamClosedEarly));
        break;
      case EventKind::kInterrupted: {
        st.AddTotals(ev);
        if (deps_.approvals == nullptr) {
          st.err = core::Error::New(std::string(kNoApprovalService));
          break;
        }
        // The old stream is ended and its trace committed before the wait, so nothing stays held
        // back while the approval is pending.
        stream->Close();
        CommitStep(*writes, run.id);
        auto outcome = deps_.approvals->AwaitApproval(step_ctx, runtime, run, ev.interrupts);
        if (!outcome) {
          st.err = outcome.error();
          // Remembers that the store refused a status change; after the loop this prompts a look
          // at whether a cancellation was the reason.
          st.status_refused = core::Is(outcome.error(), store::ErrInvalidState);
          break;
        }
        // The context is rebuilt from the returned record, so later events carry its references.
        // Replacing the stream keeps the loop, the answer and the totals going.
        run = std::move(outcome->run);
        ectx = EventContextFromRun(run);
        stream.emplace(std::move(outcome->stream));
        st.done = false;
        break;
      }
      case EventKind::kSubAgentDelta: {
        st.Delegation(ev.agent_id).text += ev.text;
        core::Json payload = Object();
        payload["run_id"] = run.id;
        payload["text"] = ev.text;
        pub.PublishSubAgent(ev.agent_id, kEventSubAgentDelta, std::move(payload), ectx);
        break;
      }
      case EventKind::kSubAgentResult: {
        // Opens an entry here if no delta came before. The final text replaces the gathered
        // deltas, while reasoning collected so far is kept.
        DelegationActivity& delegation = st.Delegation(ev.agent_id);
        delegation.task = ev.task;
        delegation.text = ev.text;
        delegation.status = "done";
        // Forgets the id so that a second delegation to the same sub-agent does not overwrite this
        // one. The reference above points into the vector and is not touched by the erase.
        st.open_delegations.erase(ev.agent_id);
        deps_.logger.Info("委派完成", {{"run_id", run.id},
                                       {"session_id", run.conversation_id},
                                       {"subagent", ev.agent_id},
                                       {"task", std::string(framework::PrefixOfChars(ev.task, kRunSummaryRuneLimit))}});
        core::Json payload = Object();
        payload["run_id"] = run.id;
        payload["task"] = ev.task;
        payload["text"] = ev.text;
        pub.PublishSubAgent(ev.agent_id, kEventSubAgentResult, std::move(payload), ectx);
        break;
      }
    }
  }
  // The producer ends with the stream, whatever it was doing.
  if (stream) stream->Close();

  // Without a done event the answer may be cut short, so a plain end of the stream counts as a
  // failure.
  if (!st.done && !st.err) st.err = core::Error::New(std::string(kStreamClosedEarly));

  MessageDonePayload done;
  done.run_id = run.id;
  done.trace_id = run.trace_id;
  done.turns = st.turns;
  done.model = runtime.model_resolution;

  // A cancellation stores "cancelling" before it cancels the run context:
  // a status change refused in between is that cancellation too.
  const bool cancelled = (st.err && core::Is(*st.err, core::ErrCanceled)) || ctx.Done() ||
                         (st.err && st.status_refused && CancelStored(run.id));
  // A cancelled context alone is not enough: a run that reached done has no error, goes on to the
  // completion path and is settled there by the stored status.
  if (st.err && cancelled) {
    st.activity.status = "cancelled";
    st.activity.turns = st.turns;
    st.activity.usage = st.usage;
    auto finished = FinishRun("cancelled", st.answer, run, st.activity, writes.get());
    // If the end could not be stored, no end is published and the caller gets both errors.
    if (!finished) return core::Fail(core::Error::Join({*st.err, finished.error()}));
    pub.PublishRunState(&runtime, kEventRunCancelled, *finished);
    done.text = st.answer;
    done.usage = st.usage;
    done.cancelled = true;
    pub.Publish(runtime, kEventMessageDone, ToJson(done), ectx);
    deps_.logger.Info("run 已由用户中断", {{"run_id", run.id}, {"session_id", run.conversation_id}});
    // A cancellation is a regular end for the caller, with the partial answer stored and sent.
    return core::Ok();
  }
  if (st.err) {
    st.activity.status = "failed";
    st.activity.turns = st.turns;
    st.activity.usage = st.usage;
    // Has to be set before FinishRun, which hands activity.error to the store along with the
    // status.
    st.activity.error = st.err->Message();
    auto finished = FinishRun("failed", st.answer, run, st.activity, writes.get());
    if (!finished) return core::Fail(core::Error::Join({*st.err, finished.error()}));
    pub.PublishRunState(&runtime, kEventRunFailed, *finished);
    done.error = st.err->Message();
    pub.Publish(runtime, kEventMessageDone, ToJson(done), ectx);
    deps_.logger.Warn(
        "run 失败",
        {{"run_id", run.id}, {"session_id", run.conversation_id}, {"turns", st.turns}, {"error", st.err->Message()}});
    return core::Fail(*st.err);
  }
  st.activity.status = "completed";
  st.activity.turns = st.turns;
  st.activity.usage = st.usage;
  auto finished = FinishCompletedRun(st.answer, run, st.activity, writes.get());
  if (!finished) return core::Fail(finished.error());
  done.text = st.answer;
  done.usage = st.usage;
  // The model finished, but a stored cancellation won; the events follow the stored status while
  // the full answer is still sent.
  if (finished->status == "cancelled") {
    pub.PublishRunState(&runtime, kEventRunCancelled, *finished);
    done.cancelled = true;
    pub.Publish(runtime, kEventMessageDone, ToJson(done), ectx);
    deps_.logger.Info("run 完成与取消竞速，按已保存的取消请求收尾",
                      {{"run_id", run.id}, {"session_id", run.conversation_id}});
    return core::Ok();
  }
  pub.PublishRunState(&runtime, kEventRunCompleted, *finished);
  pub.Publish(runtime, kEventMessageDone, ToJson(done), ectx);
  deps_.logger.Info("run 结束", {{"run_id", run.id},
                                 {"session_id", run.conversation_id},
                                 {"turns", st.turns},
                                 {"prompt_tokens", st.usage.prompt_tokens},
                                 {"completion_tokens", st.usage.completion_tokens},
                                 {"total_tokens", st.usage.total_tokens}});
  return core::Ok();
}

// Asked only when a refused status change is the sole hint of a cancellation. A failed read
// answers false, and the run then ends as failed.
bool RunLoop::CancelStored(const std::string& run_id) const {
  auto stored = deps_.runs->GetRunSession(run_id);
  if (!stored) {
    deps_.logger.Warn("读取 Run 当前状态失败", {{"error", stored.error()}, {"run_id", run_id}});
    return false;
  }
  return stored->status == "cancelling";
}

// Stores what has gathered since the last step, and does nothing when nothing is pending. The step
// is opened before the flush so that the flushed writes belong to it. A failed commit is logged
// and does not stop the run.
void RunLoop::CommitStep(runner::StepWrites& writes, const std::string& run_id) const {
  if (!writes.Pending()) return;
  store::Step step;
  writes.Flush();
  if (auto committed = step.Commit(); !committed) {
    deps_.logger.Warn("提交 Run 步骤失败", {{"error", committed.error()}, {"run_id", run_id}});
  }
}

// Ends the run in one step: flushes the trace, changes the status, appends the answer and commits.
// It returns the stored record, or an error on which callers publish no end. The activity is
// updated in place.
core::Result<store::RunSession> RunLoop::FinishRun(std::string_view status, const std::string& text,
                                                   const store::RunSession& run, RunMetadata& activity,
                                                   runner::StepWrites* writes) const {
  core::Time now = clock_.Now();
  // The statuses the run may leave from. "completed" is not allowed from "cancelling", so a
  // cancellation request cannot be overwritten by a late completion; FinishCompletedRun relies on
  // that refusal.
  std::vector<std::string> allowed = {"running", "waiting_input"};
  if (status == "failed" || status == "cancelled") allowed.push_back("cancelling");
  // The last step of the run: its held-back trace, its end and its answer,
  // committed together before anything of the end is published.
  store::Step step;
  if (writes != nullptr) writes->Flush();
  auto finished = deps_.runs->FinishRunSession(run.id, allowed, std::string(status), activity.error, now);
  if (!finished) {
    // The trace written so far stays.
    if (auto committed = step.Commit(); !committed) {
      return core::Fail(core::Error::Join({finished.error(), committed.error()}));
    }
    return core::Fail(finished.error());
  }
  // Taken from the stored record before the activity is serialized, so the message's metadata
  // agrees with the run.
  activity.status = finished->status;
  activity.started_at = run.started_at.FormatRFC3339Nano();
  // If the activity cannot be serialized, the message is stored with an empty object and the run
  // still ends.
  std::string metadata = "{}";
  if (auto text_form = event::MarshalStrict(ToJson(activity))) {
    metadata = std::move(*text_form);
  } else {
    deps_.logger.Error("运行活动序列化失败", {{"error", text_form.error()}, {"run_id", run.id}});
  }
  // An answerless run leaves no assistant message, and the metadata, which is stored only with the
  // message, goes with it.
  if (!text.empty()) {
    store::ChatMessage msg;
    msg.id = store::NewChatMessageID();
    msg.session_id = run.conversation_id;
    msg.agent_id = run.agent_id;
    msg.run_id = run.id;
    msg.trace_id = run.trace_id;
    if (activity.model) {
      msg.provider = activity.model->provider;
      msg.endpoint = activity.model->resolved_endpoint;
      msg.model = activity.model->resolved_model;
    }
    msg.message = kernel::MessageToJson(kernel::AssistantMessage(text));
    msg.metadata = std::move(metadata);
    msg.created_at = now;
    // A refused message is logged but does not undo the end of the run; the commit below still
    // goes ahead.
    if (auto appended = deps_.conversations->AppendChatMessage(msg); !appended) {
      deps_.logger.Error("助手消息落库失败",
                         {{"error", appended.error()}, {"run_id", run.id}, {"session_id", run.conversation_id}});
    }
  }
  if (auto committed = step.Commit(); !committed) {
    return core::Fail(core::Error::Wrap("结束 Run " + core::Quote(run.id) + " 失败", committed.error()));
  }
  // Runs after the commit, when the end is already stored, so a failure is only a warning. It uses
  // a background context because the run's own may already be cancelled.
  if (deps_.direct_robot != nullptr && run.kind == "conversation") {
    auto robots = deps_.direct_robot->FinishDirectRun(core::Context::Background(), run.id);
    if (!robots) deps_.logger.Warn("对话 Robot 执行仍待收敛", {{"error", robots.error()}, {"run_id", run.id}});
  }
  return finished;
}

// Tries "completed" first and falls back to "cancelled" only if the store refused the change and
// the run stands at "cancelling". Example: the answer is done, a cancel request stores
// "cancelling", "completed" is refused, and the second FinishRun, which allows "cancelling",
// stores the full answer under "cancelled".
core::Result<store::RunSession> RunLoop::FinishCompletedRun(const std::string& text, const store::RunSession& run,
                                                            RunMetadata& activity, runner::StepWrites* writes) const {
  auto finished = FinishRun("completed", text, run, activity, writes);
  if (finished || !core::Is(finished.error(), store::ErrInvalidState)) return finished;
  auto stored = deps_.runs->GetRunSession(run.id);
  if (!stored) return core::Fail(core::Error::Join({finished.error(), stored.error()}));
  // With another stored status the refusal was not caused by a pending cancellation, so the first
  // error is returned.
  if (stored->status != "cancelling") return finished;
  activity.status = "cancelled";
  activity.error.clear();
  // No writes are passed, since the first attempt has already flushed them and committed its step
  // despite the refusal.
  return FinishRun("cancelled", text, run, activity);
}

}  // namespace talveron::agent::runtime
