/*
 * Runs a project's simulation scene on a runtime: starts, steps, resets, stops and relayouts it,
 * passes robot queries and commands on, and copies scene snapshots into the map. Calls on a
 * running instance resolve the project's saved state to a runtime binding through ProjectRuntime
 * and then talk to that binding's client. StartScene and SceneOperation hold the state mutex
 * shared with the lifecycle object across read, runtime call and save, so concurrent changes do
 * not overwrite one another. Generations are compared to refuse data or commands from a different
 * run. Background work has its own threads, which Shutdown cancels and joins before it closes the
 * supervisor.
 */
#include "internal/simulation/scene_service.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/project_bundles.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/robot_command_check.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {
namespace {

// Filled in by StartSceneRobots for robots that report no backend; a reported backend is kept.
constexpr const char* kDefaultRobotBackend = "mujoco";

// An empty instance_id in the saved state means that no scene is active, so an answer without one
// must not be stored: a running scene would look stopped.
core::Error MissingInstanceID() { return WrapSentinel(ErrRuntimeUnavailable, "Runtime 应答缺少 instance_id"); }

// The exact, case-sensitive set of names that SceneOperation lets through to the runtime.
bool IsSceneOperation(const std::string& name) {
  return name == "pause" || name == "resume" || name == "step" || name == "reset" || name == "stop";
}

}  // namespace

core::Json ToJson(const SourceLink& rec) {
  core::Json out = core::Json::object();
  out["map_id"] = rec.map_id;
  out["generation"] = rec.generation;
  out["source_id"] = rec.source_id;
  out["entity_id"] = rec.entity_id;
  return out;
}

// The mutex comes from the lifecycle object, so the service and whoever else uses that object's
// mutex exclude each other. The lifecycle pointer is dereferenced here and must be set.
SceneService::SceneService(SceneServiceDeps deps, const core::Clock& clock)
    : deps_(deps), clock_(clock), state_mu_(deps.lifecycle->StateMutex()) {}

// Background threads use this object, so they have to be joined before its members go. After an
// explicit Shutdown this call returns at once. A destructor cannot report the status, so it is
// dropped. The supervisor must still exist at this point.
SceneService::~SceneService() { (void)Shutdown(core::Context::Background()); }

// The pointer is not owned and has to stay valid while calls or background tasks may use it. With
// null, the robot hooks do nothing and report success.
void SceneService::ConfigureRobotLifecycle(RobotLifecycleCoordinator* coordinator) {
  core::MutexLock lock(hooks_mu_);
  robot_lifecycle_ = coordinator;
}

// Hands out a copy of the pointer, so that hooks_mu_ is not held while the coordinator works.
RobotLifecycleCoordinator* SceneService::Coordinator() const {
  core::MutexLock lock(hooks_mu_);
  return robot_lifecycle_;
}

// Gathers the scenes of all profiles and skips a profile that cannot be probed, bound or listed.
// With three profiles of which two fail and one lists four scenes, the caller gets those four and
// no error.
core::Result<std::vector<SceneDescriptor>> SceneService::ListScenes(const core::Context& ctx) {
  std::vector<SceneDescriptor> scenes;
  std::optional<core::Error> last_error;
  for (const RuntimeProfile& profile : deps_.registry->Profiles()) {
    const std::string& id = profile.runtime_profile_id;
    if (auto probed = deps_.supervisor->Probe(ctx, id); !probed) {
      last_error = probed.error();
      continue;
    }
    auto binding = deps_.registry->Binding(id);
    if (!binding) {
      last_error = binding.error();
      continue;
    }
    auto listed = binding->client->ListScenes(ctx);
    if (!listed) {
      last_error = listed.error();
      continue;
    }
    for (SceneDescriptor& scene : *listed) {
      // A scene that names no profile is tied to the one that listed it; otherwise the caller
      // could not tell where it can run.
      if (scene.compatible_runtime_profiles.empty()) scene.compatible_runtime_profiles = {id};
      scenes.push_back(std::move(scene));
    }
  }
  // An error surfaces only when nothing was found, and then it is the last one seen. No profiles
  // at all gives an empty list, but one failing profile beside one with no scenes gives the error.
  if (!scenes.empty() || !last_error) return scenes;
  return core::Fail(*last_error);
}

// SceneOperation calls this with state_mu_ held, the query methods without it.
core::Result<SceneService::ProjectScene> SceneService::ProjectRuntime(const std::string& project_id,
                                                                      const std::string& instance_id) {
  return FindActiveInstance(*deps_.states, *deps_.lifecycle, *deps_.registry, project_id, instance_id);
}

