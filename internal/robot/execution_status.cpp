/*
 * Turns pilot events into changes of a stored execution. ApplyExecutionEvent derives the reported
 * status from the event, passes it through a guard that stops late events from reviving a finished
 * execution, and then copies the payload's fields. Nothing here keeps state or writes to the
 * store: the caller owns the execution and saves it.
 */
#include "internal/robot/execution_status.h"

#include "pkg/core/json.h"

namespace talveron::robot {

namespace {

// The payload's value at key; nullptr when absent.
const core::Json* EventValue(const core::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string EventText(const core::Json& payload, const char* key) {
  const core::Json* value = EventValue(payload, key);
  // A value of another type reads as empty, just like a missing one.
  return value && value->is_string() ? value->get<std::string>() : "";
}

// The object at key; nullptr when absent or of another type.
const core::Json* EventObject(const core::Json& payload, const char* key) {
  const core::Json* value = EventValue(payload, key);
  return value && value->is_object() ? value : nullptr;
}

}  // namespace

bool ActiveExecutionStatus(std::string_view status) {
  return status == store::kExecutionQueued || status == store::kExecutionStarting ||
         status == store::kExecutionRunning || status == store::kExecutionWaitingAgent ||
         status == store::kExecutionStopping;
}

bool ExecutionLifecycleEvent(std::string_view event_type) {
  return event_type.starts_with("execution.") || event_type == "skill.started" || event_type == "skill.stop.finalized";
}

// Agent events imply their status whatever the payload says. Lifecycle events report
// "skill_status", or "status" when that is empty; other events give "", which means no change.
std::string ReportedExecutionStatus(std::string_view event_type, const core::Json& payload) {
  if (event_type == "agent.requested") return std::string(store::kExecutionWaitingAgent);
  if (event_type == "agent.resolved") return std::string(store::kExecutionRunning);
  if (!ExecutionLifecycleEvent(event_type)) return "";
  std::string status = EventText(payload, "skill_status");
  return status.empty() ? EventText(payload, "status") : status;
}

std::string GuardedExecutionStatus(std::string_view previous, std::string_view reported) {
  if (reported.empty()) return std::string(previous);
  // An active status cannot replace a finished one, nor undo a stop: "stopping" followed by a late
  // "running" stays "stopping". A final status passes in either case.
  if (ActiveExecutionStatus(reported)) {
    if (!ActiveExecutionStatus(previous)) return std::string(previous);
    if (previous == store::kExecutionStopping) return std::string(previous);
  }
  return std::string(reported);
}

void ApplyExecutionEvent(store::RobotExecution& execution, std::string_view event_type, const core::Json& payload) {
  execution.status = GuardedExecutionStatus(execution.status, ReportedExecutionStatus(event_type, payload));
  if (const core::Json* stage = EventValue(payload, "stage"); stage && stage->is_string()) {
    execution.stage = stage->get<std::string>();
  }
  if (const core::Json* progress = EventValue(payload, "progress"); progress && progress->is_number()) {
    execution.progress = progress->get<double>();
  }
  // Tested on the guarded status, so a late progress of 0.4 for a completed execution still ends
  // as 1.0.
  const bool completed = execution.status == store::kExecutionCompleted;
  if (completed) execution.progress = 1.0;
  if (ExecutionLifecycleEvent(event_type)) {
    if (const core::Json* result = EventObject(payload, "result")) execution.result = *result;
    if (const core::Json* error = EventObject(payload, "error")) execution.error = *error;
  }
  // Comes after the general result, so a stop outcome wins when the payload has both.
  if (event_type == "skill.stop.finalized") {
    if (const core::Json* outcome = EventObject(payload, "stop_outcome")) execution.result = *outcome;
  }
  // Must stay last, as it also drops an error copied from this same event.
  if (completed) execution.error = nullptr;
}

core::Json CloneMap(const core::Json& object) { return object.is_object() ? object : core::Json::object(); }

}  // namespace talveron::robot
