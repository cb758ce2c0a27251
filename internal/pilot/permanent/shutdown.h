// The pilot's shutdown: once the server link has stopped, every skill
// execution still running and every ability debug run still active is
// stopped, and the verdict on whether the robot is left held (or without
// any active physical action) becomes the pilot stop report that the
// robot instance launcher reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/records/action.h"
#include "internal/pilot/records/skill_execution.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/robotinstance/pilot_stop_report.h"

namespace talveron::pilot::permanent {

// What the shutdown lists (the local store gives it).
class ActivePilotWorkStore {
 public:
  virtual ~ActivePilotWorkStore() = default;
  virtual core::Result<std::vector<records::ActionExecution>> ListActiveActions() = 0;
  virtual core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() = 0;
  virtual core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() = 0;
};

// The skill runtime's safe stop.
class SkillWorkStopper {
 public:
  virtual ~SkillWorkStopper() = default;
  virtual core::Result<records::SkillExecution> Stop(const core::Context& ctx, std::string_view id,
                                                     std::string_view source, std::string_view reason,
                                                     std::string_view mode) = 0;
};

// The ability debug service's stop: the run after the stop, an error, or
// both.
class DebugWorkStopper {
 public:
  virtual ~DebugWorkStopper() = default;
  struct Outcome {
    std::optional<records::AbilityDebugExecution> run;
    std::optional<core::Error> error;
  };
  virtual Outcome Stop(const core::Context& ctx, std::string_view id, std::string_view reason) = 0;
};

// The reason every stop of the shutdown gives.
inline constexpr std::string_view kShutdownReason = "talveron-pilot shutdown";

// Stops the active work one piece after another under ctx and builds the
// report; the error joins every failure (none when the report is safe).
// No failure ends the procedure early. debug may be absent.
std::pair<robotinstance::PilotStopReport, std::optional<core::Error>> StopActivePilotWork(const core::Context& ctx,
                                                                                          ActivePilotWorkStore& store,
                                                                                          SkillWorkStopper& skills,
                                                                                          DebugWorkStopper* debug,
                                                                                          const core::Clock& clock);

}  // namespace talveron::pilot::permanent