// Works in two phases. Without the lock it resolves the profile and installation, checks the
// bundle, brings the runtime up and registers the bundle. Under the lock it checks for conflicts,
// starts the scene and saves the state. Nothing is saved before the runtime has answered with an
// instance id.
core::Result<SceneInstance> SceneService::StartScene(const core::Context& ctx, const std::string& project_id,
                                                     const std::string& scene_key, SceneStartRequest request) {
  if (project_id.empty() || scene_key.empty() || request.request_id.empty()) {
    return core::Fail(InvalidArgument("project_id、scene_key 和 request_id 不能为空"));
  }
  auto profile = deps_.lifecycle->ResolveProjectProfile(project_id, request.runtime_profile_id);
  if (!profile) return core::Fail(profile.error());
  auto installation = deps_.lifecycle->RuntimeIdentity(project_id, *profile, request.runtime_installation_id);
  if (!installation) return core::Fail(installation.error());
  // The runtime gets the resolved profile, which may differ from what the caller asked for or left
  // empty.
  request.runtime_profile_id = *profile;
  std::optional<RuntimeBundle> bundle;
  if (!request.runtime_bundle_id.empty()) {
    // Reading bundles is an optional ability of the state store, so a store without it fails only
    // those starts that name a bundle.
    const auto* bundles = dynamic_cast<const RuntimeBundleReader*>(deps_.states);
    if (bundles == nullptr) return core::Fail("当前 RuntimeStateStore 不支持 RuntimeBundle 归属检查");
    auto loaded = bundles->LoadRuntimeBundle(project_id, request.runtime_bundle_id);
    if (!loaded) return core::Fail(loaded.error());
    // A bundle belongs to one scene and one profile; starting it with another of either is refused
    // before the runtime is touched.
    if (loaded->scene_key != scene_key || loaded->runtime_profile_id != *profile) {
      return core::Fail(WrapSentinel(ErrConflict, "RuntimeBundle 与场景或 profile 不一致"));
    }
    bundle = std::move(*loaded);
  }

  // The installation observer is optional. It sees "starting" first and then either "ready" or
  // "failed" with the message.
  if (deps_.installations != nullptr) deps_.installations->ObserveStatus(*installation, "starting", "");
  // Done before state_mu_ is taken, so that waiting for a runtime to come up does not hold back
  // the operations of other projects.
  auto ensured = deps_.supervisor->Ensure(ctx, *installation);
  if (!ensured) {
    if (deps_.installations != nullptr) {
      deps_.installations->ObserveStatus(*installation, "failed", ensured.error().Message());
    }
    return core::Fail(ensured.error());
  }
  if (deps_.installations != nullptr) deps_.installations->ObserveStatus(*installation, "ready", "");
  auto binding = deps_.registry->Binding(*installation);
  if (!binding) return core::Fail(binding.error());
  if (bundle) {
    // Registered on every start, so that a restarted runtime learns it anew.
    auto registered = binding->client->RegisterRuntimeBundle(ctx, ToJson(*bundle));
    if (!registered) return core::Fail(registered.error());
    // The runtime's answer is checked against the bundle that was sent, and a mismatch ends the
    // start before any scene runs.
    if (auto checked = ValidateRuntimeBundleResult(*bundle, *registered); !checked) {
      return core::Fail(checked.error());
    }
  }

  // Held until the method returns. If it were released between the checks and the save, two starts
  // could both find the runtime free.
  core::MutexLock lock(state_mu_);
  ProjectRuntimeState state;
  // Not found is normal for a project without saved state and leaves the default state in place.
  // Any other error ends the start, so that a state that could not be read is not overwritten.
  if (auto loaded = deps_.states->LoadRuntimeState(project_id); loaded) {
    state = std::move(*loaded);
  } else if (!core::Is(loaded.error(), ErrNotFound)) {
    return core::Fail(loaded.error());
  }
  // Only an active scene on a different profile is refused here. On the same profile the decision
  // falls to the runtime check below.
  if (!state.instance_id.empty() && state.runtime_profile_id != *profile) {
    return core::Fail(WrapSentinel(ErrConflict, "Project 已有活动场景"));
  }
  // The runtime is asked again under the lock: a description read before
  // it may miss the start of another project that held the lock meanwhile.
  auto runtime = binding->client->Runtime(ctx);
  if (!runtime) return core::Fail(runtime.error());
  // The runtime may be busy with this project's own instance. If it runs "i7" and the saved id is
  // "i7", the start goes on; if the saved id is "i5" or empty, it is a conflict.
  if (!runtime->active_instance_id.empty() && runtime->active_instance_id != state.instance_id) {
    return core::Fail(WrapSentinel(ErrConflict, "Runtime 已由另一个 Project 使用"));
  }
  auto started = binding->client->StartScene(ctx, scene_key, request);
  if (!started) return core::Fail(started.error());
  if (started->instance_id.empty()) return core::Fail(MissingInstanceID());
  started->runtime_profile_id = *profile;
  // Keeps the requested bundle id when the answer leaves it out, because SwitchLayout later reads
  // it back from last_instance.
  if (started->runtime_bundle_id.empty()) started->runtime_bundle_id = request.runtime_bundle_id;

  state.project_id = project_id;
  state.runtime_installation_id = *installation;
  state.runtime_profile_id = *profile;
  state.instance_id = started->instance_id;
  // Copies the instance; the original is moved out only by the return below, so this has to come
  // first.
  state.last_instance = *started;
  // Goes up by one with each save made here or in SceneOperation.
  state.revision += 1;
  state.updated_at = clock_.Now();
  if (auto saved = deps_.states->SaveRuntimeState(state); !saved) return core::Fail(saved.error());
  return std::move(*started);
}

