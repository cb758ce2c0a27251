// Reconciliation after a pilot reconnects.
//
// While a pilot was away its executions may have ended unheard, and the
// server may hold executions the pilot lost. After registering, the pilot
// reports the executions it still knows; Reconcile compares the robot's
// recent executions with that report and with the event journal. It runs
// on the reading task of the pilot's connection, so never beside that
// pilot's events, but it may meet stops and confirmations of the same
// robot: every save is guarded by the execution's revision and a conflict
// decides again on what the other writer stored.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/robot/execution_status.h"
#include "internal/robot/service.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"

namespace talveron::robot {

namespace {

// How many executions of the robot are examined, newest update first.
constexpr int kReconcileExecutions = 100;
// How many journal entries of one execution are searched, newest first.
constexpr int kRecoveryJournalEntries = 1000;

constexpr std::string_view kTerminalEvent = "execution.terminal";
constexpr std::string_view kReconciledEvent = "robot.execution.reconciled";
constexpr std::string_view kInterruptedEvent = "robot.execution.interrupted";

// One usable entry of the pilot's report.
struct ReportedExecution {
  std::string status;
  core::Json entry;
};

std::string ReportString(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The report by execution id; the later of two entries for one id counts.
std::map<std::string, ReportedExecution> IndexReport(const core::Json& report) {
  std::map<std::string, ReportedExecution> index;
  if (!report.is_array()) return index;
  for (const core::Json& entry : report) {
    if (!entry.is_object()) continue;
    auto id = entry.find("execution_id");
    auto status = entry.find("status");
    if (id == entry.end() || !id->is_string() || status == entry.end() || !status->is_string()) continue;
    std::string execution_id = id->get<std::string>();
    if (execution_id.empty()) continue;
    index[std::move(execution_id)] = ReportedExecution{status->get<std::string>(), entry};
  }
  return index;
}

// The ended status a journal entry reports: its "skill_status", else its
// "status"; empty for any other entry.
std::string JournalTerminalStatus(const store::RobotExecutionEvent& entry) {
  if (entry.type != kTerminalEvent || !entry.payload.is_object()) return "";
  std::string status = ReportString(entry.payload, "skill_status");
  if (status.empty()) status = ReportString(entry.payload, "status");
  return ActiveExecutionStatus(status) ? "" : status;
}

// Ends the execution with status, taking stage, result and error from the
// source object where it has them; a completed execution has progress 1
// and no error.
void ApplyTerminal(store::RobotExecution& execution, const std::string& status, const core::Json& source) {
  execution.status = status;
  if (source.is_object()) {
    if (std::string stage = ReportString(source, "stage"); !stage.empty()) execution.stage = std::move(stage);
    if (auto it = source.find("result"); it != source.end() && it->is_object()) execution.result = *it;
    if (auto it = source.find("error"); it != source.end() && it->is_object()) execution.error = *it;
  }
  if (status == store::kExecutionCompleted) {
    execution.progress = 1;
    execution.error = core::Json();
  }
}

core::Json MissingExecutionError() {
  return core::Json{{"code", "PILOT_EXECUTION_MISSING"}, {"message", "Pilot 重连后没有该活动 Execution"}};
}

}  // namespace

core::Result<Service::RecoveredTerminal> Service::RecoverPersistedExecutionTerminal(store::RobotExecution execution) {
  RecoveredTerminal recovered{std::move(execution), core::Json(), false};
  auto journal = executions_.ListNewestRobotExecutionEvents(recovered.execution.id, kRecoveryJournalEntries);
  if (!journal) return core::Fail(journal.error());
  // The newest entry with an ended status decides.
  const store::RobotExecutionEvent* decisive = nullptr;
  std::string status;
  for (const auto& entry : *journal) {
    status = JournalTerminalStatus(entry);
    if (!status.empty()) {
      decisive = &entry;
      break;
    }
  }
  if (decisive == nullptr || status == recovered.execution.status) return recovered;
  auto saved =
      SaveExecutionChange(recovered.execution, [&](store::RobotExecution& current) -> core::Result<ChangeVerdict> {
        // A completed execution stays completed, whoever wrote it meanwhile.
        if (current.status == store::kExecutionCompleted || current.status == status) return ChangeVerdict::kKeep;
        ApplyTerminal(current, status, decisive->payload);
        current.updated_at = Now();
        return ChangeVerdict::kSave;
      });
  if (!saved) return core::Fail(saved.error());
  if (!*saved) return recovered;
  recovered.changed = true;
  recovered.payload = CloneMap(decisive->payload);
  recovered.payload["sequence"] = decisive->sequence;
  return recovered;
}

core::Result<core::Json> Service::Reconcile(const std::string& pilot_instance_id, const core::Json& report) {
  auto read_pilot = pilots_.GetRobotPilot(pilot_instance_id);
  if (!read_pilot) return core::Fail(read_pilot.error());
  store::RobotPilot pilot = std::move(*read_pilot);
  core::Json reply = core::Json::array();
  // Without a robot there is nothing of its own to compare (an empty id
  // would list every robot's executions).
  if (pilot.robot_id.empty()) return reply;
  auto listed = executions_.ListRobotExecutions("", pilot.robot_id, kReconcileExecutions);
  if (!listed) return core::Fail(listed.error());
  const auto reported = IndexReport(report);

  // The pilot copy follows the marks made here, as the store does.
  auto interrupt_pilot = [&](const std::string& execution_id) {
    SetPilotInterrupted(execution_id, pilot);
    pilot.current_execution_id = execution_id;
    pilot.robot_status = "interrupted";
    pilot.revision++;
  };
  std::string ended_current;
  // An execution ended by the journal or by the pilot's word: the robot is
  // interrupted with it, or free of it once the walk is over.
  auto ended = [&](const store::RobotExecution& execution, const core::Json& payload) -> core::Status {
    if (pilot.current_execution_id == execution.id) {
      if (execution.status == store::kExecutionInterrupted) {
        interrupt_pilot(execution.id);
      } else {
        ended_current = execution.id;
      }
    }
    PublishExecution(std::string(kReconciledEvent), payload, execution);
    return NotifyExecutionChanged(core::Context::Background(), execution, std::string(kTerminalEvent), payload);
  };

  for (store::RobotExecution& execution : *listed) {
    // The journal may know of an end the server never applied.
    if (execution.status != store::kExecutionCompleted) {
      auto recovered = RecoverPersistedExecutionTerminal(execution);
      if (!recovered) return core::Fail(recovered.error());
      const bool changed = recovered->changed;
      execution = std::move(recovered->execution);
      if (changed) {
        if (auto told = ended(execution, recovered->payload); !told) return core::Fail(told.error());
      }
    }
    if (pilot.current_execution_id == execution.id && !ActiveExecutionStatus(execution.status) &&
        execution.status != store::kExecutionInterrupted) {
      ended_current = execution.id;
    }
    if (!ActiveExecutionStatus(execution.status)) continue;

    auto found = reported.find(execution.id);
    if (found != reported.end()) {
      const ReportedExecution& report_entry = found->second;
      if (!report_entry.status.empty() && report_entry.status != execution.status) {
        if (ActiveExecutionStatus(report_entry.status)) {
          // The pilot knows best what it is doing now: taken as it is, with
          // no event, beside the status guard. A failed save is no reason to
          // refuse the pilot.
          store::RobotExecution changed = execution;
          auto saved = SaveExecutionChange(changed, [&](store::RobotExecution& current) -> core::Result<ChangeVerdict> {
            if (!ActiveExecutionStatus(current.status) || current.status == report_entry.status) {
              return ChangeVerdict::kKeep;
            }
            current.status = report_entry.status;
            current.updated_at = Now();
            return ChangeVerdict::kSave;
          });
          if (saved) {
            execution = std::move(changed);
          } else {
            execution.status = report_entry.status;
            execution.revision++;
            execution.updated_at = Now();
          }
        } else {
          // The execution ended while the pilot was away: ended as the
          // journal would end it, with the report entry as the evidence.
          auto saved =
              SaveExecutionChange(execution, [&](store::RobotExecution& current) -> core::Result<ChangeVerdict> {
                if (!ActiveExecutionStatus(current.status)) return ChangeVerdict::kKeep;
                ApplyTerminal(current, report_entry.status, core::Json::object());
                current.updated_at = Now();
                return ChangeVerdict::kSave;
              });
          if (!saved) return core::Fail(saved.error());
          if (*saved) {
            if (auto told = ended(execution, CloneMap(report_entry.entry)); !told) return core::Fail(told.error());
          }
        }
      }
      if (ActiveExecutionStatus(execution.status)) reply.push_back(store::ToJson(execution));
      continue;
    }

    // Active on the server, unknown to the pilot: lost with the
    // connection.
    store::RobotExecution interrupted = execution;
    auto saved = SaveExecutionChange(interrupted, [&](store::RobotExecution& current) -> core::Result<ChangeVerdict> {
      if (!ActiveExecutionStatus(current.status)) return ChangeVerdict::kKeep;
      current.status = store::kExecutionInterrupted;
      current.error = MissingExecutionError();
      current.updated_at = Now();
      return ChangeVerdict::kSave;
    });
    if (saved && !*saved) continue;  // another writer ended it meanwhile
    if (!saved) {
      // The interruption stands in the events and the robot even when the
      // save fails.
      interrupted = execution;
      interrupted.status = store::kExecutionInterrupted;
      interrupted.error = MissingExecutionError();
      interrupted.revision++;
      interrupted.updated_at = Now();
    }
    PublishExecution(std::string(kInterruptedEvent), MissingExecutionError(), interrupted);
    interrupt_pilot(interrupted.id);
    auto told = NotifyExecutionChanged(core::Context::Background(), interrupted, std::string(kInterruptedEvent),
                                       MissingExecutionError());
    if (!told) return core::Fail(told.error());
  }

  // The robot is free again when its work ended and nothing took its place.
  if (!ended_current.empty()) {
    auto again = pilots_.GetRobotPilot(pilot_instance_id);
    if (!again) return core::Fail(again.error());
    if (again->current_execution_id == ended_current) SetPilotExecution("", std::move(*again));
  }
  return reply;
}

}  // namespace talveron::robot
