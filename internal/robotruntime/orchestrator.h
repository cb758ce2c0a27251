// The orchestrator of managed robot runtime instances: one active instance
// per robot, one leased ability-framework port per instance, a data folder
// per instance, and no instance called stopped without proof that it
// stopped. The launcher does the starting and stopping; the orchestrator
// keeps the record, saves every change and reports it to its event sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/robotruntime/catalog.h"
#include "internal/robotruntime/launcher.h"
#include "internal/robotruntime/records/event.h"
#include "internal/robotruntime/records/types.h"
#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/robotruntime/robot_locks.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::robotruntime {

// "Robot 已有活动 Runtime Instance": the robot already has an active instance.
extern const core::Error ErrRobotAlreadyInUse;

// The ability-framework ports used when none are configured.
inline constexpr int kDefaultPortFirst = 18100;
inline constexpr int kDefaultPortSpan = 100;

struct StartRequest {
  std::string instance_id;  // a new id when blank
  std::string pilot_instance_id;
  VirtualRobotDescriptor descriptor;
  std::string project_id;
};

// The instance after an operation and how the operation ended. The
// instance is given also when the operation failed; it is empty only
// where an operation says so.
struct [[nodiscard]] RuntimeResult {
  RuntimeInstance instance;
  std::optional<core::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Accepts every event and does nothing with it.
class NoopEventSink final : public EventSink {
 public:
  core::Status PublishRuntimeEvent(const core::Context& ctx, const Event& event) override;
};

struct OrchestratorConfig {
  // Required; all must outlive the orchestrator.
  const Catalog* catalog = nullptr;
  Store* store = nullptr;
  PortLeaser* ports = nullptr;
  InstanceLauncher* launcher = nullptr;
  // Optional: the no-op sink when absent; must outlive the orchestrator.
  EventSink* events = nullptr;
  // Instance data folders go to <data_root>/robots/<robot>/<instance>.
  std::string data_root;
  // Ability-framework ports: first <= 0 means 18100; last < first means
  // first + 99.
  int64_t port_first = 0;
  int64_t port_last = 0;
  // Optional: "runtime-" + a random UUID.
  std::function<std::string()> new_id;
  // Optional: told when an operation waits for another one on the same
  // robot (for logs and tests).
  RobotLocks::WaitHook on_robot_wait;
};

// A robot id or instance id made fit to be one folder name: trimmed of
// white space, every "/", "\" and then ".." replaced by "_"; "_" when
// nothing is left or only "." is.
std::string SafePathPart(std::string_view value);

class Orchestrator final : public InstanceExitObserver {
 public:
  // Fails when the catalog, store, port leaser or launcher is missing, or
  // the data root is blank. now stamps the instances and must outlive the
  // orchestrator.
  static core::Result<std::unique_ptr<Orchestrator>> New(OrchestratorConfig config, const core::Clock& now);

  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts a managed instance for the descriptor's robot; waits for any
  // other operation on that robot first. Fails for a robot that has an
  // active instance (ErrRobotAlreadyInUse, with that instance).
  RuntimeResult Start(const core::Context& ctx, const StartRequest& request);
  // Stops an instance; a stopped or failed one is returned unchanged.
  // Without confirmed stop evidence the instance ends "interrupted".
  RuntimeResult Stop(const core::Context& ctx, const std::string& instance_id, const std::string& reason);
  // Marks a ready or degraded instance degraded with the reason.
  RuntimeResult MarkDegraded(const core::Context& ctx, const std::string& instance_id, const std::string& reason);
  // Removes what is left of an interrupted simulated ("mujoco") instance
  // when its scene is replaced (next_scene_instance_id differs from its
  // scene) or its robot's hold is confirmed, and stops it.
  RuntimeResult ReclaimInterruptedSimulation(const core::Context& ctx, const std::string& instance_id,
                                             const std::string& next_scene_instance_id, bool runtime_hold_confirmed,
                                             const std::string& reason);

  // The processes of a ready or degraded instance ended on their own: it
  // ends "interrupted" with the cause as its failure reason, keeping its
  // port (its processes may not all be gone). Instances in any other state
  // are left alone: their start or stop reports for them.
  RuntimeResult MarkExited(const core::Context& ctx, const std::string& instance_id, const core::Error& cause);
  // InstanceExitObserver: MarkExited on a context of its own.
  void InstanceExited(const std::string& instance_id, const core::Error& cause) override;

  int PortFirst() const { return first_; }
  int PortLast() const { return last_; }

 private:
  Orchestrator(OrchestratorConfig config, const core::Clock& now);

  // Reads the instance, claims its robot and reads it again.
  struct Claimed {
    std::optional<RobotLocks::Claim> claim;
    RuntimeInstance instance;
  };
  core::Result<Claimed> ReadAndClaim(const core::Context& ctx, const std::string& instance_id);

  void Bump(RuntimeInstance& instance) const;
  core::Status SaveAndPublish(const core::Context& ctx, const RuntimeInstance& instance, const std::string& type);
  RuntimeResult FailStart(const core::Context& ctx, RuntimeInstance instance, const core::Error& cause,
                          bool launcher_may_have_started);
  RuntimeResult InterruptStop(const core::Context& ctx, RuntimeInstance instance, const std::string& step,
                              const StopEvidence& evidence, const std::optional<core::Error>& cause);
  // Port release and "stopped" after confirmed evidence of step.
  RuntimeResult FinishStop(const core::Context& ctx, RuntimeInstance instance);
  std::string DataDirectory(const std::string& robot_id, const std::string& instance_id) const;

  const Catalog& catalog_;
  Store& store_;
  PortLeaser& ports_;
  InstanceLauncher& launcher_;
  NoopEventSink noop_events_;
  EventSink& events_;
  const std::string data_root_;
  const int first_;
  const int last_;
  const core::Clock& now_;
  const std::function<std::string()> new_id_;
  RobotLocks robot_locks_;
};

}  // namespace talveron::robotruntime