// Asks the runtime for the live description and does not write it back to the saved state. The
// profile id is set from the saved state.
core::Result<SceneInstance> SceneService::Scene(const core::Context& ctx, const std::string& project_id,
                                                const std::string& instance_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  auto instance = scene->binding.client->Scene(ctx, scene->state.instance_id);
  if (!instance) return core::Fail(instance.error());
  instance->runtime_profile_id = scene->state.runtime_profile_id;
  return instance;
}

core::Result<SceneSnapshot> SceneService::GetSceneSnapshot(const core::Context& ctx, const std::string& project_id,
                                                           const std::string& instance_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  auto snapshot = scene->binding.client->GetSceneSnapshot(ctx, scene->state.instance_id);
  if (!snapshot) return core::Fail(snapshot.error());
  // A snapshot of generation 4 is refused while the saved instance says 3. Without a saved
  // instance there is nothing to compare and the snapshot passes.
  if (scene->state.last_instance && snapshot->generation != scene->state.last_instance->generation) {
    return core::Fail(WrapSentinel(ErrConflict, "场景快照 generation 与实例不一致"));
  }
  return snapshot;
}

// Reset and stop first bring the robots to hold. A stop also stops the robots and takes a map
// checkpoint while the scene still exists; a reset takes its checkpoint afterwards, from the new
// run. A failed checkpoint becomes a warning in the result, while other failures end the call.
core::Result<WithWarning<SceneInstance>> SceneService::SceneOperation(const core::Context& ctx,
                                                                      const std::string& project_id,
                                                                      const std::string& instance_id,
                                                                      const std::string& operation,
                                                                      const core::Json* body) {
  // Held through the robot, runtime and map calls below, so code reached from them must not wait
  // for another StartScene or SceneOperation to finish.
  core::MutexLock lock(state_mu_);
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  if (!IsSceneOperation(operation)) return core::Fail("不支持的场景操作: " + operation);
  const RuntimeCapability& capabilities = scene->binding.profile.capabilities;
  // Step and reset depend on the profile's capabilities; pause, resume and stop are passed on
  // without such a check.
  if (operation == "step" && !capabilities.scene_step) {
    return core::Fail(WrapSentinel(ErrConflict, "当前 Runtime 不支持单步"));
  }
  if (operation == "reset" && !capabilities.scene_reset) {
    return core::Fail(WrapSentinel(ErrConflict, "当前 Runtime 不支持 reset"));
  }
  // A reference into scene, not a copy: the changes made below are what the checkpoint after a
  // reset compares its snapshot with.
  ProjectRuntimeState& state = scene->state;
  const RuntimeClient& client = *scene->binding.client;
  std::optional<core::Error> checkpoint_error;
  if (operation == "reset" || operation == "stop") {
    // Holding a robot needs the generation it belongs to, and that is known only from the last
    // instance.
    if (!state.last_instance) return core::Fail(WrapSentinel(ErrConflict, "场景缺少当前 generation"));
    const std::string reason = operation == "reset" ? "scene_reset" : "scene_stop";
    // If one robot does not confirm its hold, the runtime is not asked to reset or stop at all.
    if (auto held =
            HoldSceneRobots(ctx, project_id, state.instance_id, state.last_instance->generation, client, reason);
        !held) {
      return core::Fail(held.error());
    }
    if (operation == "stop") {
      if (auto stopped = StopSceneRobots(ctx, project_id, state.instance_id, reason); !stopped) {
        return core::Fail(stopped.error());
      }
      // Has to come before the stop, because the snapshot is read from the running instance. A
      // failure is remembered and does not keep the scene from being stopped.
      if (auto synced = SyncSceneCheckpoint(ctx, project_id, *scene, "scene_stop_checkpoint", false); !synced) {
        checkpoint_error = synced.error();
      }
    }
  }
  auto answer = client.SceneOperation(ctx, state.instance_id, operation, body);
  if (!answer) return core::Fail(answer.error());
  if (answer->instance_id.empty()) return core::Fail(MissingInstanceID());
  // Any state other than "stopped" counts as a failed stop. The saved state then keeps its
  // instance id, so the scene stays active for this project and a stop can be tried again.
  if (operation == "stop" && answer->state != "stopped") {
    return core::Fail(WrapSentinel(ErrConflict, "Runtime stop 返回状态 " + answer->state));
  }
  answer->runtime_profile_id = state.runtime_profile_id;
  // Copied, since the answer itself is moved into the result at the end.
  state.last_instance = *answer;
  state.revision += 1;
  state.updated_at = clock_.Now();
  // Clearing the id frees the project for a new start, even on another profile. last_instance
  // stays and still describes the ended run.
  if (operation == "stop") state.instance_id.clear();
  if (auto saved = deps_.states->SaveRuntimeState(state); !saved) return core::Fail(saved.error());
  if (operation == "reset") {
    // last_instance already holds the runtime's answer to the reset, so the snapshot is matched
    // against the new generation. The last argument tells the map that a new generation begins.
    if (auto synced = SyncSceneCheckpoint(ctx, project_id, *scene, "scene_reset", true); !synced) {
      checkpoint_error = synced.error();
    }
  }
  WithWarning<SceneInstance> out{std::move(*answer), std::nullopt};
  // The operation is done and saved by now, so a checkpoint error travels beside the result
  // instead of replacing it.
  if (checkpoint_error) out.error = core::Error::Wrap("场景操作已完成，但地图检查点同步失败", *checkpoint_error);
  return out;
}

