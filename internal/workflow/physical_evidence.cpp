/*
 * Answers two questions about an execution by paging through its event log with a visitor that can
 * stop the reading early. StartedPhysicalAction looks for positive proof and lets missing data
 * count as no. MayHavePhysicalAction turns this round: missing data counts as yes, and a no needs
 * every action seen to have been cleared. A failed page read reaches the caller as an error, not
 * as either answer.
 */
#include "internal/workflow/physical_evidence.h"

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/store/robot_executions.h"
#include "internal/workflow/execution_result.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

namespace {

constexpr std::string_view kPhysicalEvidenceActionPrefix = "action.";
constexpr std::string_view kPhysicalEvidenceActionStarted = "action.started";

// What a visitor says after an event: go on reading, or stop with yes.
enum class LogVerdict { kGoOn, kYes };

// Feeds every event of the log, in sequence order, to visit (with its
// payload as a plain value) until it answers yes. True when it did.
core::Result<bool> ScanExecutionLog(
    store::RobotExecutions& executions, const std::string& execution_id,
    const std::function<LogVerdict(const store::RobotExecutionEvent&, const core::Json&)>& visit) {
  int64_t after = 0;
  while (true) {
    auto page = executions.ListRobotExecutionEvents(execution_id, after, PhysicalActionEvidence::kPageSize);
    if (!page) return core::Fail(page.error());
    for (const auto& event : *page) {
      if (visit(event, PlainJson(event.payload)) == LogVerdict::kYes) return true;
      after = event.sequence;
    }
    // A short page is the last one. With 2300 events the pages hold 1000, 1000 and 300; with
    // exactly 2000 a third, empty page ends the loop.
    if (static_cast<int>(page->size()) < PhysicalActionEvidence::kPageSize) return false;
  }
}

// The member as a boolean, or nothing when absent or of another type.
std::optional<bool> BoolPayloadMember(const core::Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

core::Result<bool> PhysicalActionEvidence::StartedPhysicalAction(const std::string& execution_id) const {
  return ScanExecutionLog(
      executions_, execution_id, [](const store::RobotExecutionEvent& event, const core::Json& payload) {
        if (event.type != kPhysicalEvidenceActionStarted) return LogVerdict::kGoOn;
        return BoolPayloadMember(payload, "physical_started").value_or(false) ? LogVerdict::kYes : LogVerdict::kGoOn;
      });
}

core::Result<bool> PhysicalActionEvidence::MayHavePhysicalAction(const std::string& execution_id) const {
  std::map<std::string, bool> cleared;  // action identifier → shown non-physical
  auto found = ScanExecutionLog(
      executions_, execution_id, [&](const store::RobotExecutionEvent& event, const core::Json& payload) {
        if (!event.type.starts_with(kPhysicalEvidenceActionPrefix)) return LogVerdict::kGoOn;
        auto id = payload.is_object() ? payload.find("action_id") : payload.end();
        // For a payload that is not an object the first test settles it, before id is compared or
        // dereferenced.
        if (!payload.is_object() || id == payload.end() || !id->is_string() || id->get<std::string>().empty()) {
          return LogVerdict::kYes;
        }
        // An existing entry keeps its value: an event after a clearing start does not reset the
        // action, and an action seen before its start waits as false.
        auto entry = cleared.try_emplace(id->get<std::string>(), false).first;
        if (event.type != kPhysicalEvidenceActionStarted) return LogVerdict::kGoOn;
        auto physical = BoolPayloadMember(payload, "physical");
        auto started = BoolPayloadMember(payload, "physical_started");
        // One such start is enough for yes, even if another start cleared the same action.
        if (!physical || !started || *physical || *started) return LogVerdict::kYes;
        entry->second = true;
        return LogVerdict::kGoOn;
      });
  if (!found) return core::Fail(found.error());
  if (*found) return true;
  // No single event gave a yes, so an action still at false had no action.started event at all.
  for (const auto& [id, ok] : cleared) {
    if (!ok) return true;
  }
  return false;
}

}  // namespace talveron::workflow
