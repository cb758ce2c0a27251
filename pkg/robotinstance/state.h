// The instance state file run/state.json and the rendered bundle record
// run/bundle.json of a robot instance directory.
//
// The state says where the instance is in its life, which processes serve
// it and what the last safe stop proved. Only the process that holds the
// instance lock (and rendering, before any supervisor exists) writes it;
// other processes (the status and stop commands, the server) read it at any
// moment and may see an older revision. Reading ignores keys it does not
// know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotinstance {

// The values of State::status. The first four mark an instance that is
// prepared or served by a supervisor; the last three are final for one run.
inline constexpr std::string_view kStatusRendered = "rendered";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// "stopped", "failed" or "interrupted".
bool IsFinalStatus(std::string_view status);
// "starting", "running" or "stopping": a supervisor is (or was) at work.
bool IsSupervisedStatus(std::string_view status);

// What the last safe stop proved.
struct StopEvidence {
  std::string execution_id;     // the pilot report's execution_id; omitted when empty
  bool safe = false;            // the pilot report's safe
  bool hold_confirmed = false;  // the pilot report's hold_confirmed
  // The pilot report's active_invocations; null when it gave none or no
  // report was accepted.
  std::optional<std::vector<std::string>> active_invocations;
  std::string reason;                  // the report's reason, or the failure that kept a report from being accepted
  core::Time finished_at;              // the report's finished_at
  bool pilot_exited_cleanly = false;   // exit status 0 after the stop request and an accepted report
  int64_t ability_stop_requested = 0;  // ability instances that had been activated
  int64_t ability_stop_confirmed = 0;  // of them, confirmed stopped
  core::Time recorded_at;              // when the safe stop began
};

inline constexpr auto kStopEvidenceFields = core::Fields<StopEvidence>(
    "StopEvidence", core::Field("execution_id", &StopEvidence::execution_id).OmitEmpty(),
    core::Field("safe", &StopEvidence::safe), core::Field("hold_confirmed", &StopEvidence::hold_confirmed),
    core::Field("active_invocations", &StopEvidence::active_invocations), core::Field("reason", &StopEvidence::reason),
    core::Field("finished_at", &StopEvidence::finished_at),
    core::Field("pilot_exited_cleanly", &StopEvidence::pilot_exited_cleanly),
    core::Field("ability_stop_requested", &StopEvidence::ability_stop_requested),
    core::Field("ability_stop_confirmed", &StopEvidence::ability_stop_confirmed),
    core::Field("recorded_at", &StopEvidence::recorded_at));

// The content of run/state.json. Times never set are written as
// 0001-01-01T00:00:00Z.
struct State {
  std::string instance_name;  // the instance document's metadata.name
  std::string robot_id;       // the instance document's robot id
  std::string status;         // one of the kStatus values
  int64_t revision = 0;       // raised by 1 on every write; 1 after rendering
  // Identity of the supervisor process (ports::stop::Identity); set when a
  // run starts, kept when it ends; omitted when empty.
  std::string supervisor_identity;
  int supervisor_pid = 0;         // 0 once a run has ended; omitted when 0
  int ability_framework_pid = 0;  // 0 after "stopped" or "failed", kept after "interrupted"; omitted when 0
  int pilot_pid = 0;              // reset and kept like ability_framework_pid; omitted when 0
  std::vector<std::string> ability_instance_ids;  // activated in this run, in order; omitted when empty
  core::Time started_at;                          // when the current or last run started
  core::Time updated_at;                          // the time of this write
  core::Time stopped_at;                          // when the last run ended "stopped" or "failed"
  std::string error;                              // the failure of the last run; omitted when empty
  std::optional<StopEvidence> stop_evidence;      // of the last safe stop; omitted when absent
};

inline constexpr auto kStateFields = core::Fields<State>(
    "State", core::Field("instance_name", &State::instance_name), core::Field("robot_id", &State::robot_id),
    core::Field("status", &State::status), core::Field("revision", &State::revision),
    core::Field("supervisor_identity", &State::supervisor_identity).OmitEmpty(),
    core::Field("supervisor_pid", &State::supervisor_pid).OmitEmpty(),
    core::Field("ability_framework_pid", &State::ability_framework_pid).OmitEmpty(),
    core::Field("pilot_pid", &State::pilot_pid).OmitEmpty(),
    core::Field("ability_instance_ids", &State::ability_instance_ids).OmitEmpty(),
    core::Field("started_at", &State::started_at), core::Field("updated_at", &State::updated_at),
    core::Field("stopped_at", &State::stopped_at), core::Field("error", &State::error).OmitEmpty(),
    core::Field("stop_evidence", &State::stop_evidence).OmitEmpty());

core::Json ToJson(const StopEvidence& evidence);
core::Status FromJson(const core::Json& value, StopEvidence& out);
core::Json ToJson(const State& state);
core::Status FromJson(const core::Json& value, State& out);

// <instance>/run/state.json.
std::string StatePath(std::string_view instance_directory);

// The text of state.json: indented by two spaces, "<", ">" and "&" escaped
// inside strings, ending in a line break.
std::string EncodeState(const State& state);
// Reads the text of state.json; text that is not a JSON object, or a key
// with a value of the wrong type, fails "解析实例状态失败: …".
core::Result<State> DecodeState(std::string_view text);
// The state of <instance>/run/state.json. A read failure (a missing file
// included) is returned unchanged.
core::Result<State> ReadState(std::string_view instance_directory);

// The content of run/bundle.json: which bundle the instance was rendered
// from.
struct RenderedBundle {
  std::string bundle_name;     // the bundle's metadata.name
  std::string bundle_root;     // the bundle's absolute root
  std::string bundle_version;  // the bundle's metadata.version
  core::Time rendered_at;      // when it was rendered
};

inline constexpr auto kRenderedBundleFields =
    core::Fields<RenderedBundle>("RenderedBundle", core::Field("bundle_name", &RenderedBundle::bundle_name),
                                 core::Field("bundle_root", &RenderedBundle::bundle_root),
                                 core::Field("bundle_version", &RenderedBundle::bundle_version),
                                 core::Field("rendered_at", &RenderedBundle::rendered_at));

core::Json ToJson(const RenderedBundle& bundle);
core::Status FromJson(const core::Json& value, RenderedBundle& out);

// <instance>/run/bundle.json.
std::string RenderedBundlePath(std::string_view instance_directory);
// The text of bundle.json: indented by two spaces, ending in a line break.
std::string EncodeRenderedBundle(const RenderedBundle& bundle);
// The record of <instance>/run/bundle.json. A read failure is returned
// unchanged; text that is not a JSON object fails "解析 run/bundle.json 失败: …".
core::Result<RenderedBundle> ReadRenderedBundle(std::string_view instance_directory);

}  // namespace talveron::robotinstance