// Stops the scene and starts it again with another layout, keeping the settings of the last
// instance. Stop and start each take the state lock on their own. If the start fails, the old
// scene is already stopped.
core::Result<SceneInstance> SceneService::SwitchLayout(const core::Context& ctx, const std::string& project_id,
                                                       const std::string& instance_id, const std::string& scene_key,
                                                       const std::string& layout, int64_t seed) {
  if (layout.empty()) return core::Fail("layout 不能为空");
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  const std::optional<SceneInstance> last = scene->state.last_instance;
  if (auto stopped = StopActiveScene(ctx, project_id, instance_id); !stopped) return core::Fail(stopped.error());
  SceneStartRequest request;
  // Defaults for a state without a last instance; the block below replaces them with the values of
  // the previous run.
  request.headless = true;
  request.render_backend = "egl";
  // StartScene refuses an empty request id; the nanosecond time makes one that differs from switch
  // to switch.
  request.request_id = "layout-switch-" + std::to_string(clock_.Now().UnixNano());
  request.runtime_profile_id = scene->state.runtime_profile_id;
  request.layout = layout;
  request.seed = seed;
  std::string key = scene_key;
  if (last) {
    // StartScene checks a carried bundle again, so the bundle must fit the scene key chosen here.
    request.runtime_bundle_id = last->runtime_bundle_id;
    request.headless = last->headless;
    request.render_backend = last->render_backend;
    // An empty key means the same scene as before. Without a last instance it stays empty and
    // StartScene refuses it.
    if (key.empty()) key = last->scene_key;
  }
  return StartScene(ctx, project_id, key, std::move(request));
}

// Stricter than SceneOperation: a failed map checkpoint counts as a failure here although the
// scene has stopped. SwitchLayout therefore does not start the new layout in that case.
core::Status SceneService::StopActiveScene(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id) {
  auto stopped = SceneOperation(ctx, project_id, instance_id, "stop", nullptr);
  if (!stopped) return core::Fail(stopped.error());
  if (stopped->error) return core::Fail(*stopped->error);
  return core::Ok();
}

