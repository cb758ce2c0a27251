// Stops of executions and the confirmations of a safe stop.
//
// Stop holds the robot's admission lock from its second read to its
// return; the confirmations take no lock. Every save here is guarded by
// the execution's revision like the saves of pilot events: a conflict
// reads the execution again and applies the change to what is stored, or
// refuses when the stored execution no longer allows it, so a refusal
// leaves the execution as it was and neither writer's change is lost.
#include "internal/robot/execution_stop.h"

#include <string>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/execution_status.h"
#include "internal/robot/service.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robot {

const core::Error ErrNoSafeStopEvidence = core::Error::New("Robot Execution 没有安全停止证据");
const core::Error ErrPhysicalStateUnknown = core::Error::New("Robot Execution 物理状态未知");

namespace {

// How often a stop or a confirmation may find its execution changed
// underneath it before it gives up with the conflict.
constexpr int kStopSaveAttempts = 8;

constexpr std::string_view kStoppingEvent = "robot.execution.stopping";
constexpr std::string_view kOperatorConfirmedEvent = "robot.execution.stop_confirmed_by_operator";
constexpr std::string_view kStoppedEvent = "robot.execution.stopped";

bool IsNonEmptyObject(const core::Json& value) { return value.is_object() && !value.empty(); }

// The execution's error under "pre_stop_error" when it has one.
void KeepPreStopError(core::Json& payload, const store::RobotExecution& execution) {
  if (IsNonEmptyObject(execution.error)) payload["pre_stop_error"] = CloneMap(execution.error);
}

// The execution as a confirmation leaves it: "stopped" with the evidence.
void MarkConfirmedStop(store::RobotExecution& execution, const core::Json& payload, core::Time now) {
  execution.status = std::string(store::kExecutionStopped);
  execution.result = CloneMap(payload);
  execution.error = core::Json();
  execution.updated_at = now;
}

bool OperatorConfirmed(const store::RobotExecution& execution) {
  if (!SafelyStopped(execution)) return false;
  auto source = execution.result.find("confirmation_source");
  return source != execution.result.end() && source->is_string() && source->get<std::string>() == "operator";
}

bool OperatorMayConfirm(std::string_view status) {
  return status == store::kExecutionFailed || status == store::kExecutionStopped ||
         status == store::kExecutionStopping || status == store::kExecutionCancelled ||
         status == store::kExecutionInterrupted;
}

bool Matches(const std::string& expected, const std::string& stored) { return expected.empty() || expected == stored; }

}  // namespace

bool SafelyStopped(const store::RobotExecution& execution) {
  if (execution.status != store::kExecutionStopped || !execution.result.is_object()) return false;
  auto safe = execution.result.find("safe");
  return safe != execution.result.end() && safe->is_boolean() && safe->get<bool>();
}

core::Result<bool> Service::SaveExecutionChange(store::RobotExecution& execution, const ExecutionChange& change) {
  for (int attempt = 1;; ++attempt) {
    store::RobotExecution changed = execution;
    auto verdict = change(changed);
    if (!verdict) return core::Fail(verdict.error());
    if (*verdict == ChangeVerdict::kKeep) return false;
    changed.revision = execution.revision + 1;
    if (before_stop_save_) before_stop_save_(execution.id);
    auto saved = executions_.SaveRobotExecutionAtRevision(changed, execution.revision);
    if (saved) {
      execution = std::move(changed);
      return true;
    }
    if (!core::Is(saved.error(), store::ErrRevisionConflict) || attempt == kStopSaveAttempts) {
      return core::Fail(saved.error());
    }
    // Another writer came first: decide again on what it stored.
    auto again = executions_.GetRobotExecution(execution.id);
    if (!again) return core::Fail(again.error());
    execution = std::move(*again);
  }
}

std::optional<core::Error> Service::StopRefusal(const store::RobotExecution& execution) {
  if (ActiveExecutionStatus(execution.status)) return std::nullopt;
  if (execution.status != store::kExecutionInterrupted) return ErrExecutionNotActive;
  // An interrupted execution is stopped again only while its robot's
  // online pilot still runs it.
  auto pilot = pilots_.GetActiveRobotPilot(execution.robot_id);
  if (!pilot) {
    if (core::Is(pilot.error(), store::ErrNotFound)) return ErrExecutionNotActive;
    return pilot.error();
  }
  if (pilot->current_execution_id != execution.id) return ErrExecutionNotActive;
  if (!IsOnline(pilot->pilot_instance_id)) return ErrPilotOffline;
  return std::nullopt;
}

