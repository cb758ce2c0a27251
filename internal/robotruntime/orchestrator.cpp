/*
 * Takes a robot runtime instance from starting to ready and on to stopped, failed or interrupted.
 * Start checks that the robot is free, saves a record, leases a port and calls the launcher; the
 * other operations begin with ReadAndClaim, which locks the robot and reloads the record. A new
 * state is written to the store before its event is published. FailStart cleans up after a failed
 * port step or launch, and FinishStop or InterruptStop closes a stop or reclaim. Without confirmed
 * evidence an instance becomes interrupted and keeps its port.
 */
#include "internal/robotruntime/orchestrator.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <utility>

#include "internal/robotruntime/blank.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::robotruntime {

const core::Error ErrRobotAlreadyInUse = core::Error::New("Robot 已有活动 Runtime Instance");

namespace {

constexpr unsigned kDataDirectoryMode = 0750;
constexpr std::string_view kEventPrefix = "robot.runtime.";
constexpr std::string_view kStartupFailedReason = "runtime startup failed";

std::string EventType(const State& state) { return std::string(kEventPrefix) + state.String(); }

// Goes left to right and does not look again at what it has replaced: ".." to "_" turns "..." into
// "_.". from must not be empty, since an empty match would not move start forward and the loop
// would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// Caps a port at INT_MAX so that the narrowing to int cannot wrap. There is no lower bound: the
// constructor passes only values above zero.
int ClampPort(int64_t port) { return static_cast<int>(std::min<int64_t>(port, INT_MAX)); }

// The instance goes back to the caller even when the save failed, so it can be ahead of the stored
// record.
RuntimeResult Done(RuntimeInstance instance, core::Status status) {
  if (status) return {std::move(instance), std::nullopt};
  return {std::move(instance), status.error()};
}

RuntimeResult Failed(RuntimeInstance instance, core::Error error) { return {std::move(instance), std::move(error)}; }

// Bookkeeping after a failure still has to reach the store when the
// caller's context has ended: an instance left "starting" or "stopping"
// would block its robot.
core::Context Detached(const core::Context& ctx) { return core::Context::WithoutCancel(ctx); }

}  // namespace

core::Status NoopEventSink::PublishRuntimeEvent(const core::Context&, const Event&) { return core::Ok(); }

// Separators go first, then "..": "../a" becomes ".._a" and then "__a". The result is never empty
// and holds no slash, backslash or "..", so it names one folder below its parent.
std::string SafePathPart(std::string_view value) {
  std::string part(core::TrimUnicodeSpace(value));
  part = ReplaceAll(std::move(part), "/", "_");
  part = ReplaceAll(std::move(part), "\\", "_");
  part = ReplaceAll(std::move(part), "..", "_");
  // "." would name the parent folder itself.
  if (part.empty() || part == ".") return "_";
  return part;
}

// The pointers are checked here because the constructor turns them into references without
// looking.
core::Result<std::unique_ptr<Orchestrator>> Orchestrator::New(OrchestratorConfig config, const core::Clock& now) {
  if (config.catalog == nullptr || config.store == nullptr || config.ports == nullptr || config.launcher == nullptr) {
    return core::Fail("Robot Runtime Orchestrator 缺少 Catalog、Store、PortLeaser 或 Launcher");
  }
  if (IsBlank(config.data_root)) return core::Fail("Robot Runtime data root 必填");
  return std::unique_ptr<Orchestrator>(new Orchestrator(std::move(config), now));
}