core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> SceneService::Robots(const core::Context& ctx,
                                                                                     const std::string& project_id,
                                                                                     const std::string& instance_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  auto robots = scene->binding.client->Robots(ctx, instance_id);
  if (!robots) return core::Fail(robots.error());
  // Read once for all robots, to supply the endpoint of those that name none.
  auto runtime = scene->binding.client->Runtime(ctx);
  if (!runtime) return core::Fail(runtime.error());
  for (robotruntime::VirtualRobotDescriptor& robot : *robots) {
    robot.scene_instance_id = instance_id;
    if (robot.endpoint.empty()) robot.endpoint = runtime->endpoint;
  }
  return robots;
}

// Searches the runtime's own list, so the endpoint that Robots would fill in may be empty in the
// result. An unknown id gives ErrNotFound.
core::Result<robotruntime::VirtualRobotDescriptor> SceneService::FindRobot(const core::Context& ctx,
                                                                           const RuntimeBinding& binding,
                                                                           const std::string& instance_id,
                                                                           const std::string& robot_id) {
  auto robots = binding.client->Robots(ctx, instance_id);
  if (!robots) return core::Fail(robots.error());
  for (robotruntime::VirtualRobotDescriptor& robot : *robots) {
    if (robot.robot_id == robot_id) return std::move(robot);
  }
  return core::Fail(ErrNotFound);
}

core::Result<RobotStateSnapshot> SceneService::RobotState(const core::Context& ctx, const std::string& project_id,
                                                          const std::string& instance_id, const std::string& robot_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  // The request below carries only the robot id, so this is where it is made sure that the robot
  // belongs to the given instance.
  if (auto robot = FindRobot(ctx, scene->binding, instance_id, robot_id); !robot) return core::Fail(robot.error());
  return scene->binding.client->RobotState(ctx, robot_id);
}

core::Result<std::vector<SensorDescriptor>> SceneService::RobotSensors(const core::Context& ctx,
                                                                       const std::string& project_id,
                                                                       const std::string& instance_id,
                                                                       const std::string& robot_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  // Checks membership for the same reason as in RobotState: the sensor request does not name the
  // instance.
  if (auto robot = FindRobot(ctx, scene->binding, instance_id, robot_id); !robot) return core::Fail(robot.error());
  return scene->binding.client->RobotSensors(ctx, robot_id);
}

core::Result<std::string> SceneService::SensorFramesURL(const std::string& project_id, const std::string& instance_id,
                                                        const std::string& robot_id, const std::string& sensor_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  // The method takes no context, so its lookups run without a caller's deadline or cancellation.
  const core::Context ctx = core::Context::Background();
  if (auto robot = FindRobot(ctx, scene->binding, instance_id, robot_id); !robot) return core::Fail(robot.error());
  auto sensors = scene->binding.client->RobotSensors(ctx, robot_id);
  if (!sensors) return core::Fail(sensors.error());
  for (const SensorDescriptor& sensor : *sensors) {
    // The address is built only for a sensor that the robot lists; other ids end in ErrNotFound.
    if (sensor.sensor_id == sensor_id) return scene->binding.client->SensorFramesURL(robot_id, sensor_id);
  }
  return core::Fail(ErrNotFound);
}

core::Result<RobotCommandRecord> SceneService::SubmitRobotCommand(const core::Context& ctx,
                                                                  const std::string& project_id,
                                                                  const std::string& instance_id,
                                                                  const std::string& robot_id,
                                                                  const RobotDebugCommand& command) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  // A command prepared for an earlier run must not move a robot in the current one: with
  // generation 5 saved, a command carrying 4 is refused. A missing last instance is refused too.
  if (!scene->state.last_instance || scene->state.last_instance->generation != command.scene_generation) {
    return core::Fail(WrapSentinel(ErrConflict, "Robot 命令 generation 与场景不一致"));
  }
  auto robot = FindRobot(ctx, scene->binding, instance_id, robot_id);
  if (!robot) return core::Fail(robot.error());
  // Checked against the robot's own descriptor, which is why FindRobot has to run first.
  if (auto valid = ValidateRobotDebugCommand(command, *robot); !valid) return core::Fail(valid.error());
  return scene->binding.client->SubmitRobotCommand(ctx, robot_id, command);
}

// Only the project's instance is checked here; whether the robot and command exist is left to the
// runtime.
core::Result<RobotCommandRecord> SceneService::RobotCommand(const core::Context& ctx, const std::string& project_id,
                                                            const std::string& instance_id, const std::string& robot_id,
                                                            const std::string& command_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  return scene->binding.client->RobotCommand(ctx, robot_id, command_id);
}

