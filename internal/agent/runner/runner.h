// The Runner: runs one built agent (build_agent.h) of the agent framework,
// streaming, and turns what the agent reports into run events
// (run_event.h) on an EventStream.
//
// Every run and resume has one producing thread that runs the agent (its
// tool loop, framework agent.h) and fills the stream's queue of 16 with
// what it reports:
// - assistant output goes through a think-tag splitter (think_tags.h):
//   plain text as EventTextDelta, think-tag text and the reasoning field as
//   EventReasoningDelta, each with the number of the model call as Turns;
//   the completed message's tool calls as EventToolCall (calls of the
//   agent's delegation tools left out); a fragment's usage with a total
//   above zero replaces the message's usage found so far;
// - tool results as EventToolResult, and results of delegation calls as
//   EventSubAgentResult with the task of the call;
// - a sub-agent's output (events marked with another agent's name): its
//   answer text as EventSubAgentDelta, its reasoning, tool calls and tool
//   results with AgentID set;
// - errors as EventError ("读取模型流式帧失败: <cause>" for a broken model
//   stream, or the request time-out message when the cause is a time-out);
// - a stop at interrupts as EventInterrupted with the root-cause points,
//   the model call count and the usage totals, as the last event; before
//   it the run's state is saved under the run's checkpoint identifier
//   (with a checkpoint store and an identifier; a failure to save is
//   reported as EventError instead);
// - otherwise, at the end, EventDone with the model call count and the
//   usage totals, unless an error was reported; when the run's context
//   ended, EventError with its error instead (unless one was reported).
// Errors never close the stream early. The run's context governs the whole
// run; closing or dropping the stream ends it too (event_stream.h).
//
// With a tracer each run gets a RunTrace whose handler observes its steps;
// the trace of a run with a checkpoint identifier is kept for its resumes
// until a stream of that checkpoint ends without an interrupt. Before the
// last event the stream waits for the trace's stream recordings, so the
// trace is complete when a reader sees the run end.
//
// Several runs of one Runner may run side by side when their checkpoint
// identifiers differ or are empty.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/checkpoint_store.h"
#include "internal/agent/framework/interrupt.h"
#include "internal/agent/kernel/callback_handler.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/runner/event_stream.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

inline constexpr std::string_view kEmptyRunInputMessage = "运行输入必须包含非空的最新消息";
// The default model request time-out, in seconds, named in the time-out
// message of a broken model stream.
inline constexpr int kDefaultModelTimeoutSeconds = 300;

struct RunOptions {
  std::string checkpoint_id;  // empty: the run cannot be resumed
  std::string trace_id;       // empty: the tracer makes one
};

// The trace of one run (or of an interrupted run and its resumes): a
// callback handler attached to the run, and a wait for the streamed outputs
// it still records.
class RunTrace {
 public:
  virtual ~RunTrace() = default;
  virtual std::string TraceID() const = 0;
  virtual std::shared_ptr<kernel::CallbackHandler> Handler() = 0;
  // Blocks until every streamed output seen so far is recorded.
  virtual void WaitStreams() = 0;
};

// Makes the trace of a new run with the given trace identifier (empty: a
// new one).
using RunTracer = std::function<std::shared_ptr<RunTrace>(const std::string& trace_id)>;

class Runner {
 public:
  // checkpoints may be null: runs are then not saved and cannot be
  // resumed. sub_agent_tools: delegation tool name -> sub-agent name.
  // tracer may be empty: runs are then not traced and their streams report
  // an empty trace identifier.
  Runner(std::shared_ptr<const framework::Agent> agent, std::shared_ptr<framework::CheckpointStore> checkpoints,
         std::map<std::string, std::string> sub_agent_tools, RunTracer tracer);

  const std::string& Name() const { return name_; }

  // RunWithCheckpoint without a checkpoint identifier.
  core::Result<EventStream> Run(const core::Context& ctx, const std::vector<kernel::Message>& history,
                                std::string text);
  // The history followed by a user message with the text (also when empty).
  core::Result<EventStream> RunWithCheckpoint(const core::Context& ctx, const std::vector<kernel::Message>& history,
                                              std::string text, const std::string& checkpoint_id);
  core::Result<EventStream> RunMessagesWithCheckpoint(const core::Context& ctx, std::vector<kernel::Message> messages,
                                                      const std::string& checkpoint_id);
  // Starts a run; an empty message list fails "运行输入必须包含非空的最新消息"
  // and starts nothing.
  core::Result<EventStream> RunMessages(const core::Context& ctx, std::vector<kernel::Message> messages,
                                        const RunOptions& options);
  // Continues an interrupted run with resume data per interrupt identifier
  // (for approvals true or false). A checkpoint that cannot be resumed
  // (framework::LoadRunState) fails "从断点 \"<id>\" 恢复失败: <cause>" and
  // starts nothing; the saved bytes stay as they are.
  core::Result<EventStream> Resume(const core::Context& ctx, const std::string& checkpoint_id,
                                   framework::ResumeData data);

  // Per-checkpoint state kept across interrupts (shared with the streams).
  struct Tables;

 private:
  // Runs or resumes the agent on the calling thread, handing its events
  // on; how a run starts.
  using Start = std::function<framework::RunOutcome(const core::Context&, const framework::EventSink&)>;

  EventStream Stream(const core::Context& ctx, Start start, const std::string& checkpoint_id,
                     std::shared_ptr<RunTrace> trace);

  const std::shared_ptr<const framework::Agent> agent_;
  const std::shared_ptr<framework::CheckpointStore> checkpoints_;
  const std::string name_;
  const std::shared_ptr<const std::map<std::string, std::string>> sub_agent_tools_;
  const RunTracer tracer_;
  const std::shared_ptr<Tables> tables_;
};

}  // namespace talveron::agent::runner
