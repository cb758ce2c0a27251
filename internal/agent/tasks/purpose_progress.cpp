/*
 * Turns the events of an agent run into live run events and, at the end, into one stored assistant
 * message. The PurposeProgress travels in the context; PublishPurposeProgress fetches it and
 * passes each event to the handler for its kind, which updates the record and publishes the
 * change. FinishPurposeProgress then reads the gathered reasoning, tools, summary and turn count,
 * so it has to run after the last event. The record has no lock, and its events must be handled
 * one at a time.
 */
#include "internal/agent/tasks/purpose_progress.h"

#include <algorithm>
#include <utility>

#include "internal/agent/kernel/message_json.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/agent/tasks/partial_summary.h"
#include "internal/event/envelope.h"
#include "internal/store/conversations.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

namespace progress_events {

constexpr std::string_view kProgressKey = "talveron.agent.tasks.purpose_progress";

core::Json RunPayload(const store::RunSession& run) {
  core::Json payload = core::Json::object();
  payload["run_id"] = run.id;
  return payload;
}

// Extracts the summary anew from the whole answer text so far and publishes only what changed.
// After "Pick", a summary of "Pick up" sends " up" with reset false; "Place" would send the full
// text with reset true, telling the reader to drop what was shown.
void OnText(PurposeProgress& progress, const runtime::RunEventPublisher& publisher,
            const runtime::SessionRuntime& runtime, const store::RunSession& run, const runner::Event& event) {
  progress.output += event.text;
  std::string summary = PartialPurposeSummary(progress.output);
  // An empty extract keeps the last summary in place, for instance when a new pass has not yet
  // written one.
  if (summary.empty() || summary == progress.summary) return;
  core::Json payload = RunPayload(run);
  // The first summary also takes this branch, since any text starts with the empty string.
  if (summary.starts_with(progress.summary)) {
    payload["text"] = summary.substr(progress.summary.size());
    payload["reset"] = false;
  } else {
    payload["text"] = summary;
    payload["reset"] = true;
  }
  publisher.Publish(runtime, runtime::kEventMessageDelta, std::move(payload), runtime::EventContextFromRun(run));
  progress.summary = std::move(summary);
}

void OnReasoning(PurposeProgress& progress, const runtime::RunEventPublisher& publisher,
                 const runtime::SessionRuntime& runtime, const store::RunSession& run, const runner::Event& event) {
  // Hidden reasoning is neither published nor recorded, so it will not appear in the stored
  // message either.
  if (runtime.profile && runtime.profile->reasoning_visibility == runtime::kVisibilityHide) return;
  // An event that reports turn 0 counts as the first turn of its pass: with offset 3 it becomes
  // turn 4.
  const int turn = std::max(event.turns, 1) + progress.offset;
  progress.turn = std::max(progress.turn, turn);
  runtime::RunMetadata& metadata = progress.metadata;
  metadata.reasoning += event.text;
  // Deltas of one turn in a row join into a single round; a change of turn opens the next.
  if (metadata.reasoning_rounds.empty() || metadata.reasoning_rounds.back().turn != turn) {
    metadata.reasoning_rounds.push_back(runtime::ReasoningRound{turn, ""});
  }
  metadata.reasoning_rounds.back().text += event.text;
  core::Json payload = RunPayload(run);
  payload["text"] = event.text;
  payload["turn"] = turn;
  publisher.Publish(runtime, runtime::kEventReasoningDelta, std::move(payload), runtime::EventContextFromRun(run));
}

void OnToolCall(PurposeProgress& progress, const runtime::RunEventPublisher& publisher,
                const runtime::SessionRuntime& runtime, const store::RunSession& run, const runner::Event& event) {
  // Recorded as "running" until OnToolResult finds the entry by call id and tool name.
  progress.metadata.tools.push_back(
      runtime::ToolActivity{event.call_id, "", event.tool_name, event.arguments, "running", "", false});
  core::Json payload = RunPayload(run);
  payload["call_id"] = event.call_id;
  payload["name"] = event.tool_name;
  payload["arguments"] = event.arguments;
  publisher.Publish(runtime, runtime::kEventToolCall, std::move(payload), runtime::EventContextFromRun(run));
}

void OnToolResult(PurposeProgress& progress, const runtime::RunEventPublisher& publisher,
                  const runtime::SessionRuntime& runtime, const store::RunSession& run, const runner::Event& event) {
  // The same bounded text is stored and published, so the live view and the saved message agree.
  runtime::BoundedResult bounded = runtime::BoundedToolResult(event.text);
  auto& tools = progress.metadata.tools;
  // Searched from the newest entry, so if a call id and name occur twice, the result goes to the
  // latest call. A result without a matching call changes no entry but is still published.
  for (auto it = tools.rbegin(); it != tools.rend(); ++it) {
    if (it->call_id == event.call_id && it->name == event.tool_name) {
      it->status = "done";
      it->result = bounded.text;
      it->truncated = bounded.truncated;
      break;
    }
  }
  core::Json payload = RunPayload(run);
  payload["call_id"] = event.call_id;
  payload["name"] = event.tool_name;
  payload["result"] = bounded.text;
  payload["truncated"] = bounded.truncated;
  publisher.Publish(runtime, runtime::kEventToolResult, std::move(payload), runtime::EventContextFromRun(run));
}

}  // namespace progress_events

