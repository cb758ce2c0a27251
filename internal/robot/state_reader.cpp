// Robot state readings of the robot service.
#include "internal/robot/state_reader.h"

#include <utility>

#include "internal/robot/service.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::robot {

// Asks an installed callback for a robot's physical state, grades the answer and gives the reading
// its JSON form. SetRobotStateReader stores the callback and its label under mu_. ReadRobotState
// copies both, finds the robot's newest runtime instance, checks its scene and project, then calls
// the callback and classifies what comes back. A return before the observation is accepted leaves
// the optional fields empty.
core::Json StateObservedAtJson(const std::optional<core::Time>& observed_at) {
  return observed_at ? core::Json(observed_at->FormatRFC3339Nano()) : core::Json(nullptr);
}

// Null clears out; a wrong type or an unparsable time returns an error and leaves out as it was.
core::Status ReadStateObservedAt(const core::Json& value, std::optional<core::Time>& out) {
  if (value.is_null()) {
    out.reset();
    return core::Ok();
  }
  if (!value.is_string()) return core::Fail("observed_at 必须是时间文本或 null");
  auto parsed = core::Time::ParseRFC3339(value.get<std::string>());
  if (!parsed) return core::Fail(parsed.error());
  out = *parsed;
  return core::Ok();
}

core::Json ToJson(const StateReading& reading) { return kStateReadingFields.ToJson(reading); }

void Service::SetRobotStateReader(std::string source, StateReader reader) {
  core::MutexLock lock(mu_);
  state_source_ = std::move(source);
  state_reader_ = std::move(reader);
}

StateReading Service::ReadRobotState(const core::Context& ctx, const std::string& project_id,
                                     const std::string& robot_id) {
  StateReader reader;
  StateReading reading;
  {
    // One lock for both copies keeps reader and label a matching pair, and frees mu_ before a read
    // that may take seconds.
    core::ReaderLock lock(mu_);
    reader = state_reader_;
    reading.source = state_source_;
  }
  reading.status = kStateUnavailable;
  reading.limitation = kStateLimitation;
  if (!reader) {
    reading.source = kStateSourceUnconfigured;
    reading.reason = kReasonReaderNotConfigured;
    return reading;
  }

  // The newest instance whatever its status: an older one's scene does not
  // describe the robot any more.
  auto instance = runtime_instances_.GetLatestRuntimeByRobot(ctx, robot_id);
  if (!instance || instance->scene_instance_id.empty()) {
    reading.reason = kReasonRuntimeStateUnavailable;
    return reading;
  }
  // An instance without a project accepts any named project, but an empty project_id is refused
  // even then.
  if (project_id.empty() || (!instance->project_id.empty() && instance->project_id != project_id)) {
    reading.reason = kReasonRobotOutsideProject;
    return reading;
  }

  core::Result<StateObservation> observation = [&] {
    // The limit is a child of ctx, so an earlier end of the caller still reaches the reader.
    auto [limited, release] = core::Context::WithTimeout(ctx, kStateReadLimit);
    auto read = reader(limited, project_id, instance->scene_instance_id, robot_id);
    release();
    return read;
  }();
  if (!observation) {
    reading.reason = kReasonStateReadFailed;
    return reading;
  }
  if (observation->robot_id != robot_id) {
    reading.reason = kReasonStateRobotMismatch;
    return reading;
  }

  reading.status = kStateObserved;
  reading.generation = observation->generation;
  reading.holding_object = observation->holding_object;
  reading.in_hold = observation->in_hold;
  // The values stay filled in a stale reading; just the status and reason change.
  if (observation->observed_at.IsZero()) {
    reading.status = kStateStale;
    reading.reason = kReasonTimestampMissing;
    return reading;
  }
  reading.observed_at = observation->observed_at;
  // Negative when the observation lies ahead of the clock. Exactly 10 s either way is still
  // observed; 10 s and 1 ns is stale.
  const core::Duration age = Now().Sub(observation->observed_at);
  if (age > kStateFreshness || age < -kStateFreshness) {
    reading.status = kStateStale;
    reading.reason = kReasonTimestampOutOfRange;
  }
  return reading;
}

}  // namespace talveron::robot
