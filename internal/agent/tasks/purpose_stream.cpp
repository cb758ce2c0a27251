#include "internal/agent/tasks/purpose_stream.h"

#include <utility>

#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/tasks/purpose_progress.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

core::Result<PurposeStreamResult> ConsumePurposeStream(const core::Context& run_ctx,
                                                       const runtime::RunEventPublisher& publisher,
                                                       runtime::ApprovalWaiter* approvals,
                                                       const runtime::SessionRuntime& rt, store::RunSession& run,
                                                       runner::EventStream stream) {
  std::string text;
  std::optional<runtime::PurposeToolFailure> tool_failure;
  while (std::optional<runner::Event> next = stream.Next()) {
    const runner::Event& event = *next;
    PublishPurposeProgress(run_ctx, publisher, rt, run, event);
    switch (event.kind) {
      case runner::EventKind::kTextDelta:
        text += event.text;
        break;
      case runner::EventKind::kToolResult:
        // Failures name the tool as it is registered, not as the model calls it.
        if (auto failure = runtime::ParsePurposeToolFailure(rt.RegisteredToolName(event.tool_name), event.text)) {
          tool_failure = failure;
        }
        break;
      case runner::EventKind::kDone:
        return PurposeStreamResult{std::string(core::TrimUnicodeSpace(text)), std::move(tool_failure)};
      case runner::EventKind::kError:
        return core::Fail(event.err ? *event.err : core::Error::New(std::string(kPurposeStreamClosedEarly)));
      case runner::EventKind::kInterrupted: {
        if (approvals == nullptr) return core::Fail(std::string(runtime::kNoApprovalService));
        stream.Close();
        auto outcome = approvals->AwaitApproval(run_ctx, rt, run, event.interrupts);
        if (!outcome) return core::Fail(outcome.error());
        run = std::move(outcome->run);
        stream = std::move(outcome->stream);
        break;
      }
      default:
        break;
    }
  }
  return core::Fail(std::string(kPurposeStreamClosedEarly));
}

}  // namespace talveron::agent::tasks