// Takes no generation, unlike submit and hold, so a caller can ask for a stop without knowing the
// current one.
core::Result<RobotCommandRecord> SceneService::StopRobotCommand(const core::Context& ctx, const std::string& project_id,
                                                                const std::string& instance_id,
                                                                const std::string& robot_id,
                                                                const std::string& command_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  return scene->binding.client->StopRobotCommand(ctx, robot_id, command_id);
}

core::Result<RobotCommandRecord> SceneService::HoldRobot(const core::Context& ctx, const std::string& project_id,
                                                         const std::string& instance_id, const std::string& robot_id,
                                                         int64_t generation) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  // The same rule as for commands: a hold meant for another generation, or without a saved
  // instance, is a conflict.
  if (!scene->state.last_instance || scene->state.last_instance->generation != generation) {
    return core::Fail(WrapSentinel(ErrConflict, "hold generation 与场景不一致"));
  }
  return scene->binding.client->HoldRobot(ctx, robot_id, generation);
}

// Without a coordinator this succeeds before the runtime is asked. Otherwise the robots are read
// through Robots, which needs the instance to be in the saved state already, so this belongs after
// StartScene.
core::Status SceneService::StartSceneRobots(const core::Context& ctx, const std::string& project_id,
                                            const SceneInstance& instance) {
  RobotLifecycleCoordinator* coordinator = Coordinator();
  if (coordinator == nullptr) return core::Ok();
  auto robots = Robots(ctx, project_id, instance.instance_id);
  if (!robots) return core::Fail(core::Error::Wrap("读取场景 Robot 描述", robots.error()));
  for (robotruntime::VirtualRobotDescriptor& robot : *robots) {
    robot.scene_instance_id = instance.instance_id;
    if (robot.backend.empty()) robot.backend = kDefaultRobotBackend;
  }
  return coordinator->StartSceneRobots(ctx, project_id, instance, *robots);
}

// The id and the instance are copied into the task, because the caller's objects may be gone when
// it runs. The task also uses this object, which the join in Shutdown keeps valid.
void SceneService::StartSceneRobotsAsync(const std::string& project_id, const SceneInstance& instance) {
  // A failure leaves the robots not running; nobody is waiting for it.
  (void)StartBackgroundTask(kRobotStartLimit, [this, project_id, instance](const core::Context& ctx) {
    (void)StartSceneRobots(ctx, project_id, instance);
  });
}

// Runs work on a thread of its own with a context that ends after limit. Returns false, without
// running it, once Shutdown has begun. The limit only works if the work heeds its context, since
// the thread is not ended by force.
bool SceneService::StartBackgroundTask(core::Duration limit, std::function<void(const core::Context&)> work) {
  core::MutexLock lock(tasks_mu_);
  if (shut_down_) return false;
  // Finished tasks are cleared when the next one starts. Erasing one joins its thread, which
  // cannot block on tasks_mu_: done is set as the last act under that lock, and only a notify
  // follows.
  std::erase_if(tasks_, [](const std::shared_ptr<Task>& task) { return task->done.load(); });
  // Built on the background context, so the work is not cut short when the request that started it
  // ends.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
  auto task = std::make_shared<Task>();
  task->cancel = cancel;
  // A plain pointer on purpose. If the thread shared ownership, it could drop the last reference
  // and end up joining itself. The task list, or later Shutdown, keeps the task alive.
  Task* raw = task.get();
  // The thread starts while tasks_mu_ is held, so even very short work cannot mark itself done
  // before the task is in the list.
  task->thread = std::jthread([this, raw, ctx = ctx, work = std::move(work)]() {
    work(ctx);
    {
      core::MutexLock done_lock(tasks_mu_);
      // Set under the lock, so that WaitBackgroundTasks cannot check the flag, miss the
      // notification and then sleep.
      raw->done.store(true);
    }
    task_ended_.NotifyAll();
  });
  tasks_.push_back(std::move(task));
  return true;
}

// Waits without cancelling, and tells whether all tasks ended in time. Tasks added during the wait
// count as well; an empty list counts as ended.
bool SceneService::WaitBackgroundTasks(std::chrono::milliseconds limit) {
  const auto ended = [](const std::shared_ptr<Task>& task) { return task->done.load(); };
  // Fixed once, so that wakeups for single tasks do not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  core::MutexLock lock(tasks_mu_);
  while (!std::all_of(tasks_.begin(), tasks_.end(), ended)) {
    if (task_ended_.WaitUntil(lock, deadline) == std::cv_status::timeout) {
      // Looks once more, since the last task may have ended just as the time ran out.
      return std::all_of(tasks_.begin(), tasks_.end(), ended);
    }
  }
  return true;
}

