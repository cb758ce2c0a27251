// The wait for the user's decisions when a run stops at tool approvals:
// the run moves to "waiting_input", the user is asked about each
// interrupt, and the run goes on from its checkpoint with a new stream.
#pragma once

#include <vector>

#include "internal/agent/runner/event_stream.h"
#include "internal/agent/runner/run_event.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/store/runs.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runtime {

struct ApprovalOutcome {
  store::RunSession run;       // the run record after the wait
  runner::EventStream stream;  // the resumed run's events
};

class ApprovalWaiter {
 public:
  virtual ~ApprovalWaiter() = default;
  virtual core::Result<ApprovalOutcome> AwaitApproval(const core::Context& ctx, const SessionRuntime& runtime,
                                                      const store::RunSession& run,
                                                      const std::vector<runner::Interrupt>& interrupts) = 0;
};

}  // namespace talveron::agent::runtime
