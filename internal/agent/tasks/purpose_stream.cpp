/*
 * Folds a purpose run's events into one outcome, and offers two ways to drive that fold.
 * ConsumePurposeStream pulls events on the calling thread, while DrainPurposeStream has the stream
 * hand them to callbacks. Both feed a PurposeEventReader and, once a stream ends, ask for pending
 * interrupts before they ask for the outcome. After an approval stop the same reader continues
 * with the resumed stream, so text and the last tool failure carry over from before the stop.
 */
#include "internal/agent/tasks/purpose_stream.h"

#include <memory>
#include <utility>

#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/tasks/purpose_progress.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

PurposeEventReader::PurposeEventReader(const core::Context& run_ctx, const runtime::RunEventPublisher& publisher,
                                       const runtime::SessionRuntime& rt, const store::RunSession& run)
    : run_ctx_(run_ctx), publisher_(publisher), rt_(rt), run_(run) {}

void PurposeEventReader::Take(const runner::Event& event) {
  // Checked before publishing, so an ignored event produces no progress either. TakeInterrupts
  // clears the pending stop and thereby lets events in again.
  if (ended_ || interrupts_) return;
  PublishPurposeProgress(run_ctx_, publisher_, rt_, run_, event);
  switch (event.kind) {
    case runner::EventKind::kTextDelta:
      // Pieces are joined untrimmed, because spaces at the edge of one piece may separate words of
      // the answer.
      text_ += event.text;
      break;
    case runner::EventKind::kToolResult:
      // Failures name the tool as it is registered, not as the model calls it.
      if (auto failure = runtime::ParsePurposeToolFailure(rt_.RegisteredToolName(event.tool_name), event.text)) {
        // A later failure replaces an earlier one, and a successful result leaves the value as it
        // is.
        tool_failure_ = failure;
      }
      break;
    case runner::EventKind::kDone:
      ended_ = PurposeStreamResult{std::string(core::TrimUnicodeSpace(text_)), tool_failure_};
      break;
    case runner::EventKind::kError:
      // An error event that carries no error still ends the run as failed, with the closed-early
      // message.
      ended_ = core::Fail(event.err ? *event.err : core::Error::New(std::string(kPurposeStreamClosedEarly)));
      break;
    case runner::EventKind::kInterrupted:
      // An empty interrupt list still counts as a stop, because it is the presence of the optional
      // that is tested.
      interrupts_ = event.interrupts;
      break;
    default:
      break;
  }
}

std::optional<std::vector<runner::Interrupt>> PurposeEventReader::TakeInterrupts() {
  if (ended_ || !interrupts_) return std::nullopt;
  // Moving from an optional leaves it engaged. Without the reset below, Take would go on ignoring
  // events and the same stop would be reported again.
  std::optional<std::vector<runner::Interrupt>> taken = std::move(interrupts_);
  interrupts_.reset();
  return taken;
}

core::Result<PurposeStreamResult> PurposeEventReader::Outcome() {
  if (ended_) return *ended_;
  return core::Fail(std::string(kPurposeStreamClosedEarly));
}

core::Result<PurposeStreamResult> ConsumePurposeStream(const core::Context& run_ctx,
                                                       const runtime::RunEventPublisher& publisher,
                                                       runtime::ApprovalWaiter* approvals,
                                                       const runtime::SessionRuntime& rt, store::RunSession& run,
                                                       runner::EventStream stream) {
  PurposeEventReader reader(run_ctx, publisher, rt, run);
  for (;;) {
    // Leaves on a terminal event or when the stream has nothing more; the second case ends in the
    // closed-early error.
    while (std::optional<runner::Event> next = stream.Next()) {
      reader.Take(*next);
      if (next->kind == runner::EventKind::kDone || next->kind == runner::EventKind::kError ||
          next->kind == runner::EventKind::kInterrupted) {
        break;
      }
    }
    auto interrupts = reader.TakeInterrupts();
    if (!interrupts) return reader.Outcome();
    if (approvals == nullptr) return core::Fail(std::string(runtime::kNoApprovalService));
    stream.Close();
    auto outcome = approvals->AwaitApproval(run_ctx, rt, run, *interrupts);
    if (!outcome) return core::Fail(outcome.error());
    // The reader refers to this same record, so progress of the resumed run is published with the
    // replaced one.
    run = std::move(outcome->run);
    stream = std::move(outcome->stream);
  }
}

namespace {

// One drained stream and the approval stops it comes to; kept alive by the
// stream's callbacks.
struct PurposeStreamDrain : std::enable_shared_from_this<PurposeStreamDrain> {
  PurposeStreamDrain(const core::Context& run_ctx, const runtime::RunEventPublisher& publisher,
                     runtime::ApprovalWaiter* approvals, const runtime::SessionRuntime& rt, store::RunSession& run,
                     PurposeStreamDone done)
      : run_ctx(run_ctx),
        approvals(approvals),
        rt(rt),
        run(run),
        reader(run_ctx, publisher, rt, run),
        done(std::move(done)) {}

  const core::Context& run_ctx;
  runtime::ApprovalWaiter* approvals;
  const runtime::SessionRuntime& rt;
  store::RunSession& run;
  PurposeEventReader reader;
  PurposeStreamDone done;

  void Read(runner::EventStream stream) {
    // The callbacks own the drain through this pointer. DrainPurposeStream keeps no owner after
    // Read returns, so without it the reader would be destroyed while events still arrive.
    std::shared_ptr<PurposeStreamDrain> self = shared_from_this();
    std::move(stream).Drain([self](runner::Event event) { self->reader.Take(event); }, [self] { self->Ended(); });
  }

  void Ended() {
    auto interrupts = reader.TakeInterrupts();
    if (!interrupts) return Finish(reader.Outcome());
    if (approvals == nullptr) return Finish(core::Fail(std::string(runtime::kNoApprovalService)));
    auto waited = approvals->AwaitApproval(run_ctx, rt, run, *interrupts);
    if (!waited) return Finish(core::Fail(waited.error()));
    run = std::move(waited->run);
    // Starts the next drain from within the end callback of the previous one; the new callbacks
    // take their own share of ownership first.
    Read(std::move(waited->stream));
  }

  // Emptying done before the call releases what it captured as soon as the call is over, even if a
  // stream still holds the drain. It also means Finish may run once per drain, as calling an empty
  // function throws.
  void Finish(core::Result<PurposeStreamResult>&& outcome) { std::exchange(done, nullptr)(std::move(outcome)); }
};

}  // namespace

void DrainPurposeStream(const core::Context& run_ctx, const runtime::RunEventPublisher& publisher,
                        runtime::ApprovalWaiter* approvals, const runtime::SessionRuntime& rt, store::RunSession& run,
                        runner::EventStream stream, PurposeStreamDone done) {
  std::make_shared<PurposeStreamDrain>(run_ctx, publisher, approvals, rt, run, std::move(done))
      ->Read(std::move(stream));
}

}  // namespace talveron::agent::tasks