ExecutionResult Service::Stop(const core::Context& ctx, const std::string& project_id, const std::string& execution_id,
                              const std::string& reason) {
  (void)ctx;  // a stop is not abandoned half way: the admission wait is short
  // 1, 2
  auto first = executions_.GetRobotExecution(execution_id);
  if (!first) return {{}, first.error()};
  if (!project_id.empty() && first->project_id != project_id) return {{}, store::ErrNotFound};
  // 3, 4
  core::MutexLock admission(RobotAdmission(first->robot_id));
  auto read = executions_.GetRobotExecution(execution_id);
  if (!read) return {{}, read.error()};
  store::RobotExecution execution = std::move(*read);
  // 5, 7: every check is made again on what a conflicting save stored,
  // before anything is changed.
  auto stopping = SaveExecutionChange(execution, [&](store::RobotExecution& e) -> core::Result<ChangeVerdict> {
    if (auto refused = StopRefusal(e)) return core::Fail(*refused);
    e.status = std::string(store::kExecutionStopping);
    e.updated_at = Now();
    return ChangeVerdict::kSave;
  });
  if (!stopping) return {std::move(execution), stopping.error()};
  // 6: a direct run's execution moves its conversation run toward its end.
  // Done once the stop is recorded, so that no refusal leaves a moved run;
  // its failure is reported after the robot has been asked to stop.
  std::optional<core::Error> cancel_error;
  if (execution.task_id.empty() && !execution.run_id.empty()) {
    if (auto cancelled = CancelDirectRun(execution.run_id); !cancelled) cancel_error = cancelled.error();
  }
  // 8
  auto sent = SendCommand(execution.pilot_instance_id, "execution.stop",
                          core::Json{{"execution_id", execution.id}, {"reason", reason}});
  // 9: the pilot cannot be told; the stop ends without evidence.
  if (!sent) {
    const core::Json error{{"code", "PILOT_OFFLINE"}, {"message", sent.error().Message()}};
    // A failure of this save leaves the execution "stopping" for the
    // pilot's reconnection to settle; the queueing error is reported.
    (void)SaveExecutionChange(execution, [&](store::RobotExecution& e) -> core::Result<ChangeVerdict> {
      if (e.status != store::kExecutionStopping) return ChangeVerdict::kKeep;
      e.status = std::string(store::kExecutionInterrupted);
      e.error = error;
      e.updated_at = Now();
      return ChangeVerdict::kSave;
    });
  }
  // 10
  PublishExecution(std::string(kStoppingEvent), core::Json{{"reason", reason}, {"status", execution.status}},
                   execution);
  // 11
  if (!sent) {
    (void)NotifyExecutionChanged(core::Context::Background(), execution, "robot.execution.interrupted",
                                 core::Json{{"reason", reason}});
    return {std::move(execution), sent.error()};
  }
  // 12
  return {std::move(execution), cancel_error};
}

ExecutionResult Service::StopAndWait(const core::Context& ctx, const std::string& project_id,
                                     const std::string& execution_id, const std::string& reason) {
  ExecutionResult stopped = Stop(ctx, project_id, execution_id, reason);
  if (stopped.error) {
    if (core::Is(*stopped.error, ErrExecutionNotActive) && !stopped.execution.id.empty() &&
        stopped.execution.status != store::kExecutionInterrupted) {
      // It had already ended: there is nothing to wait for or to prove.
      return {std::move(stopped.execution), std::nullopt};
    }
    return stopped;
  }
  ExecutionResult ended = AwaitExecution(ctx, std::move(stopped.execution), nullptr);
  if (ended.error) return ended;
  if (ended.execution.status == store::kExecutionStopped && !SafelyStopped(ended.execution)) {
    ended.error = ErrNoSafeStopEvidence;
  } else if (ended.execution.status == store::kExecutionInterrupted) {
    ended.error = ErrPhysicalStateUnknown;
  }
  return ended;
}

ExecutionResult Service::AwaitExecution(const core::Context& ctx, store::RobotExecution last,
                                        const std::function<bool(const store::RobotExecution&)>& done) {
  for (;;) {
    // Noted before the read: a change saved after it wakes the wait below.
    const uint64_t seen = execution_changes_.Count();
    auto read = executions_.GetRobotExecution(last.id);
    if (!read) return {std::move(last), read.error()};
    last = std::move(*read);
    if (!ActiveExecutionStatus(last.status) || (done && done(last))) return {std::move(last), std::nullopt};
    if (auto err = ctx.Err()) return {std::move(last), *err};
    if (!execution_changes_.WaitPast(seen, ctx.StopToken())) {
      auto err = ctx.Err();
      return {std::move(last), err ? *err : core::ErrCanceled};
    }
  }
}

void Service::ReleaseRobotOf(const store::RobotExecution& execution) {
  auto pilot = pilots_.GetActiveRobotPilot(execution.robot_id);
  if (!pilot || pilot->current_execution_id != execution.id) return;
  SetPilotExecution("", std::move(*pilot));
}

