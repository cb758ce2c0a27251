// The visible progress of a robot task's agent run: the summary being
// written, the reasoning and the tool calls are published as run events
// while they happen, and at the end the run's activity is stored as one
// assistant message of the conversation and announced with "message.done".
//
// One progress spans every model pass of a run (correction passes too), so
// reasoning turn numbers go on across passes. It lives in the run context
// and is touched only by the task that consumes the run's events.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/runner/run_event.h"
#include "internal/agent/runtime/run_events.h"
#include "internal/agent/runtime/run_metadata.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/store/runs.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Conversations;
class Runs;
}  // namespace talveron::store

namespace talveron::agent::tasks {

struct PurposeProgress {
  // reasoning, reasoning_rounds, tools and reasoning_visibility while the
  // run goes; started_at, status, error and turns at the end.
  runtime::RunMetadata metadata;
  int offset = 0;       // model turns of the finished model passes
  int turn = 0;         // the highest turn given to a reasoning event
  std::string output;   // the answer text of the current model pass
  std::string summary;  // the summary last published
};

// A child context carrying progress.
core::Context WithPurposeProgress(const core::Context& ctx, std::shared_ptr<PurposeProgress> progress);
// The progress ctx carries; null when none.
std::shared_ptr<PurposeProgress> PurposeProgressOf(const core::Context& ctx);

// Publishes what event shows of the run's own agent (sub-agent events are
// left out); does nothing when ctx carries no progress.
void PublishPurposeProgress(const core::Context& ctx, const runtime::RunEventPublisher& publisher,
                            const runtime::SessionRuntime& runtime, const store::RunSession& run,
                            const runner::Event& event);

// Where the end of a progress goes.
struct ProgressSink {
  store::Runs& runs;
  store::Conversations& conversations;
  const runtime::RunEventPublisher& publisher;
  const core::Clock& clock;
  const log::Logger& logger;
};

// Stores the run's activity as an assistant message of its conversation and
// publishes "message.done"; nothing without progress or when it recorded
// no reasoning, tool call or summary. A failed store write is logged.
void FinishPurposeProgress(const ProgressSink& sink, const runtime::SessionRuntime& runtime,
                           const store::RunSession& run, const PurposeProgress* progress);

}  // namespace talveron::agent::tasks