// Holds the robots in the runtime first, then lets the coordinator settle its own work. The first
// failure ends the loop and leaves the robots before it on hold.
core::Status SceneService::HoldSceneRobots(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id, int64_t generation,
                                           const RuntimeClient& client, const std::string& reason) {
  auto robots = client.Robots(ctx, instance_id);
  if (!robots) return core::Fail(core::Error::Wrap("读取场景 Robot", robots.error()));
  for (const robotruntime::VirtualRobotDescriptor& robot : *robots) {
    auto held = client.HoldRobot(ctx, robot.robot_id, generation);
    if (!held) return core::Fail(core::Error::Wrap("Robot " + robot.robot_id + " 进入 hold", held.error()));
    // An answer alone is not enough: a hold that is accepted but not yet finished counts as
    // failed, and the reset or stop does not go on.
    if (held->status != "succeeded") {
      return core::Fail("Robot " + robot.robot_id + " 未确认 hold，状态 " + held->status);
    }
  }
  RobotLifecycleCoordinator* coordinator = Coordinator();
  if (coordinator == nullptr) return core::Ok();
  if (auto st = coordinator->HoldSceneRobots(ctx, project_id, instance_id, reason); !st) {
    return core::Fail(core::Error::Wrap("收敛场景 Robot 活动工作", st.error()));
  }
  return core::Ok();
}

// Tells only the coordinator; the runtime's robots were put on hold by HoldSceneRobots before.
core::Status SceneService::StopSceneRobots(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id, const std::string& reason) {
  RobotLifecycleCoordinator* coordinator = Coordinator();
  if (coordinator == nullptr) return core::Ok();
  if (auto st = coordinator->StopSceneRobots(ctx, project_id, instance_id, reason); !st) {
    return core::Fail(core::Error::Wrap("安全停止场景 Robot", st.error()));
  }
  return core::Ok();
}

core::Status SceneService::ApplySceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                                const SceneSnapshot& snapshot, const std::string& reason,
                                                bool new_generation) {
  // The map is optional; without a sink a checkpoint succeeds and does nothing.
  if (deps_.map_sink == nullptr) return core::Ok();
  // A sink that also handles checkpoints gets the reason and the generation flag. A plain sink
  // gets only the snapshot, and both of these are dropped.
  if (auto* checkpoints = dynamic_cast<SceneCheckpointConsumer*>(deps_.map_sink)) {
    return checkpoints->ApplySimulationCheckpoint(ctx, project_id, snapshot, reason, new_generation);
  }
  return deps_.map_sink->ApplySimulationSnapshot(ctx, project_id, snapshot);
}

// Takes a scene that is already resolved. SceneOperation relies on this after a reset, when its
// copy of the state holds the new generation.
core::Status SceneService::SyncSceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                               const ProjectScene& scene, const std::string& reason,
                                               bool new_generation) {
  auto snapshot = scene.binding.client->GetSceneSnapshot(ctx, scene.state.instance_id);
  if (!snapshot) return core::Fail(snapshot.error());
  // Keeps a snapshot of another run out of the map; the check is skipped when no last instance is
  // saved.
  if (scene.state.last_instance && snapshot->generation != scene.state.last_instance->generation) {
    return core::Fail(WrapSentinel(ErrConflict, "场景快照 generation 与实例不一致"));
  }
  return ApplySceneCheckpoint(ctx, project_id, *snapshot, reason, new_generation);
}

// For callers that hold only an instance id: resolves it, then goes on as the overload above.
core::Status SceneService::SyncSceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                               const std::string& instance_id, const std::string& reason,
                                               bool new_generation) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  return SyncSceneCheckpoint(ctx, project_id, *scene, reason, new_generation);
}