ExecutionResult Service::ConfirmOperatorStop(const core::Context& ctx, const store::RobotExecution& expected,
                                             const std::string& user_id, const std::string& reason) {
  // 1
  const std::string id = core::Trimmed(expected.id);
  const std::string project_id = core::Trimmed(expected.project_id);
  const std::string robot_id = core::Trimmed(expected.robot_id);
  const std::string user = core::Trimmed(user_id);
  const std::string why = core::Trimmed(reason);
  if (id.empty() || project_id.empty() || robot_id.empty() || user.empty() || why.empty()) {
    return {{}, store::ErrInvalidState};
  }
  // 2
  const core::Time now = Now();
  auto evidence = [&](const store::RobotExecution& execution) {
    core::Json payload{{"safe", true},
                       {"hold_confirmed", true},
                       {"confirmation_source", "operator"},
                       {"confirmed_by", user},
                       {"confirmed_at", now.FormatRFC3339Nano()},
                       {"confirmation_reason", why}};
    KeepPreStopError(payload, execution);
    return payload;
  };
  // 3
  auto read = executions_.GetRobotExecution(id);
  store::RobotExecution execution;
  core::Json payload;
  if (!read && core::Is(read.error(), store::ErrNotFound)) {
    // 4: an execution the server never stored ends here as confirmed.
    execution = expected;
    execution.id = id;
    execution.project_id = project_id;
    execution.robot_id = robot_id;
    execution.request_key = std::string(kOperatorConfirmStopKey) + id;
    execution.revision = 1;
    execution.created_at = now;
    payload = evidence(execution);
    MarkConfirmedStop(execution, payload, now);
    if (auto saved = executions_.SaveRobotExecution(execution); !saved) return {{}, saved.error()};
  } else {
    // 5
    if (!read) return {{}, read.error()};
    execution = std::move(*read);
    if (execution.project_id != project_id || execution.robot_id != robot_id ||
        !Matches(core::Trimmed(expected.task_id), execution.task_id) ||
        !Matches(core::Trimmed(expected.subtask_id), execution.subtask_id) ||
        !Matches(core::Trimmed(expected.run_id), execution.run_id)) {
      return {{}, store::ErrNotFound};
    }
    // 6 to 8, decided again on what a conflicting save stored.
    auto saved = SaveExecutionChange(execution, [&](store::RobotExecution& e) -> core::Result<ChangeVerdict> {
      if (OperatorConfirmed(e)) return ChangeVerdict::kKeep;
      if (!OperatorMayConfirm(e.status)) return core::Fail(store::ErrInvalidState);
      payload = evidence(e);
      MarkConfirmedStop(e, payload, now);
      return ChangeVerdict::kSave;
    });
    if (!saved) {
      if (core::Is(saved.error(), store::ErrInvalidState)) return {std::move(execution), saved.error()};
      return {{}, saved.error()};
    }
    if (!*saved) return {std::move(execution), std::nullopt};
  }
  // 9 to 11
  PublishExecution(std::string(kOperatorConfirmedEvent), payload, execution);
  ReleaseRobotOf(execution);
  auto told = NotifyExecutionChanged(ctx, execution, std::string(kOperatorConfirmedEvent), CloneMap(payload));
  if (!told) return {std::move(execution), told.error()};
  return {std::move(execution), std::nullopt};
}

core::Status Service::ConfirmManagedSimulationHold(const core::Context& ctx, const std::string& project_id,
                                                   const std::string& robot_id, const std::string& execution_id,
                                                   const std::string& reason) {
  // 1
  const std::string id = core::Trimmed(execution_id);
  if (id.empty()) return core::Ok();
  // 2, 3
  auto read = executions_.GetRobotExecution(id);
  if (!read) return core::Fail(read.error());
  store::RobotExecution execution = std::move(*read);
  if (execution.project_id != project_id || execution.robot_id != robot_id) return core::Fail(store::ErrNotFound);
  // 4, 5
  core::Json payload;
  auto saved = SaveExecutionChange(execution, [&](store::RobotExecution& e) -> core::Result<ChangeVerdict> {
    if (!ActiveExecutionStatus(e.status) && e.status != store::kExecutionInterrupted) return ChangeVerdict::kKeep;
    payload = core::Json{{"safe", true}, {"hold_confirmed", true}, {"managed_simulation", true}, {"reason", reason}};
    KeepPreStopError(payload, e);
    MarkConfirmedStop(e, payload, Now());
    return ChangeVerdict::kSave;
  });
  if (!saved) return core::Fail(saved.error());
  if (!*saved) return core::Ok();
  // 6 to 8
  PublishExecution(std::string(kStoppedEvent), payload, execution);
  ReleaseRobotOf(execution);
  return NotifyExecutionChanged(ctx, execution, std::string(kStoppedEvent), CloneMap(payload));
}

core::Status Service::ReplyAgentRequest(const std::string& execution_id, const core::Json& payload) {
  auto execution = executions_.GetRobotExecution(execution_id);
  if (!execution) return core::Fail(execution.error());
  auto sent = SendCommand(execution->pilot_instance_id, "agent.reply", payload);
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

}  // namespace talveron::robot