// first_ must stay declared before last_, which is worked out from it. A first port of 20000 with
// a last of 100 gives 20000 to 20099; -5 with 18150 gives 18100 to 18150.
Orchestrator::Orchestrator(OrchestratorConfig config, const core::Clock& now)
    : catalog_(*config.catalog),
      store_(*config.store),
      ports_(*config.ports),
      launcher_(*config.launcher),
      events_(config.events != nullptr ? *config.events : static_cast<EventSink&>(noop_events_)),
      data_root_(config.data_root),
      first_(config.port_first <= 0 ? kDefaultPortFirst : ClampPort(config.port_first)),
      last_(config.port_last < first_ ? first_ + kDefaultPortSpan - 1 : ClampPort(config.port_last)),
      now_(now),
      new_id_(config.new_id ? std::move(config.new_id) : [] { return core::NewID("runtime-"); }),
      robot_locks_(std::move(config.on_robot_wait)) {}

// Joining a path with an absolute right-hand part would drop data_root_, so both ids go through
// SafePathPart. Robot "../a" and instance "x/y" give robots/__a/x_y.
std::string Orchestrator::DataDirectory(const std::string& robot_id, const std::string& instance_id) const {
  return (std::filesystem::path(data_root_) / "robots" / SafePathPart(robot_id) / SafePathPart(instance_id)).string();
}

// Called after a change and before its save. An undisturbed life counts 1 starting, 2 port leased,
// 3 ready, 4 stopping, 5 stopped.
void Orchestrator::Bump(RuntimeInstance& instance) const {
  ++instance.revision;
  instance.updated_at = now_.Now();
}

core::Status Orchestrator::SaveAndPublish(const core::Context& ctx, const RuntimeInstance& instance,
                                          const std::string& type) {
  // Saved first, so that no event tells of a state the store does not have. If only the publishing
  // fails, the caller gets an error although the record has changed.
  if (auto saved = store_.SaveRuntimeInstance(ctx, instance); !saved) return saved;
  return events_.PublishRuntimeEvent(ctx, Event{type, instance.robot_id, instance.project_id, instance});
}

