// Reading one purpose run's kernel events to a terminal event: the answer
// text, the last failed tool result, progress publishing on the way, and
// tool approval stops waited out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runner/event_stream.h"
#include "internal/agent/runtime/run_events.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/agent/runtime/tool_policies.h"
#include "internal/store/runs.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runtime {
class ApprovalWaiter;
}

namespace talveron::agent::tasks {

// A stream that ended without a done or error event.
inline constexpr std::string_view kPurposeStreamClosedEarly = "Agent 事件流在终态前关闭";
// A run that gave no stream at all.
inline constexpr std::string_view kPurposeStreamMissing = "Agent 事件流未返回终态";

struct PurposeStreamResult {
  std::string text;  // trimmed
  std::optional<runtime::PurposeToolFailure> tool_failure;
};

// Takes a purpose run's events one at a time, as ConsumePurposeStream
// reads them, for a caller that is handed the events instead of waiting
// for them (runner::EventStream::Drain).
class PurposeEventReader {
 public:
  // Everything given must outlive the reader; run may be replaced between
  // events (after an approval stop).
  PurposeEventReader(const core::Context& run_ctx, const runtime::RunEventPublisher& publisher,
                     const runtime::SessionRuntime& rt, const store::RunSession& run);

  // Publishes the event's progress and keeps what it tells. Events after a
  // done or error event, or after an approval stop not yet taken up, are
  // ignored.
  void Take(const runner::Event& event);
  // The interrupts of an approval stop, once; reading goes on afterwards
  // with the events of the resumed run.
  std::optional<std::vector<runner::Interrupt>> TakeInterrupts();
  // The outcome once the events ended: the result after a done event, the
  // error of an error event, kPurposeStreamClosedEarly otherwise.
  core::Result<PurposeStreamResult> Outcome();

 private:
  const core::Context& run_ctx_;
  const runtime::RunEventPublisher& publisher_;
  const runtime::SessionRuntime& rt_;
  const store::RunSession& run_;
  std::string text_;
  std::optional<runtime::PurposeToolFailure> tool_failure_;
  std::optional<core::Result<PurposeStreamResult>> ended_;
  std::optional<std::vector<runner::Interrupt>> interrupts_;
};

// Reads stream to its end. Every event is first handed to the progress
// (purpose_progress.h) of run_ctx. A done event gives the result; an error
// event its error; an approval stop is waited out with approvals (whose
// record replaces run and whose stream replaces stream), or fails when
// approvals is null.
core::Result<PurposeStreamResult> ConsumePurposeStream(const core::Context& run_ctx,
                                                       const runtime::RunEventPublisher& publisher,
                                                       runtime::ApprovalWaiter* approvals,
                                                       const runtime::SessionRuntime& rt, store::RunSession& run,
                                                       runner::EventStream stream);

// What DrainPurposeStream hands on once the events ended.
using PurposeStreamDone = std::function<void(core::Result<PurposeStreamResult>)>;

// Reads stream as ConsumePurposeStream does, but as its producer hands the
// events on, so that no thread waits for them. An approval stop is waited
// out with approvals on the thread that handed the stop on (its record
// replaces run); the resumed run's events are read the same way. done gets
// the outcome where the last event was handed on. run_ctx, publisher, rt and
// run must outlive the call of done.
void DrainPurposeStream(const core::Context& run_ctx, const runtime::RunEventPublisher& publisher,
                        runtime::ApprovalWaiter* approvals, const runtime::SessionRuntime& rt, store::RunSession& run,
                        runner::EventStream stream, PurposeStreamDone done);

}  // namespace talveron::agent::tasks