core::Result<WithWarning<SceneEvaluation>> SceneService::GetSceneEvaluation(const core::Context& ctx,
                                                                            const std::string& project_id,
                                                                            const std::string& instance_id) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  if (!scene->binding.profile.capabilities.native_evaluator) {
    return core::Fail(WrapSentinel(ErrConflict, "当前 Runtime 不提供原生评测"));
  }
  // Asked only when a scene catalog is set up: the saved state must then carry an evaluation
  // entry. Without a catalog the runtime's capability alone decides.
  if (deps_.scene_catalog && !scene->state.evaluation) {
    return core::Fail(WrapSentinel(ErrConflict, "当前场景版本没有声明评测能力"));
  }
  auto evaluation = scene->binding.client->GetSceneEvaluation(ctx, scene->state.instance_id);
  if (!evaluation) return core::Fail(evaluation.error());
  if (scene->state.last_instance && evaluation->generation != scene->state.last_instance->generation) {
    return core::Fail(WrapSentinel(ErrConflict, "评测结果 generation 与实例不一致"));
  }
  WithWarning<SceneEvaluation> out{std::move(*evaluation), std::nullopt};
  // The evaluation stands even if the map cannot be updated; that failure is returned beside it as
  // a warning.
  if (auto synced = SyncSceneCheckpoint(ctx, project_id, *scene, "evaluation_completed", false); !synced) {
    out.error = core::Error::Wrap("评测完成，但地图检查点同步失败", synced.error());
  }
  return out;
}

core::Result<WithWarning<SceneSnapshot>> SceneService::SyncSceneMap(const core::Context& ctx,
                                                                    const std::string& project_id,
                                                                    const std::string& instance_id) {
  auto snapshot = GetSceneSnapshot(ctx, project_id, instance_id);
  if (!snapshot) return core::Fail(snapshot.error());
  WithWarning<SceneSnapshot> out{std::move(*snapshot), std::nullopt};
  // Uses out.value because the snapshot was moved there. GetSceneSnapshot has already matched its
  // generation.
  if (auto applied = ApplySceneCheckpoint(ctx, project_id, out.value, "manual", false); !applied) {
    out.error = core::Error::Wrap("更新仿真地图失败", applied.error());
  }
  return out;
}

// Unlike SyncSceneMap it returns no snapshot, and a failed update is the status itself and not a
// warning.
core::Status SceneService::SyncSceneMapCheckpoint(const core::Context& ctx, const std::string& project_id,
                                                  const std::string& instance_id, const std::string& reason) {
  auto scene = ProjectRuntime(project_id, instance_id);
  if (!scene) return core::Fail(scene.error());
  return SyncSceneCheckpoint(ctx, project_id, *scene, reason, false);
}

// Translates between a simulation source and a map entity in whichever direction is asked, and
// returns the link with both ids filled in.
core::Result<SourceLink> SceneService::ResolveSourceLink(const std::string& project_id, int64_t generation,
                                                         const std::string& source_id, const std::string& entity_id) {
  // The cast gives null both for an unset sink and for one that cannot resolve links, so both
  // cases get the same answer.
  auto* resolver = dynamic_cast<SceneSourceLinkResolver*>(deps_.map_sink);
  if (resolver == nullptr) return core::Fail(WrapSentinel(ErrNotFound, "Semantic Map 映射尚未启用"));
  // Equal means both empty or both given. With source "s1" and no entity the sides are false and
  // true, so the call goes on.
  if (source_id.empty() == entity_id.empty()) {
    return core::Fail(WrapSentinel(ErrConflict, "必须且只能指定 source_id 或 entity_id"));
  }
  SourceLink link{"simulation_map", generation, source_id, entity_id};
  if (!source_id.empty()) {
    auto entity = resolver->ResolveSimulationSource(project_id, generation, source_id);
    if (!entity) return core::Fail(entity.error());
    link.entity_id = *entity;
  } else {
    auto source = resolver->ResolveSimulationEntity(project_id, generation, entity_id);
    if (!source) return core::Fail(source.error());
    link.source_id = *source;
  }
  return link;
}

// The order matters: refuse new tasks, cancel the running ones, join them, and only then close the
// supervisor, whose runtimes the tasks may still be using.
core::Status SceneService::Shutdown(const core::Context& ctx) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    core::MutexLock lock(tasks_mu_);
    // A second call returns at once and does not wait for a first one that is still joining.
    if (shut_down_) return core::Ok();
    shut_down_ = true;
    // The list is taken out so that the joins run without tasks_mu_. Each thread needs that lock
    // to mark itself done, so joining under it would deadlock.
    tasks.swap(tasks_);
  }
  // All tasks are cancelled before the first join, so they wind down side by side and not one
  // after the other.
  for (const auto& task : tasks) task->cancel();
  for (const auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
  return deps_.supervisor->Close(ctx);
}

}  // namespace talveron::simulation
