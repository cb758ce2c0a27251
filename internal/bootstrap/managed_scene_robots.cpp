/*
 * Starts, holds and stops the robot instances that belong to a simulation scene, and stops the
 * live ones at server shutdown. A start first clears the robot's older instance out of the way,
 * then runs one task per robot. Holds and stops walk the stored instance list one by one, collect
 * errors per robot and go on to the next. The start table, the shutdown flag and their condition
 * variable share mu_: Shutdown sets the flag, cancels the registered starts and waits for the
 * table to empty before it lists what to stop.
 */
#include "internal/bootstrap/managed_scene_robots.h"

#include <set>
#include <utility>

#include "internal/robot/execution_stop.h"
#include "internal/robot/service.h"
#include "internal/robotruntime/orchestrator.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/task_group.h"

namespace talveron::bootstrap {

using robotruntime::RuntimeInstance;

namespace {

constexpr std::string_view kManagedBackend = "mujoco";
constexpr std::string_view kSceneStop = "scene_stop";
constexpr std::string_view kReplaceOlderReason = "启动新场景前停止旧受管实例";
constexpr std::string_view kReplacedSceneReason = "旧受管仿真场景已被替换";
constexpr std::string_view kHoldConfirmedReason = "Runtime hold 已确认后清理受管仿真进程";

// Plain range tests keep the answer independent of the locale; bytes from 0x80 up are refused.
bool IsASCIIWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool Live(const robotruntime::State& status) {
  return status == robotruntime::kStateStarting || status == robotruntime::kStateReady ||
         status == robotruntime::kStateDegraded || status == robotruntime::kStateStopping;
}

// Adds the interrupted state to Live. Holding and stopping a scene use this wider test because an
// interrupted instance may still need a reclaim; Shutdown uses Live.
bool ActiveStatus(const robotruntime::State& status) {
  return Live(status) || status == robotruntime::kStateInterrupted;
}

// "<robot>: <cause>".
core::Error ForRobot(const std::string& robot_id, const core::Error& cause) {
  return core::Error::Wrap(robot_id, cause);
}

// No errors means success, so callers can collect failures in a loop and return the outcome in one
// place.
core::Status Joined(std::vector<core::Error> errors) {
  if (errors.empty()) return core::Ok();
  return core::Fail(core::Error::Join(std::move(errors)));
}

}  // namespace

// Replaces each character outside the ASCII letters, digits, "-" and "_" by one dash, then trims
// dashes at both ends. "场景 A1!" becomes "---A1-" and then "A1". Inner dashes are not merged, so "a
// b" gives "a--b".
std::string SafeRuntimeID(std::string_view value) {
  // White space is no letter either, so only dashes are left to trim.
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    out.push_back(IsASCIIWordChar(c) ? static_cast<char>(c) : '-');
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    // One "-" for a whole multi-byte character (a stray byte alone).
    size_t taken = 1;
    // Only continuation bytes are swallowed, so a lead byte of a cut character does not take the
    // next one along: 0xE5 followed by "a" gives "-a".
    while (taken < len && i + taken < value.size() && (static_cast<unsigned char>(value[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    i += taken;
  }
  const size_t first = out.find_first_not_of('-');
  // Empty or nothing but dashes. Past this test find_last_not_of is sure to find a character.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Only the scene ID is cleaned; the robot ID is appended as given. Scene "scene 1" with robot "r1"
// gives "robot-scene-1-r1".
std::string ManagedSceneInstanceID(std::string_view scene_instance_id, std::string_view robot_id) {
  return "robot-" + SafeRuntimeID(scene_instance_id) + "-" + std::string(robot_id);
}

// Holds no scene part, so a robot keeps the same pilot ID from one scene to the next.
std::string ManagedScenePilotID(std::string_view robot_id) { return "pilot-" + std::string(robot_id); }

ManagedSceneRobotLifecycle::ManagedSceneRobotLifecycle(ManagedSceneRobotServices services, log::Logger logger)
    : services_(services), logger_(std::move(logger)) {}

// A robot without an active pilot yields the empty ID, not an error. Callers read this before they
// stop the instance and pass it to ConfirmManagedSimulationHold afterwards.
core::Result<std::string> ManagedSceneRobotLifecycle::NotedExecution(const std::string& robot_id) {
  auto pilot = services_.pilots->GetActiveRobotPilot(robot_id);
  if (!pilot) {
    if (core::Is(pilot.error(), store::ErrNotFound)) return std::string();
    return core::Fail(core::Error::Wrap("读取 Robot Pilot", pilot.error()));
  }
  return pilot->current_execution_id;
}

// Decides whether a robot still needs a start, and clears an older instance first. No active
// instance means start; one already up in this scene means nothing to do; a managed one of another
// scene is stopped and, if it ends up interrupted, reclaimed.
core::Result<ManagedSceneRobotLifecycle::Prepared> ManagedSceneRobotLifecycle::PrepareStart(
    const core::Context& ctx, const std::string& scene_instance_id, const std::string& robot_id) {
  robotruntime::Orchestrator& orchestrator = *services_.orchestrator;
  auto active = services_.instances->GetActiveRuntimeByRobot(ctx, robot_id);
  if (!active) {
    if (core::Is(active.error(), robotruntime::ErrInstanceNotFound)) return Prepared::kStart;
    return core::Fail(core::Error::Wrap("查询活动 Runtime", active.error()));
  }
  RuntimeInstance current = std::move(*active);
  if (current.scene_instance_id == scene_instance_id) {
    if (current.status == robotruntime::kStateStarting || current.status == robotruntime::kStateReady ||
        current.status == robotruntime::kStateDegraded) {
      return Prepared::kRunning;
    }
    // What is left here is an active instance in another state, such as stopping or interrupted,
    // which a start must not run into.
    return core::Fail(core::Error::New("同一场景的 Robot Runtime " + current.instance_id + " 仍处于 " +
                                       current.status.String() + "，请先停止场景后重试"));
  }
  // An instance with another backend is not this class's to stop, so the start is refused.
  if (current.backend != kManagedBackend) {
    return core::Fail(core::Error::New("Robot 已被非受管仿真实例 " + current.instance_id + " 占用"));
  }
  if (current.status != robotruntime::kStateInterrupted) {
    auto stopped = orchestrator.Stop(ctx, current.instance_id, std::string(kReplaceOlderReason));
    // A failed stop that leaves the instance interrupted is not final, since the reclaim below
    // deals with that state.
    if (!stopped.ok() && stopped.instance.status != robotruntime::kStateInterrupted) {
      return core::Fail(core::Error::Wrap("停止旧受管实例", *stopped.error));
    }
    // The record returned by the stop carries the new status, which the next test depends on. A
    // result without an instance ID leaves current as it was.
    if (!stopped.instance.instance_id.empty()) current = std::move(stopped.instance);
  }
  if (current.status == robotruntime::kStateInterrupted) {
    auto reclaimed = orchestrator.ReclaimInterruptedSimulation(ctx, current.instance_id, scene_instance_id, false,
                                                               std::string(kReplacedSceneReason));
    if (!reclaimed.ok()) return core::Fail(core::Error::Wrap("回收旧受管仿真实例", *reclaimed.error));
  }
  return Prepared::kStart;
}

core::Status ManagedSceneRobotLifecycle::StartSceneRobots(
    const core::Context& ctx, const std::string& project_id, const simulation::SceneInstance& instance,
    const std::vector<robotruntime::VirtualRobotDescriptor>& robots) {
  // Comes before the shutdown test, so an empty list succeeds even while the server is going down.
  if (robots.empty()) return core::Ok();
  // Ended by Shutdown as well as by the caller.
  auto [start_ctx, cancel] = core::Context::WithCancel(ctx);
  int64_t start_id = 0;
  {
    // Flag test and registration share one locked section: either Shutdown finds this start in the
    // table, or this start sees the flag. Splitting them would let a start slip past both.
    core::MutexLock lock(mu_);
    if (shutting_down_) {
      cancel();
      return core::Fail("talveron-server 正在退出，不再启动受管 Robot");
    }
    start_id = next_start_++;
    starts_[start_id] = cancel;
  }

  core::Mutex errors_mu;
  std::vector<core::Error> errors;
  // Tasks run at the same time, so they append under a lock of their own; errors stand in the
  // order they were reported, not in robot order.
  auto report = [&errors_mu, &errors](core::Error err) {
    core::MutexLock lock(errors_mu);
    errors.push_back(std::move(err));
  };
  {
    core::TaskGroup tasks;
    std::set<std::string> seen;
    for (const robotruntime::VirtualRobotDescriptor& descriptor : robots) {
      // A robot named twice is started once.
      if (!seen.insert(descriptor.robot_id).second) continue;
      // The references stay valid because Wait below returns before the locals and arguments they
      // name go away; descriptor refers to the element in robots, not to a loop copy.
      tasks.Spawn([this, &report, &project_id, &instance, &descriptor, task_ctx = start_ctx] {
        const std::string& robot_id = descriptor.robot_id;
        // A test only: the ID is passed on uncleaned. "机器人" cleans to nothing and is refused.
        if (SafeRuntimeID(robot_id).empty()) {
          report(ForRobot(robot_id, core::Error::New("Robot ID 无法用作实例标识")));
          return;
        }
        auto prepared = PrepareStart(task_ctx, instance.instance_id, robot_id);
        if (!prepared) {
          report(ForRobot(robot_id, prepared.error()));
          return;
        }
        // Makes a repeated start of the same scene harmless for robots that are already up.
        if (*prepared == Prepared::kRunning) return;
        robotruntime::StartRequest request;
        request.instance_id = ManagedSceneInstanceID(instance.instance_id, robot_id);
        request.pilot_instance_id = ManagedScenePilotID(robot_id);
        request.descriptor = descriptor;
        request.project_id = project_id;
        auto started = services_.orchestrator->Start(task_ctx, request);
        if (!started.ok()) report(ForRobot(robot_id, *started.error));
      });
    }
    // A robot that fails does not cancel the others; each task runs to its own end.
    tasks.Wait();
  }

  {
    // Removed only after every task has ended, because Shutdown takes an empty table to mean that
    // no start is still under way.
    core::MutexLock lock(mu_);
    starts_.erase(start_id);
  }
  starts_done_.NotifyAll();
  cancel();
  return Joined(std::move(errors));
}

// Brings the scene's robots to rest without stopping their instances. A scene stop is lenient,
// since the instances end next; with another reason each robot must have an online pilot and be
// idle or have its execution stopped and waited for.
core::Status ManagedSceneRobotLifecycle::HoldSceneRobots(const core::Context& ctx, const std::string& project_id,
                                                         const std::string& instance_id, const std::string& reason) {
  auto listed = services_.instances->ListRuntimeInstances(ctx);
  if (!listed) return core::Fail(listed.error());
  const bool closing = reason == kSceneStop;
  std::vector<core::Error> errors;
  for (const RuntimeInstance& item : *listed) {
    if (item.scene_instance_id != instance_id || !ActiveStatus(item.status)) continue;
    const std::string& robot_id = item.robot_id;
    auto pilot = services_.pilots->GetActiveRobotPilot(robot_id);
    // A pilot that is not found passes on to the next test, which treats it like one that is
    // offline. Other read errors are reported even during a scene stop.
    if (!pilot && !core::Is(pilot.error(), store::ErrNotFound)) {
      errors.push_back(ForRobot(robot_id, core::Error::Wrap("读取 Robot Pilot", pilot.error())));
      continue;
    }
    if (!pilot || !services_.robots->IsOnline(pilot->pilot_instance_id)) {
      if (!closing) errors.push_back(ForRobot(robot_id, core::Error::New("Pilot 不在线，无法在 reset 后保留实例")));
      continue;
    }
    const std::string& execution_id = pilot->current_execution_id;
    if (execution_id.empty()) {
      // Without an execution ID there is nothing to stop, so the robot's own status has to show
      // that it is at rest.
      if (pilot->robot_status != "idle" && !closing) {
        errors.push_back(
            ForRobot(robot_id, core::Error::New("Robot 状态 " + pilot->robot_status + "，无法确认没有活动物理动作")));
      }
      continue;
    }
    if (closing) {
      // The instance's stop follows; it settles the execution.
      (void)services_.robots->Stop(ctx, project_id, execution_id, reason);
      continue;
    }
    auto stopped = services_.robots->StopAndWait(ctx, project_id, execution_id, reason);
    if (stopped.error) errors.push_back(ForRobot(robot_id, *stopped.error));
  }
  return Joined(std::move(errors));
}

// Stops each active instance of the scene, reclaims a managed one that stays interrupted, and then
// settles the robot's execution. A step that fails ends the work for that robot only.
core::Status ManagedSceneRobotLifecycle::StopSceneRobots(const core::Context& ctx, const std::string& project_id,
                                                         const std::string& instance_id, const std::string& reason) {
  auto listed = services_.instances->ListRuntimeInstances(ctx);
  if (!listed) return core::Fail(listed.error());
  robotruntime::Orchestrator& orchestrator = *services_.orchestrator;
  std::vector<core::Error> errors;
  for (const RuntimeInstance& item : *listed) {
    if (item.scene_instance_id != instance_id || !ActiveStatus(item.status)) continue;
    const std::string& robot_id = item.robot_id;
    auto noted = NotedExecution(robot_id);
    // The failure is reported, but the stop still goes ahead with an empty execution ID.
    if (!noted) errors.push_back(ForRobot(robot_id, noted.error()));
    const std::string execution_id = noted ? *noted : std::string();

    auto stopped = orchestrator.Stop(ctx, item.instance_id, reason);
    RuntimeInstance left = stopped.instance;
    if (!stopped.ok()) {
      // Only an interrupted instance of the managed backend can be rescued by a reclaim; for
      // others the stop's error stands.
      if (left.status != robotruntime::kStateInterrupted || left.backend != kManagedBackend) {
        errors.push_back(ForRobot(robot_id, *stopped.error));
        continue;
      }
      auto reclaimed = orchestrator.ReclaimInterruptedSimulation(ctx, left.instance_id, left.scene_instance_id, true,
                                                                 std::string(kHoldConfirmedReason));
      if (!reclaimed.ok()) {
        errors.push_back(ForRobot(robot_id, core::Error::Wrap("回收受管仿真实例", *reclaimed.error)));
        continue;
      }
      left = reclaimed.instance;
    }
    // The hold is confirmed only for an instance known to have stopped; until then its execution
    // is left alone.
    if (left.status != robotruntime::kStateStopped) continue;
    if (auto closed = services_.robots->ConfirmManagedSimulationHold(ctx, project_id, robot_id, execution_id, reason);
        !closed) {
      errors.push_back(ForRobot(robot_id, core::Error::Wrap("收敛 Robot Execution", closed.error())));
    }
  }
  return Joined(std::move(errors));
}

// Ends the starts under way, then stops live instances across all scenes and projects.
core::Status ManagedSceneRobotLifecycle::Shutdown(const core::Context& ctx) {
  // No start begins from here on; those in progress end first, so that
  // nothing they start escapes the stops below.
  std::vector<core::CancelFunc> cancels;
  {
    core::MutexLock lock(mu_);
    shutting_down_ = true;
    // Copied under the lock and called outside it, so nothing a cancel sets off runs while mu_ is
    // held.
    for (const auto& [id, cancel] : starts_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  {
    // Registered before the lock is taken: a context already done runs it
    // at once.
    auto ended = ctx.OnDone([this] {
      // Taking the lock keeps this wake-up from falling between the waiter's test and its sleep,
      // where it would be lost.
      core::MutexLock wake(mu_);
      starts_done_.NotifyAll();
    });
    {
      core::MutexLock lock(mu_);
      // Also gives up when ctx ends, so a start that is slow to react cannot hold up the shutdown
      // for good.
      starts_done_.Wait(lock, [this, &ctx]() REQUIRES(mu_) { return starts_.empty() || ctx.Done(); });
    }
    ended.reset();
  }

  auto listed = services_.instances->ListRuntimeInstances(ctx);
  if (!listed) return core::Fail(listed.error());
  const std::string reason(kServerShutdownReason);
  std::vector<core::Error> errors;
  for (const RuntimeInstance& item : *listed) {
    // Interrupted instances are skipped, as no reclaim follows here.
    if (!Live(item.status)) continue;
    const std::string& robot_id = item.robot_id;
    logger_.Info("停止受管 Robot 实例",
                 {{"instance_id", item.instance_id}, {"robot_id", robot_id}, {"reason", reason}});
    auto noted = NotedExecution(robot_id);
    if (!noted) errors.push_back(ForRobot(robot_id, noted.error()));
    const std::string execution_id = noted ? *noted : std::string();
    auto stopped = services_.orchestrator->Stop(ctx, item.instance_id, reason);
    if (!stopped.ok()) {
      // Unlike StopSceneRobots, a failed stop is reported as it is, even when the instance ends up
      // interrupted.
      errors.push_back(ForRobot(robot_id, *stopped.error));
      continue;
    }
    if (stopped.instance.status != robotruntime::kStateStopped) continue;
    // The project comes from the instance itself, since the list spans projects.
    if (auto closed =
            services_.robots->ConfirmManagedSimulationHold(ctx, item.project_id, robot_id, execution_id, reason);
        !closed) {
      errors.push_back(ForRobot(robot_id, core::Error::Wrap("收敛 Robot Execution", closed.error())));
    }
  }
  return Joined(std::move(errors));
}

}  // namespace talveron::bootstrap
