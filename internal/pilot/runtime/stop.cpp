// The safe stop of a skill execution: the skill decides what safe means and
// answers with its stop outcome; only a confirmed safe outcome frees the
// robot.
#include <utility>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/params.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::runtime {

namespace {

// Safe only when "safe" is the JSON boolean true.
bool IsSafeOutcome(const core::Json& outcome) {
  // Covers the null outcome that Stop holds when the worker gave no answer. Values are not
  // converted: {"safe": "true"} and {"safe": 1} both count as unsafe.
  if (!outcome.is_object()) return false;
  const auto safe = outcome.find("safe");
  return safe != outcome.end() && safe->is_boolean() && safe->get<bool>();
}

std::string ErrorText(const core::Json& error, std::string_view key) { return TextParam(error, key); }

// A record without an error gives empty texts here, not nulls. The stop test compares the dumped
// text, so the order of the fields matters as well.
core::Json FinalizedFields(const records::SkillExecution& record) {
  return core::Json{{"status", record.status},
                    {"error_code", ErrorText(record.error, "code")},
                    {"error_message", ErrorText(record.error, "message")},
                    {"stop_outcome", ObjectOrNull(record.stop_outcome)}};
}

}  // namespace

// Ends a stop that could not be confirmed and returns the record to show for it. It does not call
// Cleanup, so the robot stays held.
records::SkillExecution SkillRuntime::InterruptStop(const std::string& id, const std::shared_ptr<ActiveSkill>& active,
                                                    const std::shared_ptr<worker::WorkerProcess>& worker,
                                                    const records::SkillExecution& fallback, std::string_view code,
                                                    const std::string& message, const core::Json* outcome) {
  // The worker goes first: nothing the skill does after this reaches the
  // robot.
  if (worker) (void)worker->Kill();  // the worker context below ends it in any case
  active->cancel();
  auto saved = Update(id, [&](records::SkillExecution& r) {
    // The execution may have ended since Stop last read it; that end is kept and returned in place
    // of this verdict.
    if (records::IsTerminalSkillStatus(r.status)) return false;
    r.status = records::kSkillInterrupted;
    r.error = ErrorObject(code, message);
    // Without an outcome the stored one is left as it is, not cleared.
    if (outcome != nullptr) r.stop_outcome = ObjectOrNull(*outcome);
    r.updated_at = deps_.clock.Now();
    return true;
  });
  if (saved.record) return *saved.record;  // a failed save is ignored: the stop's verdict stands
  // No record came back from the update, so the verdict is put on the caller's earlier copy. This
  // one is returned but not stored.
  records::SkillExecution record = fallback;
  record.status = records::kSkillInterrupted;
  record.error = ErrorObject(code, message);
  if (outcome != nullptr) record.stop_outcome = ObjectOrNull(*outcome);
  record.updated_at = deps_.clock.Now();
  return record;
}