RuntimeResult Orchestrator::Start(const core::Context& ctx, const StartRequest& request) {
  const VirtualRobotDescriptor& descriptor = request.descriptor;
  if (IsBlank(request.pilot_instance_id) || IsBlank(descriptor.robot_id)) {
    return Failed({}, core::Error::New("启动 Runtime 需要 pilot_instance_id 和 robot_id"));
  }
  // Held until the start has ended, launcher included.
  const auto claim = robot_locks_.Acquire(descriptor.robot_id);

  // Only "not found" lets the start go on. Another store error leaves it unknown whether the robot
  // is free, so the start is refused.
  if (auto active = store_.GetActiveRuntimeByRobot(ctx, descriptor.robot_id); active) {
    // Built before the record is moved out on the next line, as it needs the instance id. Wrapping
    // keeps core::Is matching ErrRobotAlreadyInUse.
    auto err = core::Error::WrapText(ErrRobotAlreadyInUse.Message() + ": " + active->instance_id, ErrRobotAlreadyInUse);
    return Failed(std::move(*active), std::move(err));
  } else if (!core::Is(active.error(), ErrInstanceNotFound)) {
    return Failed({}, active.error());
  }

  RuntimeInstance instance;
  instance.instance_id = std::string(core::TrimUnicodeSpace(request.instance_id));
  if (instance.instance_id.empty()) instance.instance_id = new_id_();
  const core::Time now = now_.Now();
  instance.pilot_instance_id = request.pilot_instance_id;
  instance.project_id = request.project_id;
  instance.robot_id = descriptor.robot_id;
  instance.scene_instance_id = descriptor.scene_instance_id;
  instance.robot_model = descriptor.model;
  instance.backend = descriptor.backend;
  instance.kind = descriptor.kind;
  instance.backend_profile = descriptor.backend_profile;
  instance.revision = 1;
  instance.created_at = now;
  instance.updated_at = now;

  // Resolved before a folder or port exists. A model without a bundle still leaves a failed
  // record, with its bundle and folder fields empty.
  auto bundle = catalog_.ResolveDescriptor(descriptor);
  if (!bundle) {
    instance.status = kStateFailed;
    instance.failure_reason = bundle.error().Message();
    if (auto published = SaveAndPublish(ctx, instance, EventType(kStateFailed)); !published) {
      return Failed(std::move(instance), core::Error::Join({bundle.error(), published.error()}));
    }
    return Failed(std::move(instance), bundle.error());
  }

  const std::string data_directory = DataDirectory(instance.robot_id, instance.instance_id);
  // Nothing has been saved yet, so a failure here leaves no record and returns an empty instance.
  if (auto made = core::MkdirAll(data_directory, kDataDirectoryMode); !made) {
    return Failed({}, core::Error::Wrap("创建 Runtime 数据目录", made.error()));
  }

  instance.status = kStateStarting;
  instance.bundle_name = bundle->name;
  instance.bundle_version = bundle->version;
  instance.data_directory = data_directory;
  if (auto published = SaveAndPublish(ctx, instance, EventType(kStateStarting)); !published) {
    return Failed({}, published.error());
  }

  auto port = ports_.AcquireAbilityFrameworkPort(ctx, instance.instance_id, first_, last_);
  // The launcher has not been asked and the port field is still 0, so FailStart neither stops nor
  // releases anything.
  if (!port) return FailStart(ctx, std::move(instance), port.error(), false);
  instance.ability_framework_port = *port;
  Bump(instance);
  // The port is on record before a process can use it, without an event, as the state is still
  // starting. If this save fails, FailStart gives the port back.
  if (auto saved = store_.SaveRuntimeInstance(ctx, instance); !saved) {
    return FailStart(ctx, std::move(instance), saved.error(), false);
  }

  auto launched = launcher_.Start(ctx, LaunchRequest{instance, *bundle, descriptor});
  if (!launched) {
    // A launcher that reports an error may still have left processes behind; true makes FailStart
    // ask for stop evidence before it frees the port.
    return FailStart(ctx, std::move(instance), core::Error::Wrap("启动 Ability Runtime", launched.error()), true);
  }
  if (IsBlank(launched->ability_framework_endpoint)) {
    return FailStart(ctx, std::move(instance), core::Error::New("Ability Runtime 就绪但没有 endpoint"), true);
  }

  instance.ability_framework_endpoint = launched->ability_framework_endpoint;
  instance.status = kStateReady;
  instance.failure_reason.clear();
  Bump(instance);
  // The launch has succeeded by now, so the instance is not called failed: as interrupted it keeps
  // its port, and a later Stop can end it.
  if (auto published = SaveAndPublish(ctx, instance, EventType(kStateReady)); !published) {
    instance.status = kStateInterrupted;
    instance.failure_reason = published.error().Message();
    Bump(instance);
    // The first failure is what the caller hears of; the record may stay
    // behind if this save fails too.
    (void)store_.SaveRuntimeInstance(Detached(ctx), instance);
    return Failed(std::move(instance), published.error());
  }
  return {std::move(instance), std::nullopt};
}

// Ends the start as failed when the launcher left nothing running and the port is back, else as
// interrupted, which keeps the robot taken. A stop that returns an error counts the same as an
// unconfirmed one.
RuntimeResult Orchestrator::FailStart(const core::Context& ctx, RuntimeInstance instance, const core::Error& cause,
                                      bool launcher_may_have_started) {
  bool confirmed = true;
  if (launcher_may_have_started) {
    auto evidence = launcher_.Stop(ctx, instance, std::string(kStartupFailedReason));
    confirmed = evidence && evidence->confirmed;
  }
  // Freed only once the stop is confirmed, since a process still alive could be using the port.
  // The check for 0 skips starts that got no lease.
  if (confirmed && instance.ability_framework_port > 0) {
    confirmed = ports_.ReleaseAbilityFrameworkPort(Detached(ctx), instance.instance_id).has_value();
  }
  instance.status = confirmed ? kStateFailed : kStateInterrupted;
  instance.failure_reason = cause.Message();
  Bump(instance);
  // The start's own cause is what the caller hears of.
  (void)SaveAndPublish(Detached(ctx), instance, EventType(instance.status));
  return Failed(std::move(instance), cause);
}

