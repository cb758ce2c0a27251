// Direct runs: a robot agent's conversation run and the executions it
// starts. The agent runtime stops them when the run is cancelled or has
// finished; the robot.run tool waits for their executions.
#include <string>
#include <utility>
#include <vector>

#include "internal/robot/errors.h"
#include "internal/robot/execution_status.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/service.h"
#include "internal/store/admission.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runs.h"
#include "pkg/core/context.h"

namespace talveron::robot {

namespace {

// The statuses of a run still going, which a cancellation moves on.
const std::vector<std::string> kCancellableRun = {"running", "waiting_input", "queued"};

// A run tied to a task or workflow is not direct even when its agent id carries the robot prefix,
// so CancelDirectRun leaves it alone.
bool IsDirectRun(const store::RunSession& run) {
  return run.kind == "conversation" && run.task_id.empty() && run.workflow_id.empty() &&
         run.agent_id.starts_with(store::kRobotAgentPrefix);
}

// "cancelling" does not count as finished: FinishDirectRun refuses a run that CancelDirectRun has
// only just moved.
bool RunFinished(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

}  // namespace

ExecutionResult Service::WaitDirectExecution(const core::Context& ctx, const store::RobotExecution& execution) {
  ExecutionResult waited = AwaitExecution(
      ctx, execution, [](const store::RobotExecution& e) { return e.status == store::kExecutionWaitingAgent; });
  // A failed wait stops the run only when ctx itself has ended; an error under a live ctx leaves
  // the run going. The stop gets a fresh, time-limited context because ctx can no longer carry it,
  // and its outcome is dropped so that the caller still sees the error of the wait.
  if (waited.error && ctx.Err()) {
    // The caller gave up: the robot must not go on moving for nobody.
    auto [stop_ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDirectRunStopLimit);
    (void)StopDirectRun(stop_ctx, waited.execution.run_id);
    cancel();
  }
  return waited;
}

// Succeeds without touching a run that is not direct or no longer going, so StopDirectRun still
// goes on to the executions.
core::Status Service::CancelDirectRun(const std::string& run_id) {
  auto run = runs_.GetRunSession(run_id);
  if (!run) return core::Fail(run.error());
  bool going = false;
  for (const auto& status : kCancellableRun) going = going || run->status == status;
  if (!IsDirectRun(*run) || !going) return core::Ok();
  auto moved = runs_.TransitionRunStatus(run_id, kCancellableRun, "cancelling", Now());
  // A run that moved on meanwhile needs no cancellation any more.
  if (!moved && !core::Is(moved.error(), store::ErrInvalidState)) return core::Fail(moved.error());
  return core::Ok();
}

core::Status Service::StopDirectRun(const core::Context& ctx, const std::string& run_id) {
  if (auto cancelled = CancelDirectRun(run_id); !cancelled) return cancelled;
  return StopDirectRunExecutions(ctx, run_id);
}

core::Status Service::StopDirectRunExecutions(const core::Context& ctx, const std::string& run_id) {
  auto executions = executions_.ListRobotExecutionsByRun(run_id);
  if (!executions) return core::Fail(executions.error());
  std::vector<core::Error> failures;
  for (const store::RobotExecution& execution : *executions) {
    if (!execution.task_id.empty()) continue;
    // Interrupted executions are stopped as well as active ones.
    if (!ActiveExecutionStatus(execution.status) && execution.status != store::kExecutionInterrupted) continue;
    ExecutionResult stopped = Stop(ctx, execution.project_id, execution.id, std::string(kConversationRunEnded));
    // One failed stop does not keep the others from being tried. ErrExecutionNotActive is no
    // failure here: the execution may have ended after the listing.
    if (stopped.error && !core::Is(*stopped.error, ErrExecutionNotActive)) failures.push_back(*stopped.error);
  }
  if (failures.empty()) return core::Ok();
  if (failures.size() == 1) return core::Fail(failures.front());
  return core::Fail(core::Error::Join(std::move(failures)));
}

// Fails with ErrInvalidState until the run is finished. The executions are stopped before the
// robot is announced, and a failed stop returns early, so nobody is told of a free robot whose
// work may still be going.
core::Status Service::FinishDirectRun(const core::Context& ctx, const std::string& run_id) {
  auto run = runs_.GetRunSession(run_id);
  if (!run) return core::Fail(run.error());
  if (run->robot_id.empty()) return core::Ok();
  if (!RunFinished(run->status)) return core::Fail(store::ErrInvalidState);
  if (auto stopped = StopDirectRunExecutions(ctx, run_id); !stopped) return stopped;
  auto pilot = pilots_.GetActiveRobotPilot(run->robot_id);
  if (!pilot) return core::Ok();
  PublishPilotView("robot.run.finished", "robot", *pilot);
  NotifyRobotAvailable(*pilot);
  return core::Ok();
}

}  // namespace talveron::robot