// The context holds a shared pointer, so whoever reads it from this context or a child of it
// updates the same record.
core::Context WithPurposeProgress(const core::Context& ctx, std::shared_ptr<PurposeProgress> progress) {
  return ctx.WithValue(std::string(progress_events::kProgressKey), std::move(progress));
}

std::shared_ptr<PurposeProgress> PurposeProgressOf(const core::Context& ctx) {
  const auto* progress = ctx.Value<std::shared_ptr<PurposeProgress>>(progress_events::kProgressKey);
  return progress ? *progress : nullptr;
}

void PublishPurposeProgress(const core::Context& ctx, const runtime::RunEventPublisher& publisher,
                            const runtime::SessionRuntime& runtime, const store::RunSession& run,
                            const runner::Event& event) {
  auto progress = PurposeProgressOf(ctx);
  // An event that names an agent comes from a sub-agent; its text would otherwise mix into this
  // run's answer and summary.
  if (!progress || !event.agent_id.empty()) return;
  switch (event.kind) {
    case runner::EventKind::kTextDelta:
      progress_events::OnText(*progress, publisher, runtime, run, event);
      break;
    case runner::EventKind::kReasoningDelta:
      progress_events::OnReasoning(*progress, publisher, runtime, run, event);
      break;
    case runner::EventKind::kToolCall:
      progress_events::OnToolCall(*progress, publisher, runtime, run, event);
      break;
    case runner::EventKind::kToolResult:
      progress_events::OnToolResult(*progress, publisher, runtime, run, event);
      break;
    case runner::EventKind::kDone:
      // The larger value wins so that turn numbers do not repeat. With offset 2, a reasoning event
      // already numbered 4 and a pass reporting 1 turn, the offset becomes 4 and the next pass
      // starts at 5.
      progress->offset = std::max(progress->turn, progress->offset + event.turns);
      // Each pass writes a new answer, so the text starts over. The summary stays, because OnText
      // compares the next one with what was last shown.
      progress->output.clear();
      break;
    default:
      break;
  }
}

void FinishPurposeProgress(const ProgressSink& sink, const runtime::SessionRuntime& runtime,
                           const store::RunSession& run_in, const PurposeProgress* progress) {
  if (progress == nullptr) return;
  const runtime::RunMetadata& recorded = progress->metadata;
  if (recorded.reasoning.empty() && recorded.tools.empty() && progress->summary.empty()) return;

  store::RunSession run = run_in;
  // Status and error are read again from the store, as the caller's copy may predate the end of
  // the run; if the read fails, that copy is used.
  if (auto stored = sink.runs.GetRunSession(run_in.id)) run = std::move(*stored);

  runtime::RunMetadata metadata = recorded;
  metadata.status = run.status;
  metadata.error = run.error;
  metadata.started_at = run.started_at.FormatRFC3339Nano();
  metadata.turns = progress->offset;

  std::string text(core::TrimUnicodeSpace(progress->summary));
  // A run may have recorded only reasoning or tool calls; the message then gets a fixed text
  // chosen by the kind of run.
  if (text.empty()) text = run.kind == "task_planning" ? "任务规划过程" : "执行准备过程";

  auto encoded = event::MarshalStrict(runtime::ToJson(metadata));
  // Without encoded metadata the function stops here, so neither the message nor "message.done"
  // goes out.
  if (!encoded) {
    sink.logger.Error("Task 运行活动序列化失败", {{"error", encoded.error()}, {"run_id", run.id}});
    return;
  }
  store::ChatMessage message;
  message.id = store::NewChatMessageID();
  message.session_id = run.conversation_id;
  message.agent_id = run.agent_id;
  message.run_id = run.id;
  message.trace_id = run.trace_id;
  message.message = kernel::MessageToJson(kernel::AssistantMessage(text));
  message.metadata = std::move(*encoded);
  message.created_at = sink.clock.Now();
  // A failed append is only logged; the event below is still published, so listeners learn that
  // the run has ended.
  if (auto appended = sink.conversations.AppendChatMessage(message); !appended) {
    sink.logger.Error("Task 运行活动保存失败", {{"error", appended.error()}, {"run_id", run.id}});
  }

  runtime::MessageDonePayload done;
  done.run_id = run.id;
  done.trace_id = run.trace_id;
  done.text = text;
  done.turns = progress->offset;
  done.error = run.error;
  // Taken from the run as read again above, so a cancellation already stored is seen here.
  done.cancelled = run.status == "cancelled";
  sink.publisher.Publish(runtime, runtime::kEventMessageDone, runtime::ToJson(done), runtime::EventContextFromRun(run));
}

}  // namespace talveron::agent::tasks