// The robot id is known only from the record, so the first read runs without the lock and serves
// just to find the robot. Callers act on the second.
core::Result<Orchestrator::Claimed> Orchestrator::ReadAndClaim(const core::Context& ctx,
                                                               const std::string& instance_id) {
  auto first = store_.GetRuntimeInstance(ctx, instance_id);
  if (!first) return core::Fail(first.error());
  Claimed claimed;
  claimed.claim.emplace(robot_locks_.Acquire(first->robot_id));
  // What an operation that held the robot before left behind.
  auto again = store_.GetRuntimeInstance(ctx, instance_id);
  if (!again) return core::Fail(again.error());
  claimed.instance = std::move(*again);
  return claimed;
}

RuntimeResult Orchestrator::Stop(const core::Context& ctx, const std::string& instance_id, const std::string& reason) {
  auto claimed = ReadAndClaim(ctx, instance_id);
  if (!claimed) return Failed({}, claimed.error());
  // Only the record is moved out; the claim stays in claimed and keeps the robot locked until this
  // method returns.
  RuntimeInstance instance = std::move(claimed->instance);
  // These two states are final. An interrupted instance is not, so its stop can be tried again.
  if (instance.status == kStateStopped || instance.status == kStateFailed) return {std::move(instance), std::nullopt};

  instance.status = kStateStopping;
  instance.failure_reason.clear();
  Bump(instance);
  if (auto published = SaveAndPublish(ctx, instance, EventType(kStateStopping)); !published) {
    return Failed(std::move(instance), published.error());
  }
  auto evidence = launcher_.Stop(ctx, instance, reason);
  if (!evidence) return InterruptStop(ctx, std::move(instance), "robot_instance", {}, evidence.error());
  if (!evidence->confirmed) return InterruptStop(ctx, std::move(instance), "robot_instance", *evidence, std::nullopt);
  return FinishStop(ctx, std::move(instance));
}

// The port goes back before the record says stopped. If the release fails, the instance ends
// interrupted at step "port_release" instead.
RuntimeResult Orchestrator::FinishStop(const core::Context& ctx, RuntimeInstance instance) {
  if (auto released = ports_.ReleaseAbilityFrameworkPort(ctx, instance.instance_id); !released) {
    return InterruptStop(ctx, std::move(instance), "port_release", {}, released.error());
  }
  instance.status = kStateStopped;
  instance.failure_reason.clear();
  Bump(instance);
  // instance is copied, not moved: the order in which the arguments are evaluated is not fixed,
  // and a move could empty it before SaveAndPublish reads it.
  return Done(instance, SaveAndPublish(ctx, instance, EventType(kStateStopped)));
}

// With the cause "stop boom" at step "robot_instance" the stored reason is "robot_instance: stop
// boom", while the caller gets the bare error. Without a cause the error lists the evidence
// details.
RuntimeResult Orchestrator::InterruptStop(const core::Context& ctx, RuntimeInstance instance, const std::string& step,
                                          const StopEvidence& evidence, const std::optional<core::Error>& cause) {
  instance.status = kStateInterrupted;
  instance.failure_reason = cause ? step + ": " + cause->Message() : step + ": 未取得停止证据";
  Bump(instance);
  // The stop's own failure is what the caller hears of.
  (void)SaveAndPublish(Detached(ctx), instance, EventType(kStateInterrupted));
  if (cause) return Failed(std::move(instance), *cause);
  return Failed(std::move(instance), core::Error::New(step + " 未取得停止证据: " + DetailsText(evidence.details)));
}

