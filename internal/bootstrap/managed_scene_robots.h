// The managed robots of simulated scenes: each robot a scene holds runs in
// a managed robot instance of its own (the orchestrator and its launcher),
// started when the scene has started, held while the scene is reset or
// closed, stopped with the scene, and stopped when the server shuts down.
//
// Instance ids follow the scene and the robot ("robot-<scene>-<robot>"), so
// a scene started again reuses the instance folder of its robot; the pilot
// id follows the robot alone ("pilot-<robot>").
//
// Every operation handles each robot on its own and returns the failures
// joined, one line per robot ("<robot>: <error>"); only a store failure
// while listing the instances ends an operation at once.
//
// Locking: mu_ guards the shutdown flag and the starts in progress. No call
// out is made while it is held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/robotruntime/records/types.h"
#include "internal/simulation/scene_hooks.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::robot {
class Service;
}
namespace talveron::robotruntime {
class Orchestrator;
}
namespace talveron::store {
class RobotPilots;
}

namespace talveron::bootstrap {

// An id made fit for an instance id: every character but an ASCII letter,
// digit, "-" or "_" becomes "-" (a multi-byte character one "-"), then white
// space and "-" are trimmed from both ends. Runs of "-" stay.
std::string SafeRuntimeID(std::string_view value);
// "robot-" + SafeRuntimeID(scene instance) + "-" + robot.
std::string ManagedSceneInstanceID(std::string_view scene_instance_id, std::string_view robot_id);
// "pilot-" + robot.
std::string ManagedScenePilotID(std::string_view robot_id);

// The reason of the stops at server shutdown.
inline constexpr std::string_view kServerShutdownReason = "talveron-server shutdown";

struct ManagedSceneRobotServices {
  // All required; they must outlive the lifecycle.
  robotruntime::Orchestrator* orchestrator = nullptr;
  robotruntime::Store* instances = nullptr;
  store::RobotPilots* pilots = nullptr;
  robot::Service* robots = nullptr;
};

class ManagedSceneRobotLifecycle final : public simulation::RobotLifecycleCoordinator {
 public:
  ManagedSceneRobotLifecycle(ManagedSceneRobotServices services, log::Logger logger);
  ManagedSceneRobotLifecycle(const ManagedSceneRobotLifecycle&) = delete;
  ManagedSceneRobotLifecycle& operator=(const ManagedSceneRobotLifecycle&) = delete;

  // Starts the instances of the scene's robots, all at once, each on a task
  // of its own. A robot whose instance for this scene already runs is left
  // as it is; one held by a managed simulated instance of another scene is
  // taken from it first. A robot named twice starts once; a robot id with
  // nothing usable for an instance id is refused. Refused once Shutdown has
  // begun.
  core::Status StartSceneRobots(const core::Context& ctx, const std::string& project_id,
                                const simulation::SceneInstance& instance,
                                const std::vector<robotruntime::VirtualRobotDescriptor>& robots) override EXCLUDES(mu_);
  // Keeps the scene's robots free of physical work while the scene is reset
  // ("scene_reset") or closed ("scene_stop").
  core::Status HoldSceneRobots(const core::Context& ctx, const std::string& project_id, const std::string& instance_id,
                               const std::string& reason) override;
  // Stops the scene's active instances and closes the execution each robot
  // was busy with once its instance has stopped.
  core::Status StopSceneRobots(const core::Context& ctx, const std::string& project_id, const std::string& instance_id,
                               const std::string& reason) override;
  // Server shutdown: ends the starts in progress, then stops every live
  // instance, one after another, within ctx. Interrupted instances are left
  // alone.
  core::Status Shutdown(const core::Context& ctx) EXCLUDES(mu_);

 private:
  enum class Prepared { kStart, kRunning };
  core::Result<Prepared> PrepareStart(const core::Context& ctx, const std::string& scene_instance_id,
                                      const std::string& robot_id);
  // The current execution of the robot's active pilot: empty when it has
  // none or there is no pilot record.
  core::Result<std::string> NotedExecution(const std::string& robot_id);

  const ManagedSceneRobotServices services_;
  const log::Logger logger_;

  core::Mutex mu_;
  core::CondVar starts_done_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  // Cancels each start in progress, by a number of its own.
  std::map<int64_t, core::CancelFunc> starts_ GUARDED_BY(mu_);
  int64_t next_start_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::bootstrap
