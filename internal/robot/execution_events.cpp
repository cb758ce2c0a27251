// Execution events: what a pilot reports about one of its executions.
//
// Every event of a pilot is handled on that pilot's reading task, one at a
// time in the order sent; events of different pilots run in parallel and
// may meet other writers of the same execution (stops, confirmations,
// reconciliation), which the revision-checked save keeps from losing a
// change. No lock of the service is held here: the pilot marks and the
// publications take mu_ briefly themselves.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/robot/execution_status.h"
#include "internal/robot/service.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::robot {

namespace {

// How often an event's save may find its execution changed underneath it
// before it gives up with the conflict.
constexpr int kEventSaveAttempts = 8;
// How often an event numbered here takes a new position after losing its
// position to another writer of the journal.
constexpr int kJournalRenumberings = 3;

// The records that the server itself writes into an execution's log, next
// to the pilot's events.
const std::vector<std::string>& ServerWrittenRecords() {
  static const std::vector<std::string> types{std::string(store::kExecutionRecordDecisionAttempted)};
  return types;
}

std::string EventExecutionID(const core::Json& payload) {
  if (!payload.is_object()) return "";
  auto it = payload.find("execution_id");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

// The payload's "occurred_at" when it reads as RFC 3339, else now.
core::Time EventTime(const core::Json& payload, core::Time now) {
  if (!payload.is_object()) return now;
  auto it = payload.find("occurred_at");
  if (it == payload.end() || !it->is_string()) return now;
  auto parsed = core::Time::ParseRFC3339(it->get<std::string>());
  return parsed ? *parsed : now;
}

}  // namespace

core::Status Service::HandleExecutionEvent(const std::string& pilot_instance_id, const std::string& event_type,
                                           int64_t sequence, const core::Json& payload) {
  // 1. The execution the event is about.
  const std::string execution_id = EventExecutionID(payload);
  if (execution_id.empty()) return core::Fail("Pilot 事件 " + event_type + " 缺少 execution_id");
  // 2, 3. It must be the reporting pilot's.
  auto execution = executions_.GetRobotExecution(execution_id);
  if (!execution) return core::Fail(execution.error());
  if (execution->pilot_instance_id != pilot_instance_id) return core::Fail("Execution 不属于当前 Pilot");
  // 4. An unnumbered event takes the next journal position; a failed
  // look-up leaves it 0.
  const bool numbered_here = sequence < 1;
  if (numbered_here) {
    auto next = executions_.NextRobotExecutionEventSequence(execution_id);
    sequence = next ? *next : 0;
  }
  // 5, 6. The journal. An event already journalled under its sequence is a
  // repeat of one handled before: taken, but applied only once. A position
  // numbered here and taken meanwhile by another writer of the log (the
  // workflow records its decision attempts there) is no repeat: the event
  // takes the next one.
  // A position the pilot numbered itself may hold a record the server wrote
  // into the log in between (a decision attempt): that record makes room,
  // and only an event of the pilot's own at that position is a repeat.
  store::RobotExecutionEvent entry{execution_id, sequence, event_type, CloneMap(payload), EventTime(payload, Now())};
  for (int renumbered = 0;; ++renumbered) {
    auto journalled = numbered_here ? executions_.JournalRobotExecutionEvent(entry)
                                    : executions_.JournalNumberedRobotExecutionEvent(entry, ServerWrittenRecords());
    if (!journalled) return core::Fail(journalled.error());
    if (*journalled) break;
    if (!numbered_here || sequence < 1 || renumbered == kJournalRenumberings) return core::Ok();
    auto next = executions_.NextRobotExecutionEventSequence(execution_id);
    if (!next) return core::Fail(next.error());
    sequence = entry.sequence = *next;
  }
  // 7 to 15. Status under the guard, stage, progress, result, error and
  // stop outcome, saved with the next revision.
  auto saved = SaveExecutionEvent(std::move(*execution), event_type, payload);
  if (!saved) return core::Fail(saved.error());
  // 16. The robot is free again, or interrupted, when this was its work.
  MarkPilotAfterEvent(pilot_instance_id, *saved);
  // 17. Publication, numbered by the journal position.
  core::Json published = CloneMap(payload);
  published["sequence"] = sequence;
  PublishExecution(event_type, published, *saved);
  // 18. The observers, after the change is saved and published; their
  // error is the caller's and undoes nothing.
  return NotifyExecutionChanged(core::Context::Background(), *saved, event_type, published);
}

void Service::SetExecutionObservers(std::vector<app::RobotExecutionObserver*> observers) {
  core::MutexLock lock(observers_mu_);
  observers_ = std::move(observers);
}

core::Status Service::NotifyExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                             const std::string& event_type, const core::Json& payload) {
  std::vector<app::RobotExecutionObserver*> observers;
  {
    core::MutexLock lock(observers_mu_);
    observers = observers_;
  }
  std::optional<core::Error> first;
  for (app::RobotExecutionObserver* observer : observers) {
    if (observer == nullptr) continue;
    auto observed = observer->OnRobotExecutionChanged(ctx, execution, event_type, payload);
    if (observed) continue;
    logger_.Warn("Execution 观察者处理失败",
                 {{"execution_id", execution.id}, {"event_type", event_type}, {"error", observed.error()}});
    if (!first) first = observed.error();
  }
  if (first) return core::Fail(*first);
  return core::Ok();
}

core::Result<store::RobotExecution> Service::SaveExecutionEvent(store::RobotExecution execution,
                                                                const std::string& event_type,
                                                                const core::Json& payload) {
  for (int attempt = 1;; ++attempt) {
    const int64_t read_revision = execution.revision;
    ApplyExecutionEvent(execution, event_type, payload);
    execution.revision = read_revision + 1;
    execution.updated_at = Now();
    if (before_event_save_) before_event_save_(execution.id);
    auto saved = executions_.SaveRobotExecutionAtRevision(execution, read_revision);
    if (saved) return execution;
    if (!core::Is(saved.error(), store::ErrRevisionConflict) || attempt == kEventSaveAttempts) {
      return core::Fail(saved.error());
    }
    // Another writer came first: apply the event to what it stored.
    auto again = executions_.GetRobotExecution(execution.id);
    if (!again) return core::Fail(again.error());
    execution = std::move(*again);
  }
}

void Service::MarkPilotAfterEvent(const std::string& pilot_instance_id, const store::RobotExecution& execution) {
  if (ActiveExecutionStatus(execution.status)) return;
  auto pilot = pilots_.GetRobotPilot(pilot_instance_id);
  // A failed read leaves the record alone, and so does a late event of an
  // execution the robot has left for another one.
  if (!pilot || pilot->current_execution_id != execution.id) return;
  if (execution.status == store::kExecutionInterrupted) {
    SetPilotInterrupted(execution.id, std::move(*pilot));
  } else {
    SetPilotExecution("", std::move(*pilot));
  }
}

}  // namespace talveron::robot
