// What the orchestrator asks of the launcher of managed robot instances,
// and what the launcher reports back.
#pragma once

#include <string>

#include "internal/robotruntime/bundle.h"
#include "internal/robotruntime/records/types.h"
#include "internal/robotruntime/records/virtual_robot.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::robotruntime {

struct LaunchRequest {
  RuntimeInstance instance;  // as saved, with its leased port
  Bundle bundle;             // the resolved bundle, with its folder
  VirtualRobotDescriptor descriptor;
};

struct LaunchResult {
  std::string ability_framework_endpoint;
};

// What a stop found out about the instance's processes.
struct StopEvidence {
  bool confirmed = false;  // the processes are known to have ended safely
  core::Json details;      // an object; omitted from the JSON form when empty
};

core::Json ToJson(const StopEvidence& evidence);
core::Status FromJson(const core::Json& value, StopEvidence& out);

// The details as messages show them: "map[key:value ...]" with the keys in
// byte order, nested objects alike, lists as "[a b]", texts unquoted;
// "map[]" when there are none.
std::string DetailsText(const core::Json& details);

// Starts and stops managed robot instances.
class InstanceLauncher {
 public:
  virtual ~InstanceLauncher() = default;
  // Returns once the instance is ready (with a non-empty endpoint) or has
  // failed.
  virtual core::Result<LaunchResult> Start(const core::Context& ctx, const LaunchRequest& request) = 0;
  // Confirmed evidence only when the instance's processes are known to have
  // ended safely.
  virtual core::Result<StopEvidence> Stop(const core::Context& ctx, const RuntimeInstance& instance,
                                          const std::string& reason) = 0;
};

// Offered by launchers that can remove what is left of an interrupted
// simulated instance whose supervisor is gone.
class InterruptedSimulationCleaner {
 public:
  virtual ~InterruptedSimulationCleaner() = default;
  virtual core::Result<StopEvidence> ReclaimInterruptedSimulation(const core::Context& ctx,
                                                                  const RuntimeInstance& instance,
                                                                  const std::string& reason) = 0;
};

// Told when a ready instance's processes ended on their own, without a stop
// asking for it: the instance no longer serves its robot.
class InstanceExitObserver {
 public:
  virtual ~InstanceExitObserver() = default;
  // cause says how the processes ended. Called on a task of the launcher,
  // never while the launcher holds a lock.
  virtual void InstanceExited(const std::string& instance_id, const core::Error& cause) = 0;
};

// Offered by launchers that notice such an end.
class InstanceExitReporter {
 public:
  virtual ~InstanceExitReporter() = default;
  // Replaces the observer (null: nobody is told). Returns once no report
  // to the observer it replaces is running any more.
  virtual void SetExitObserver(InstanceExitObserver* observer) = 0;
};

}  // namespace talveron::robotruntime
