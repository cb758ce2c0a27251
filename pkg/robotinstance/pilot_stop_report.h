// The pilot stop report: talveron-pilot's verdict, written when it stops,
// on whether it left the robot held (or without any active physical
// action). The launcher names its path in the pilot's environment
// (TALVERON_PILOT_STOP_REPORT, <instance>/pilot/stop-result.json) and reads
// it after its stop request: only an accepted report lets an instance's
// stop count as safe. The pilot writes it, the launcher reads it; both go
// through this file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotinstance {

// The variable of the pilot's environment that names the report's path.
inline constexpr std::string_view kPilotStopReportVariable = "TALVERON_PILOT_STOP_REPORT";
// The report's reason when the stop was safe.
inline constexpr std::string_view kPilotStopSafeReason = "Robot 已进入 hold，或已确认没有活动物理动作";
// Why a report that does not prove the hold is refused.
inline constexpr std::string_view kPilotHoldUnconfirmed = "Pilot 未确认 Robot hold 或无活动物理动作";

struct PilotStopReport {
  // The first skill execution still running when the shutdown began;
  // omitted when empty.
  std::string execution_id;
  bool safe = false;            // every stop was confirmed safe and nothing failed
  bool hold_confirmed = false;  // always equal to safe
  // Ability task invocations active when the shutdown began. Always
  // written as a list ([] when unset); read as unset when the report has
  // none or null.
  std::optional<std::vector<std::string>> active_invocations;
  // kPilotStopSafeReason when safe, else the failures, one per line.
  std::string reason;
  core::Time finished_at;  // when the verdict was made
};

inline constexpr auto kPilotStopReportFields = core::Fields<PilotStopReport>(
    "PilotStopReport", core::Field("execution_id", &PilotStopReport::execution_id).OmitEmpty(),
    core::Field("safe", &PilotStopReport::safe), core::Field("hold_confirmed", &PilotStopReport::hold_confirmed),
    core::Field("active_invocations", &PilotStopReport::active_invocations),
    core::Field("reason", &PilotStopReport::reason), core::Field("finished_at", &PilotStopReport::finished_at));

core::Json ToJson(const PilotStopReport& report);
core::Status FromJson(const core::Json& value, PilotStopReport& out);

// <instance>/pilot/stop-result.json.
std::string PilotStopReportPath(std::string_view instance_directory);

// The file's text: the object indented by two spaces ("<", ">" and "&"
// escaped inside strings), active_invocations never null, then a line
// break.
std::string EncodePilotStopReport(const PilotStopReport& report);

// Writes the report to path: nothing at all when path is blank; else the
// folder is created (0750, parents included) and the file replaced whole
// (mode 0640), so a reader sees the old report or the new one, never a part.
core::Status WritePilotStopReport(std::string_view path, const PilotStopReport& report);

// Reads the text of a report. Text that is not one JSON object, a key with
// a value of the wrong type (a "safe" that is the text "true", say) or more
// than 1 MiB fails "解析 Pilot 停止证据: …". The verdict is not checked.
core::Result<PilotStopReport> DecodePilotStopReport(std::string_view text);

// The report at path, accepted only when safe and hold_confirmed are both
// true and finished_at is set; otherwise kPilotHoldUnconfirmed. A read
// failure (a missing file included) is returned as it is ("open <path>:
// …"); the decoding failures are those of DecodePilotStopReport.
core::Result<PilotStopReport> ReadPilotStopReport(const std::string& path);

}  // namespace talveron::robotinstance
