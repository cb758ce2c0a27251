// The run tracer: a callback handler that turns the steps of a run into a
// tree of spans in the store, keeps the text that went into and came out of
// every chat-model call, and writes one metering row, with its estimated
// cost, for every model call that reports its token usage.
//
// Spans: the run's top agent is the root ("Agent", made once per handler,
// so a resumed run reuses it); every other step of the components "Agent",
// "ChatModel" and "Tool" is a span under the span of the step it runs in.
// A span starts with the attributes {"status":"running"} and ends with
// those of its end, error or end of stream (JSON, keys in alphabetical
// order).
//
// A streamed answer is recorded on a thread of its own, so that the agent's
// copy of the stream is never held up by store writes; WaitStreams waits for
// those recordings. A recording ends with its stream: the model drivers end
// their streams when the run is cancelled, so WaitStreams then returns too,
// and the span is completed with what was read.
//
// Tracing never changes a run: every failure to store something is logged
// as a warning (with the field "error") and dropped, and every notification
// hands back the context it was given (with the step's span state added at
// a start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/kernel/callback_handler.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/runner/runner.h"
#include "pkg/core/clock.h"
#include "pkg/llm/price.h"

namespace talveron::log {
class Logger;
}
namespace talveron::store {
class MeteringLog;
class Spans;
}  // namespace talveron::store

namespace talveron::agent::runner {

// Passed by value.
struct TraceOptions {
  std::string trace_id;  // empty: NewTraceHandler makes a new UUID
  std::string agent;     // the top agent's name
  std::string role;
  std::string purpose;  // for example "chat", "subagent", "task_planning"
  std::string model;    // the configured model name
  llm::Price price;
};

class TraceHandler final : public kernel::CallbackHandler {
 public:
  // spans and metering must outlive the handler. clock gives the start and
  // end times of spans and the time of metering rows.
  TraceHandler(store::Spans& spans, store::MeteringLog& metering, log::Logger logger, TraceOptions options,
               const core::Clock& clock);
  // Waits for the stream recordings still running (their store writes).
  ~TraceHandler() override;

  TraceHandler(const TraceHandler&) = delete;
  TraceHandler& operator=(const TraceHandler&) = delete;

  const std::string& TraceID() const;

  // True for steps of the components "Agent", "ChatModel" and "Tool",
  // except for a streamed input.
  bool Needed(const core::Context& ctx, const kernel::RunInfo& info, kernel::CallbackTiming timing) const override;
  core::Context OnStart(const core::Context& ctx, const kernel::RunInfo& info,
                        const kernel::CallbackInput& input) override;
  core::Context OnEnd(const core::Context& ctx, const kernel::RunInfo& info,
                      const kernel::CallbackOutput& output) override;
  core::Context OnError(const core::Context& ctx, const kernel::RunInfo& info, const core::Error& err) override;
  // Closes the stream at once.
  core::Context OnStartWithStreamInput(const core::Context& ctx, const kernel::RunInfo& info,
                                       kernel::StreamReader<kernel::CallbackInput> input) override;
  // Records the stream on a thread of its own and returns at once.
  core::Context OnEndWithStreamOutput(const core::Context& ctx, const kernel::RunInfo& info,
                                      kernel::StreamReader<kernel::CallbackOutput> output) override;

  // Blocks until every stream recording started so far has finished.
  void WaitStreams();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

std::shared_ptr<TraceHandler> NewTraceHandler(store::Spans& spans, store::MeteringLog& metering, log::Logger logger,
                                              TraceOptions options, const core::Clock& clock);

// The run trace of a handler (RunTrace of runner.h).
std::shared_ptr<RunTrace> NewRunTrace(std::shared_ptr<TraceHandler> handler);

// A RunTracer making a TraceHandler per run from the options, with their
// trace identifier replaced by the run's.
RunTracer NewRunTracer(store::Spans& spans, store::MeteringLog& metering, log::Logger logger, TraceOptions options,
                       const core::Clock& clock);

// The rendered text of chat-model messages for span input and output: per
// message "reasoning: <text>", "<role>: <content>" (role "message" when
// empty) and "tool_call <id> <name> <arguments>" lines, each only when not
// empty; the whole trimmed of white space at both ends.
std::string EncodeChatModelInput(const std::vector<kernel::Message>& messages);
// The answer rendered as above with the role "assistant".
std::string EncodeChatModelOutput(const kernel::Message& answer);

}  // namespace talveron::agent::runner
