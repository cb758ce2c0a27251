// The project simulation service: starts a project's scene instance on its
// runtime and drives it (pause, resume, step, reset, stop), exposes the
// scene's robots (state, sensors, debug commands, hold), reads the
// runtime's evaluation and hands scene snapshots to the project's
// simulation map.
//
// Each project has at most one active instance, named in its runtime state
// file; a runtime runs the active instance of one project at a time. The
// read-modify-write cycles on the state files are serialised by one lock,
// held across the runtime calls of a start or an operation (each call is
// bounded by the runtime client's limit).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/simulation/active_instance.h"
#include "internal/simulation/binding.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/scene_hooks.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

class RuntimeRegistry;
class RuntimeSupervisor;
class RuntimeInstallationCatalog;
class ProjectRuntimeLifecycle;

struct SceneServiceDeps {
  RuntimeRegistry* registry = nullptr;                  // required
  RuntimeSupervisor* supervisor = nullptr;              // required
  RuntimeStateStore* states = nullptr;                  // required
  ProjectRuntimeLifecycle* lifecycle = nullptr;         // required: the project's profile and installation
  RuntimeInstallationCatalog* installations = nullptr;  // null: no status is observed
  bool scene_catalog = false;                           // whether evaluations need the catalog's evaluation descriptor
  SceneSnapshotConsumer* map_sink = nullptr;            // null: no map checkpoints
};

// A result that may come with an error although the operation itself
// completed (a map checkpoint that failed afterwards).
template <typename T>
struct WithWarning {
  T value;
  std::optional<core::Error> error;
};

class SceneService final : public ActiveSceneStopper {
 public:
  // How long the background start of a scene's robots may take.
  static constexpr auto kRobotStartLimit = std::chrono::seconds(180);

  SceneService(SceneServiceDeps deps, const core::Clock& clock);
  // Shuts down when nobody did.
  ~SceneService() override;
  SceneService(const SceneService&) = delete;
  SceneService& operator=(const SceneService&) = delete;

  // Installs the managed robot coordinator (replacing an earlier one).
  void ConfigureRobotLifecycle(RobotLifecycleCoordinator* coordinator) EXCLUDES(hooks_mu_);

  // The scenes of every profile's runtime, in registry order; a runtime
  // that cannot be reached is left out. The last error only when nothing
  // was listed.
  core::Result<std::vector<SceneDescriptor>> ListScenes(const core::Context& ctx);

  // Starts scene_key on the project's runtime; an empty project, scene key
  // or request_id is ErrInvalidArgument. A request naming a runtime
  // bundle needs a state store that reads bundles; the project's bundle
  // must exist (ErrNotFound) and be of scene_key and the project's profile
  // (ErrConflict "RuntimeBundle 与场景或 profile 不一致", before any runtime
  // call), and is registered with the runtime again on every start.
  core::Result<SceneInstance> StartScene(const core::Context& ctx, const std::string& project_id,
                                         const std::string& scene_key, SceneStartRequest request) EXCLUDES(state_mu_);
  core::Result<SceneInstance> Scene(const core::Context& ctx, const std::string& project_id,
                                    const std::string& instance_id);
  core::Result<SceneSnapshot> GetSceneSnapshot(const core::Context& ctx, const std::string& project_id,
                                               const std::string& instance_id);
  // operation: pause, resume, step, reset or stop; body may be null.
  core::Result<WithWarning<SceneInstance>> SceneOperation(const core::Context& ctx, const std::string& project_id,
                                                          const std::string& instance_id, const std::string& operation,
                                                          const core::Json* body) EXCLUDES(state_mu_);

  // Stops the active instance ("stop" above) and starts scene_key (empty:
  // the stopped instance's) with layout and seed, keeping the stopped
  // instance's bundle, headless and render backend (none: headless "egl").
  // A start that fails after the stop leaves no active instance.
  core::Result<SceneInstance> SwitchLayout(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id, const std::string& scene_key,
                                           const std::string& layout, int64_t seed) EXCLUDES(state_mu_);

  // The "stop" operation; a map checkpoint that failed fails the call.
  core::Status StopActiveScene(const core::Context& ctx, const std::string& project_id,
                               const std::string& instance_id) override EXCLUDES(state_mu_);

