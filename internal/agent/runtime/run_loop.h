// One conversation run from the start of the agent kernel to the stored
// answer: reads the kernel's events, publishes them, gathers the answer
// and the activity record, and at the end stores the run's terminal status
// and the assistant message, then publishes the run's state event and
// "message.done".
//
// The run's trace writes are held back (runner::StepWrites) and committed
// with the step they belong to: a model turn that calls tools when its
// calls are reported, a tool call with its result when the result is, a
// turn that stops for approval before the wait, and the last turn together
// with the run's end and its answer, in one transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/runner/step_writes.h"
#include "internal/agent/runtime/run_events.h"
#include "internal/agent/runtime/run_metadata.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/store/runs.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Conversations;
}

namespace talveron::agent::runtime {

class ApprovalWaiter;
class DirectRobotLifecycle;
class Roster;

// The text of a run whose stream ended without a terminal event.
inline constexpr std::string_view kStreamClosedEarly = "Agent 事件流在返回终态前关闭";
// Our own text: a run stopped at tool approvals with no approval service.
inline constexpr std::string_view kNoApprovalService = "工具审批服务未装配";

struct RunLoopDeps {
  store::Runs* runs = nullptr;                    // required
  store::Conversations* conversations = nullptr;  // required: the run's answer
  const RunEventPublisher* publisher = nullptr;
  const Roster* roster = nullptr;
  ApprovalWaiter* approvals = nullptr;           // may be null
  DirectRobotLifecycle* direct_robot = nullptr;  // may be null
  log::Logger logger;
};

class RunLoop {
 public:
  // The clock stamps the end of runs; it must outlive the loop.
  RunLoop(RunLoopDeps deps, const core::Clock& clock);

  void SetDirectRobot(DirectRobotLifecycle* direct_robot) { deps_.direct_robot = direct_robot; }
  void SetApprovals(ApprovalWaiter* approvals) { deps_.approvals = approvals; }

  // Runs the conversation run whose record is stored "running", with the
  // context messages followed by the latest message as the kernel's input.
  // Returns after the run has ended and its events have been published:
  // nothing for a completed or cancelled run, the run's error for a failed
  // one, the run's and the store's errors joined when the end could not be
  // stored. A run whose own status change is refused while its record is
  // "cancelling" (a cancellation between its store step and the run
  // context) ends cancelled.
  core::Status Run(const core::Context& ctx, const SessionRuntime& runtime, const store::RunSession& run,
                   std::vector<kernel::Message> history, kernel::Message latest) const;

  // Stores the run's end in status ("completed", "failed" or "cancelled")
  // with the activity's error, and the answer as an assistant message when
  // it is not empty; returns the finished record. activity takes the stored
  // status. The run's held-back trace writes, when given, are committed in
  // the same transaction, before the run's end.
  core::Result<store::RunSession> FinishRun(std::string_view status, const std::string& text,
                                            const store::RunSession& run, RunMetadata& activity,
                                            runner::StepWrites* writes = nullptr) const;
  // FinishRun with "completed"; a record moved to "cancelling" meanwhile
  // is finished "cancelled" instead.
  core::Result<store::RunSession> FinishCompletedRun(const std::string& text, const store::RunSession& run,
                                                     RunMetadata& activity, runner::StepWrites* writes = nullptr) const;

 private:
  // Commits the held-back writes as one step, when any wait.
  void CommitStep(runner::StepWrites& writes, const std::string& run_id) const;
  // Whether the stored run is "cancelling"; false when it cannot be read.
  bool CancelStored(const std::string& run_id) const;

  RunLoopDeps deps_;
  const core::Clock& clock_;
};

}  // namespace talveron::agent::runtime
