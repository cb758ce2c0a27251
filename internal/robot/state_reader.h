// Robot state readings: what a robot physically holds, as the installed
// state reader observes it, classified as observed, stale or unavailable.
//
// The robot service (Service::ReadRobotState) asks the reader for the
// robot inside the scene instance of its newest runtime instance and
// never fails: every problem is told by the reading's status and reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robot {

// What a state reader observed of one robot.
struct StateObservation {
  std::string robot_id;
  core::Time observed_at;  // the zero time when the time is unknown
  int64_t generation = 0;
  std::optional<std::string> holding_object;
  bool in_hold = false;
};

// Reads the state of robot_id inside the scene instance of the project;
// must honour ctx, which ends at the reading's time limit.
using StateReader =
    std::function<core::Result<StateObservation>(const core::Context& ctx, const std::string& project_id,
                                                 const std::string& scene_instance_id, const std::string& robot_id)>;

// The time limit of one read and how far an observation's time may lie from
// the service clock's now, either way, and still count as fresh.
inline constexpr core::Duration kStateReadLimit = std::chrono::seconds(3);
inline constexpr core::Duration kStateFreshness = std::chrono::seconds(10);

// Statuses of a reading.
inline constexpr const char* kStateObserved = "observed";
inline constexpr const char* kStateStale = "stale";
inline constexpr const char* kStateUnavailable = "unavailable";

// The source of a reading without an installed reader.
inline constexpr const char* kStateSourceUnconfigured = "unconfigured";

// Why a reading is not a fresh observation.
inline constexpr const char* kReasonReaderNotConfigured = "state_reader_not_configured";
inline constexpr const char* kReasonRuntimeStateUnavailable = "runtime_state_unavailable";
inline constexpr const char* kReasonRobotOutsideProject = "robot_outside_project";
inline constexpr const char* kReasonStateReadFailed = "state_read_failed";
inline constexpr const char* kReasonStateRobotMismatch = "state_robot_mismatch";
inline constexpr const char* kReasonTimestampMissing = "observation_timestamp_missing";
inline constexpr const char* kReasonTimestampOutOfRange = "observation_timestamp_out_of_range";

// What every reading says it cannot prove.
inline constexpr const char* kStateLimitation =
    "holding_object 仅表示此接口报告的携物对象；null 不能证明两个工具都空载。此接口不提供双工具负载验证。";

// The answer of Service::ReadRobotState.
struct StateReading {
  std::string status;                         // kStateObserved, kStateStale or kStateUnavailable
  std::string source;                         // the reader's label, or kStateSourceUnconfigured
  std::optional<core::Time> observed_at;      // null unless an observation with a time was read
  std::optional<int64_t> generation;          // left out until an observation was read
  std::optional<std::string> holding_object;  // null when none or nothing was read
  std::optional<bool> in_hold;                // null when nothing was read
  std::string reason;                         // left out when empty
  std::string limitation;                     // always kStateLimitation
};

// observed_at as RFC 3339 text with nanoseconds, or null.
core::Json StateObservedAtJson(const std::optional<core::Time>& observed_at);
core::Status ReadStateObservedAt(const core::Json& value, std::optional<core::Time>& out);

// {"status", "source", "observed_at", "generation"?, "holding_object",
// "in_hold", "reason"?, "limitation"}: "generation" left out when absent and
// "reason" when empty; observed_at, holding_object and in_hold null when
// absent.
inline constexpr auto kStateReadingFields = core::Fields<StateReading>(
    "StateReading", core::Field("status", &StateReading::status), core::Field("source", &StateReading::source),
    core::Field("observed_at", &StateReading::observed_at).JsonHooks(StateObservedAtJson, ReadStateObservedAt),
    core::Field("generation", &StateReading::generation).OmitEmpty(),
    core::Field("holding_object", &StateReading::holding_object), core::Field("in_hold", &StateReading::in_hold),
    core::Field("reason", &StateReading::reason).OmitEmpty(), core::Field("limitation", &StateReading::limitation));

core::Json ToJson(const StateReading& reading);

}  // namespace talveron::robot