  core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> Robots(const core::Context& ctx,
                                                                         const std::string& project_id,
                                                                         const std::string& instance_id);
  core::Result<RobotStateSnapshot> RobotState(const core::Context& ctx, const std::string& project_id,
                                              const std::string& instance_id, const std::string& robot_id);
  core::Result<std::vector<SensorDescriptor>> RobotSensors(const core::Context& ctx, const std::string& project_id,
                                                           const std::string& instance_id, const std::string& robot_id);
  core::Result<std::string> SensorFramesURL(const std::string& project_id, const std::string& instance_id,
                                            const std::string& robot_id, const std::string& sensor_id);
  core::Result<RobotCommandRecord> SubmitRobotCommand(const core::Context& ctx, const std::string& project_id,
                                                      const std::string& instance_id, const std::string& robot_id,
                                                      const RobotDebugCommand& command);
  core::Result<RobotCommandRecord> RobotCommand(const core::Context& ctx, const std::string& project_id,
                                                const std::string& instance_id, const std::string& robot_id,
                                                const std::string& command_id);
  core::Result<RobotCommandRecord> StopRobotCommand(const core::Context& ctx, const std::string& project_id,
                                                    const std::string& instance_id, const std::string& robot_id,
                                                    const std::string& command_id);
  core::Result<RobotCommandRecord> HoldRobot(const core::Context& ctx, const std::string& project_id,
                                             const std::string& instance_id, const std::string& robot_id,
                                             int64_t generation);

  // Starts the scene's managed robots in the background (limited to
  // kRobotStartLimit); Shutdown cancels and waits for them.
  void StartSceneRobotsAsync(const std::string& project_id, const SceneInstance& instance) EXCLUDES(tasks_mu_);

  // Runs work on a task of the service's task set with a context that ends
  // after limit or at Shutdown, which cancels and joins it. False (work not
  // run) after Shutdown.
  bool StartBackgroundTask(core::Duration limit, std::function<void(const core::Context&)> work) EXCLUDES(tasks_mu_);
  // Waits until every background task has ended, those started meanwhile
  // included, without cancelling any; false when some still run after
  // limit.
  bool WaitBackgroundTasks(std::chrono::milliseconds limit) EXCLUDES(tasks_mu_);

  // A map checkpoint of the active instance: its scene snapshot (of the
  // instance's generation) handed to the map sink with the reason; a sink
  // that records checkpoints also learns whether a new map generation
  // begins. Without a sink the snapshot is still taken. Takes no lock.
  core::Status SyncSceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                   const std::string& instance_id, const std::string& reason, bool new_generation);

  core::Result<WithWarning<SceneEvaluation>> GetSceneEvaluation(const core::Context& ctx, const std::string& project_id,
                                                                const std::string& instance_id);
  core::Result<WithWarning<SceneSnapshot>> SyncSceneMap(const core::Context& ctx, const std::string& project_id,
                                                        const std::string& instance_id);
  core::Status SyncSceneMapCheckpoint(const core::Context& ctx, const std::string& project_id,
                                      const std::string& instance_id, const std::string& reason);
  core::Result<SourceLink> ResolveSourceLink(const std::string& project_id, int64_t generation,
                                             const std::string& source_id, const std::string& entity_id);

  // Cancels and joins the background robot starts, then closes the
  // supervisor. Runs once.
  core::Status Shutdown(const core::Context& ctx) EXCLUDES(tasks_mu_);

 private:
  using ProjectScene = ActiveInstance;
  core::Result<ProjectScene> ProjectRuntime(const std::string& project_id, const std::string& instance_id);
  core::Result<robotruntime::VirtualRobotDescriptor> FindRobot(const core::Context& ctx, const RuntimeBinding& binding,
                                                               const std::string& instance_id,
                                                               const std::string& robot_id);
  core::Status StartSceneRobots(const core::Context& ctx, const std::string& project_id, const SceneInstance& instance)
      EXCLUDES(hooks_mu_);
  core::Status HoldSceneRobots(const core::Context& ctx, const std::string& project_id, const std::string& instance_id,
                               int64_t generation, const RuntimeClient& client, const std::string& reason)
      EXCLUDES(hooks_mu_);
  core::Status StopSceneRobots(const core::Context& ctx, const std::string& project_id, const std::string& instance_id,
                               const std::string& reason) EXCLUDES(hooks_mu_);
  // Takes the scene's snapshot and hands it to the map sink.
  core::Status SyncSceneCheckpoint(const core::Context& ctx, const std::string& project_id, const ProjectScene& scene,
                                   const std::string& reason, bool new_generation);
  core::Status ApplySceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                    const SceneSnapshot& snapshot, const std::string& reason, bool new_generation);
  RobotLifecycleCoordinator* Coordinator() const EXCLUDES(hooks_mu_);

  SceneServiceDeps deps_;
  const core::Clock& clock_;
  // Serialises the read-modify-write cycles on the state files: the
  // lifecycle's lock, shared so its writes cannot interleave with ours.
  core::Mutex& state_mu_;
  mutable core::Mutex hooks_mu_;
  RobotLifecycleCoordinator* robot_lifecycle_ GUARDED_BY(hooks_mu_) = nullptr;

  struct Task {
    core::CancelFunc cancel;
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  core::Mutex tasks_mu_;
  core::CondVar task_ended_;
  std::vector<std::shared_ptr<Task>> tasks_ GUARDED_BY(tasks_mu_);
  bool shut_down_ GUARDED_BY(tasks_mu_) = false;
};

}  // namespace talveron::simulation