// Stops tracked actions first, then asks the worker, and judges its outcome. An answer that is not
// safe is still a finished stop: it returns the interrupted record as a success. When an action
// stop or the worker call fails without a safe outcome, the error carries the record.
core::Result<records::SkillExecution> SkillRuntime::Stop(const core::Context& caller_ctx, std::string_view id_view,
                                                         std::string_view source, std::string_view reason,
                                                         std::string_view mode) {
  const std::string id(id_view);
  // Built on the caller's context, so whichever limit is shorter ends the stop.
  auto [ctx, end_budget] = core::Context::WithTimeout(caller_ctx, deps_.stop_timeout);
  struct EndBudget {
    core::CancelFunc& end;
    ~EndBudget() { end(); }
  } end_budget_on_return{end_budget};

  auto first = deps_.store.GetSkillExecution(id);
  if (!first) return core::Fail(first.error());
  if (records::IsTerminalSkillStatus(first->status)) return first;

  auto active = GetActive(id);
  if (!active) {
    // Nothing in this process can tell what the robot does now.
    auto marked = Update(id, [&](records::SkillExecution& r) {
      if (records::IsTerminalSkillStatus(r.status)) return false;
      r.status = records::kSkillInterrupted;
      r.error = ErrorObject(kCodeWorkerNotFound, kWorkerNotFoundMessage);
      r.updated_at = deps_.clock.Now();
      return true;
    });
    records::SkillExecution record = marked.record.value_or(*first);
    if (!marked.record) {
      record.status = records::kSkillInterrupted;
      record.error = ErrorObject(kCodeWorkerNotFound, kWorkerNotFoundMessage);
      record.updated_at = deps_.clock.Now();
    } else if (!marked.changed) {
      return record;  // it ended meanwhile
    }
    // This path makes no finalized report and frees nothing; the record travels inside the error.
    return core::Fail(ErrManualCheckRequired.WithData(record));
  }

  // Stops of one execution take turns. The record is read again under the lock, so a stop that
  // waited finds the end set by the one before it and does not ask the worker twice. Its budget is
  // already running while it waits.
  core::MutexLock stop_lock(active->stop_mu);
  auto current = deps_.store.GetSkillExecution(id);
  if (!current) return core::Fail(current.error());
  if (records::IsTerminalSkillStatus(current->status)) return current;

  active->StopDecisions();
  (void)Update(id, [&](records::SkillExecution& r) {  // best effort: the stop goes on either way
    if (records::IsTerminalSkillStatus(r.status)) return false;
    r.status = records::kSkillStopping;
    r.updated_at = deps_.clock.Now();
    return true;
  });
  // The cast gives null when there is no agent or when it cannot cancel; both are simply passed
  // over.
  if (auto* cancellable = dynamic_cast<CancellableAgentGateway*>(deps_.agent)) cancellable->CancelExecution(id);

  const auto tracked = active->Actions();
  const auto worker = active->CurrentWorker();
  for (const auto& [key, action_id] : tracked) {
    // The first failure ends the whole stop: if k1 fails, k2 is not tried, the worker is killed
    // without being asked, and no finalized report is made.
    auto stopped = deps_.runner.Stop(ctx, action_id, reason);
    if (stopped.error) {
      auto record =
          InterruptStop(id, active, worker, *current, kCodeAbilityStopUnconfirmed, stopped.error->Message(), nullptr);
      return core::Fail(stopped.error->WithData(record));
    }
  }

  const core::Json request{{"id", "stop-" + core::NewUUID()},
                           {"source", source},
                           {"reason", reason},
                           {"mode", mode},
                           {"requested_at", deps_.clock.Now().FormatRFC3339Nano()}};
  core::Result<core::Json> answered =
      worker ? worker->Stop(ctx, request) : core::Result<core::Json>(core::Fail(worker::ErrProcessExited));
  core::Json outcome;
  if (answered) {
    outcome = std::move(*answered);
  } else if (auto stored = deps_.store.GetSkillExecution(id); stored && IsSafeOutcome(stored->stop_outcome)) {
    // The skill told its safe outcome through "stop.outcome" before the
    // call failed.
    outcome = stored->stop_outcome;
  }

  records::SkillExecution record;
  // Three ways out: no answer and nothing safe stored; a safe outcome from either source; an
  // answer that is not safe.
  if (!answered && !IsSafeOutcome(outcome)) {
    record =
        InterruptStop(id, active, worker, *current, kCodeWorkerStopUnconfirmed, answered.error().Message(), nullptr);
  } else if (IsSafeOutcome(outcome)) {
    auto saved = Update(id, [&](records::SkillExecution& r) {
      if (records::IsTerminalSkillStatus(r.status)) return false;
      r.status = records::kSkillStopped;
      r.stop_outcome = outcome;
      r.updated_at = deps_.clock.Now();
      return true;
    });
    if (saved.record) {
      record = *saved.record;
    } else {
      // The save failed, but the safe outcome still counts, so the robot is freed below.
      record = *current;
      record.status = records::kSkillStopped;
      record.stop_outcome = outcome;
      record.updated_at = deps_.clock.Now();
    }
  } else {
    // The outcome is passed on so that the record keeps what the skill did answer.
    record = InterruptStop(id, active, worker, *current, kCodePhysicalStopUnconfirmed,
                           std::string(kPhysicalStopUnconfirmedMessage), &outcome);
  }

  Report(record, "skill.stop.finalized", FinalizedFields(record));
  // Checks the final record, not the outcome: an execution that ended in another way meanwhile is
  // not cleaned up here. It follows the report, so the robot is freed only after the end is told.
  if (record.status == records::kSkillStopped) Cleanup(id, record.robot_id);
  if (!answered && record.status != records::kSkillStopped) return core::Fail(answered.error().WithData(record));
  return record;
}

}  // namespace talveron::pilot::runtime