RuntimeResult Orchestrator::MarkDegraded(const core::Context& ctx, const std::string& instance_id,
                                         const std::string& reason) {
  auto claimed = ReadAndClaim(ctx, instance_id);
  if (!claimed) return Failed({}, claimed.error());
  RuntimeInstance instance = std::move(claimed->instance);
  if (instance.status != kStateReady && instance.status != kStateDegraded) {
    auto err = core::Error::New("Runtime " + instance.instance_id + " 当前状态 " + instance.status.String() +
                                " 不能标记 degraded");
    return Failed(std::move(instance), std::move(err));
  }
  instance.status = kStateDegraded;
  instance.failure_reason = reason;
  Bump(instance);
  return Done(instance, SaveAndPublish(ctx, instance, EventType(kStateDegraded)));
}

RuntimeResult Orchestrator::MarkExited(const core::Context& ctx, const std::string& instance_id,
                                       const core::Error& cause) {
  auto claimed = ReadAndClaim(ctx, instance_id);
  if (!claimed) return Failed({}, claimed.error());
  RuntimeInstance instance = std::move(claimed->instance);
  // A report that comes late must not overwrite the state a stop or an earlier failure left, and
  // it is no error either.
  if (instance.status != kStateReady && instance.status != kStateDegraded) return {std::move(instance), std::nullopt};
  instance.status = kStateInterrupted;
  instance.failure_reason = "robot_instance: " + cause.Message();
  Bump(instance);
  return Done(instance, SaveAndPublish(ctx, instance, EventType(kStateInterrupted)));
}

// Claims the robot through MarkExited, so a report that comes during a start or stop waits for it
// and then judges the state it left.
void Orchestrator::InstanceExited(const std::string& instance_id, const core::Error& cause) {
  // Nobody waits for the answer: the record and its event are the report.
  (void)MarkExited(core::Context::Background(), instance_id, cause);
}

RuntimeResult Orchestrator::ReclaimInterruptedSimulation(const core::Context& ctx, const std::string& instance_id,
                                                         const std::string& next_scene_instance_id,
                                                         bool runtime_hold_confirmed, const std::string& reason) {
  auto claimed = ReadAndClaim(ctx, instance_id);
  if (!claimed) return Failed({}, claimed.error());
  RuntimeInstance instance = std::move(claimed->instance);
  // From scene s1, a move to s2 qualifies on its own, while staying on s1 needs the confirmed
  // hold. A blank next scene is refused even with the hold.
  const bool qualifies = instance.status == kStateInterrupted && instance.backend == "mujoco" &&
                         !IsBlank(next_scene_instance_id) &&
                         (next_scene_instance_id != instance.scene_instance_id || runtime_hold_confirmed);
  if (!qualifies) {
    auto err = core::Error::New(
        "Runtime " + instance.instance_id + " 不满足受管仿真回收条件: status=" + instance.status.String() +
        " backend=" + instance.backend + " old_scene=" + instance.scene_instance_id +
        " new_scene=" + next_scene_instance_id + " hold_confirmed=" + (runtime_hold_confirmed ? "true" : "false"));
    return Failed(std::move(instance), std::move(err));
  }
  // Asks the actual launcher object whether it also implements the cleaner interface; the cast
  // gives null when it does not.
  auto* cleaner = dynamic_cast<InterruptedSimulationCleaner*>(&launcher_);
  if (cleaner == nullptr) {
    return Failed(std::move(instance), core::Error::New("Robot Runtime launcher 不支持受管仿真恢复"));
  }
  auto evidence = cleaner->ReclaimInterruptedSimulation(ctx, instance, reason);
  if (!evidence) return InterruptStop(ctx, std::move(instance), "managed_simulation_reclaim", {}, evidence.error());
  if (!evidence->confirmed) {
    return InterruptStop(ctx, std::move(instance), "managed_simulation_reclaim", *evidence, std::nullopt);
  }
  // Goes from interrupted to stopped with no stopping state in between, so a single revision is
  // added.
  return FinishStop(ctx, std::move(instance));
}

}  // namespace talveron::robotruntime
