/*
 * Carries one robot instance from its loaded directory to a recorded final state. Run opens the
 * instance, refuses a state that still claims a supervisor, and hands the rest to a single
 * Supervision, which goes in a fixed order: a first "starting" write, BringUp, Watch, SafeStop,
 * final write. BringUp leaves behind the client, the activated ids, the pilot flag and the process
 * handles, and SafeStop reads those to know what there is to take down. After Watch the error
 * decides the outcome: one that wraps ErrStopUnconfirmed ends the run "interrupted", another one
 * "failed".
 */
#include "internal/robotlauncher/supervisor.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/command.h"
#include "internal/robotlauncher/files.h"
#include "internal/robotlauncher/managed_process.h"
#include "internal/robotlauncher/opened_instance.h"
#include "internal/robotlauncher/runtime_environment.h"
#include "pkg/robotinstance/pilot_stop_report.h"

namespace talveron::robotlauncher {

const core::Error ErrStopUnconfirmed = core::Error::New("Robot 安全停止证据未确认");

namespace {
namespace supervisor_detail {

// "Robot 安全停止证据未确认: <detail>", wrapping the safety error.
core::Error Unconfirmed(std::string_view detail) {
  return core::Error::WrapText(fmt::format("{}: {}", ErrStopUnconfirmed.Message(), detail), ErrStopUnconfirmed);
}

// One run of one instance: what it brought up, for its safe stop, and the
// state it writes. Lives on the run's thread only.
class Supervision {
 public:
  // readiness_ and shutdown_ read bundle_, not the moved-from parameter, and rely on bundle_ being
  // declared before them: members are initialised in declaration order.
  Supervision(std::string dir, robotinstance::Config config, robotinstance::Bundle bundle, robotinstance::State state,
              const core::Clock& clock)
      : dir_(std::move(dir)),
        config_(std::move(config)),
        bundle_(std::move(bundle)),
        state_(std::move(state)),
        clock_(clock),
        readiness_(robotinstance::ReadinessTimeout(bundle_.manifest)),
        shutdown_(robotinstance::ShutdownTimeout(bundle_.manifest)) {}

  // From the first "starting" write to the final state.
  core::Status Run(const core::Context& ctx, const abilityframework::ClientOptions& client_options,
                   const core::Clock& client_clock);

 private:
  // Brings the instance up to a running pilot; a failure is returned as
  // the final state's error, whether the safe stop already ran (*stopped).
  core::Status BringUp(const core::Context& ctx, const abilityframework::ClientOptions& client_options,
                       const core::Clock& client_clock, bool* stopped);
  // Waits for the first of: a child's exit, the end of ctx. The unexpected
  // exit, if any.
  std::optional<core::Error> Watch(const core::Context& ctx);
  // Goes pilot, abilities, framework, and returns at the first step that fails, leaving the later
  // ones untouched. BringUp also uses it for a start that failed half way, so it has to cope with
  // parts that never came up.
  core::Status SafeStop();
  // The pilot's part of the safe stop: its stop request and its report.
  core::Status StopPilot(robotinstance::StopEvidence& evidence);
  // A write whose failure changes nothing: the next write tries again.
  void WriteStateBestEffort() { (void)WriteState(dir_, state_, clock_); }
  core::Error Failed(const core::Error& failure) { return FinishFailed(dir_, failure, state_, clock_); }

  const std::string dir_;
  const robotinstance::Config config_;
  const robotinstance::Bundle bundle_;
  robotinstance::State state_;
  const core::Clock& clock_;
  const core::Duration readiness_;
  const core::Duration shutdown_;

  std::optional<abilityframework::Client> client_;
  std::vector<std::string> activated_;  // ability instance ids, in activation order
  // Stays true after Watch has dropped pilot_. That is how SafeStop tells a pilot that was never
  // started, which needs no proof, from one that exited by itself, which can no longer give any.
  bool pilot_started_ = false;
  // Absent when never started, or forgotten once their exit was taken.
  std::unique_ptr<ManagedProcess> framework_;
  std::unique_ptr<ManagedProcess> pilot_;
};

core::Status Supervision::Run(const core::Context& ctx, const abilityframework::ClientOptions& client_options,
                              const core::Clock& client_clock) {
  // Taken before the first write, so a failure here leaves the state file as it was. Pid and
  // identity together are what the stop command checks and signals.
  auto identity = ports::stop::Identity(::getpid());
  if (!identity) return core::Fail(identity.error());
  // The loaded state may come from an earlier run, so its error, child pids, ability ids and stop
  // evidence are wiped before "starting" is written; otherwise they would read as belonging to
  // this run.
  state_.status = std::string(robotinstance::kStatusStarting);
  state_.error.clear();
  state_.supervisor_pid = static_cast<int>(::getpid());
  state_.supervisor_identity = std::move(*identity);
  state_.ability_framework_pid = 0;
  state_.pilot_pid = 0;
  state_.started_at = clock_.Now();
  state_.stopped_at = core::Time();
  state_.ability_instance_ids.clear();
  state_.stop_evidence.reset();
  // Unlike the best-effort writes later, this one must succeed: no child has been started yet, so
  // returning here leaves nothing to take down.
  if (auto written = WriteState(dir_, state_, clock_); !written) return written;
  (void)WritePID(SupervisorPIDPath(dir_), state_.supervisor_pid);  // the state holds the pid too

  bool stopped = false;
  if (auto up = BringUp(ctx, client_options, client_clock, &stopped); !up) {
    // With stopped unset, BringUp failed before its fail helper came into play and has written no
    // final state, so "failed" is written here.
    if (!stopped) return core::Fail(Failed(up.error()));
    return up;  // the running state could not be written
  }

  std::optional<core::Error> unexpected = Watch(ctx);
  core::Status safe = SafeStop();
  std::optional<core::Error> failure = unexpected;
  if (!safe) {
    // Both texts are shown, but only the safe stop's error is wrapped, so the check below depends
    // on how the stop went and not on which child exited.
    failure = unexpected ? core::Error::WrapText(
                               fmt::format("{}; 安全关闭失败: {}", unexpected->Message(), safe.error().Message()),
                               safe.error())
                         : safe.error();
  }
  if (failure) {
    // A framework exit followed by a confirmed stop ends "failed". A pilot exit ends
    // "interrupted", because StopPilot then has no pilot left to ask.
    if (failure->Is(ErrStopUnconfirmed)) return core::Fail(FinishInterrupted(dir_, *failure, state_, clock_));
    return core::Fail(Failed(*failure));
  }
  state_.status = std::string(robotinstance::kStatusStopped);
  state_.supervisor_pid = 0;
  state_.ability_framework_pid = 0;
  state_.pilot_pid = 0;
  state_.stopped_at = clock_.Now();
  state_.error.clear();
  return WriteState(dir_, state_, clock_);
}

core::Status Supervision::BringUp(const core::Context& ctx, const abilityframework::ClientOptions& client_options,
                                  const core::Clock& client_clock, bool* stopped) {
  const auto& artifacts = bundle_.manifest.body.artifacts;
  const std::vector<std::string> runtime =
      RuntimeEnvironment(OwnEnvironment(), dir_, bundle_.Path(artifacts.python_executable), config_, bundle_.manifest);
  auto framework_env = AbilityFrameworkEnvironment(dir_, runtime);
  if (!framework_env) return core::Fail(core::Error::Wrap("创建 AbilityFramework 临时目录", framework_env.error()));
  auto client = abilityframework::NewClient(config_.body.ability_framework.endpoint, client_clock, client_options);
  if (!client) return core::Fail(client.error());
  client_.emplace(std::move(*client));

  // For an unmanaged framework framework_ stays null, so Watch has only the pilot to wait for and
  // SafeStop has no framework process to end.
  if (config_.body.ability_framework.managed) {
    const std::string work = dir_ + "/ability-framework";
    auto started = StartProcess(kAbilityFrameworkName, bundle_.Path(artifacts.ability_framework), {}, work,
                                work + "/log/process.log", *framework_env);
    if (!started) return core::Fail(started.error());
    framework_ = std::move(*started);
    state_.ability_framework_pid = framework_->pid();
    (void)WritePID(AbilityFrameworkPIDPath(dir_), state_.ability_framework_pid);  // the state holds it too
    WriteStateBestEffort();
  }

  // From here on what came up is taken down before the run ends.
  auto fail = [&](const core::Error& failure) -> core::Status {
    (void)SafeStop();  // the start-up failure is what the state records
    *stopped = true;
    // Must follow SafeStop: that writes "stopping" into the same file and would overwrite a
    // "failed" written earlier.
    return core::Fail(Failed(failure));
  };
  if (auto ready = client_->WaitReady(ctx, readiness_); !ready) return fail(ready.error());
  // All packages are prepared before the first ability is activated, so a package failure is met
  // while this run has no ability to stop.
  for (const auto& ability : artifacts.abilities) {
    if (auto s = client_->EnsurePackage(ctx, ability.template_name, bundle_.Path(ability.file), readiness_); !s) {
      return fail(core::Error::Wrap(fmt::format("准备 Ability {}", ability.role), s.error()));
    }
  }
  for (const auto& ability : artifacts.abilities) {
    auto instance = client_->Activate(ctx, ability.template_name, ability.ability_name, readiness_);
    if (!instance) return fail(core::Error::Wrap(fmt::format("启动 Ability {}", ability.role), instance.error()));
    // Listed before its heartbeat is confirmed, so that a failure stops it.
    activated_.push_back(instance->instance_id);
    if (auto beat = client_->WaitHeartbeat(ctx, instance->instance_id, ability.ability_name, readiness_); !beat) {
      return fail(core::Error::Wrap(fmt::format("确认 Ability {} heartbeat", ability.role), beat.error()));
    }
    // Published only after the heartbeat, so the state can lag activated_ by one: if the second of
    // two abilities never beats, the file lists one id while SafeStop is given both.
    state_.ability_instance_ids = activated_;
    WriteStateBestEffort();
  }

  // A report left by an earlier run must never pass for this pilot's.
  std::error_code ignored;
  std::filesystem::remove(robotinstance::PilotStopReportPath(dir_), ignored);
  auto pilot =
      StartProcess(kPilotName, bundle_.Path(artifacts.pilot), PilotArguments(dir_, config_, bundle_), dir_,
                   dir_ + "/pilot/logs/pilot.log",
                   SetEnvironment(runtime, kPilotAccessTokenVariable, config_.body.talveron_server.access_token));
  if (!pilot) return fail(pilot.error());
  pilot_ = std::move(*pilot);
  // Set only once the process exists: the failed start above takes SafeStop past the pilot step,
  // while a failure from here on has to go through it.
  pilot_started_ = true;
  state_.pilot_pid = pilot_->pid();
  state_.status = std::string(robotinstance::kStatusRunning);
  // This write is not best-effort: a pilot running under a state that still says "starting" is not
  // accepted, so the instance is taken down again.
  if (auto written = WriteState(dir_, state_, clock_); !written) {
    (void)SafeStop();  // the write failure is what the caller must see
    *stopped = true;
    return written;
  }
  (void)WritePID(PilotPIDPath(dir_), state_.pilot_pid);  // the state holds it too
  return core::Ok();
}

std::optional<core::Error> Supervision::Watch(const core::Context& ctx) {
  // The slots are fixed, framework 0 and pilot 1, even when framework_ is null, so the returned
  // index can be mapped back to its owner.
  ManagedProcess* const watched[] = {framework_.get(), pilot_.get()};
  auto first = WaitFirstExit(ctx, watched);
  if (!first) return std::nullopt;  // the stop request
  // Its exit is taken: the safe stop finds the child absent.
  std::unique_ptr<ManagedProcess>& exited = first->index == 0 ? framework_ : pilot_;
  core::Error unexpected = UnexpectedExit(exited->name(), first->exit);
  exited.reset();
  return unexpected;
}

core::Status Supervision::StopPilot(robotinstance::StopEvidence& evidence) {
  if (!pilot_) return core::Fail(std::string(kPilotExitedWithoutEvidence));
  if (auto stopped = RequestGracefulStop(*pilot_, shutdown_); !stopped) return stopped;
  // The order matters: the report is read only once the graceful stop has succeeded, and without a
  // readable report the stop counts as unproven even though the pilot did as asked.
  auto report = robotinstance::ReadPilotStopReport(robotinstance::PilotStopReportPath(dir_));
  if (!report) return core::Fail(report.error());
  evidence.execution_id = report->execution_id;
  evidence.safe = report->safe;
  evidence.hold_confirmed = report->hold_confirmed;
  evidence.active_invocations = report->active_invocations;
  evidence.reason = report->reason;
  evidence.finished_at = report->finished_at;
  evidence.pilot_exited_cleanly = true;
  return core::Ok();
}

core::Status Supervision::SafeStop() {
  // Written before anything is stopped, so the file shows the stop in progress while the waits
  // below run.
  state_.status = std::string(robotinstance::kStatusStopping);
  WriteStateBestEffort();
  robotinstance::StopEvidence evidence;
  evidence.ability_stop_requested = static_cast<int64_t>(activated_.size());
  evidence.recorded_at = clock_.Now();

  if (pilot_started_) {
    if (auto stopped = StopPilot(evidence); !stopped) {
      // Without the pilot's proof the abilities and the framework stay as
      // they are, for whoever settles the interrupted instance.
      evidence.reason = stopped.error().Message();
      state_.stop_evidence = evidence;
      WriteStateBestEffort();
      return core::Fail(Unconfirmed(stopped.error().Message()));
    }
  }

  if (client_) {
    // A fresh context, not the run's: on a stop request the run's has already ended and would
    // cancel these calls at once. shutdown_ bounds them instead.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), shutdown_);
    const abilityframework::StopAllResult result = abilityframework::StopAll(ctx, *client_, activated_, shutdown_);
    cancel();
    evidence.ability_stop_confirmed = result.confirmed;
    // The confirmed count is recorded even on failure, so the evidence shows how far the stop got,
    // say 2 of 3. Returning before Terminate leaves the framework up for the abilities that did
    // not confirm.
    if (!result.failures.empty()) {
      state_.stop_evidence = evidence;
      WriteStateBestEffort();
      return core::Fail(Unconfirmed(fmt::format("{}", fmt::join(result.failures, "; "))));
    }
  }

  core::Status ended = Terminate(framework_.get(), shutdown_);
  state_.stop_evidence = evidence;
  WriteStateBestEffort();
  // Only the text is passed on, without ErrStopUnconfirmed: the pilot and ability steps have
  // passed by now, so a framework that will not end makes the run "failed", not "interrupted".
  if (!ended) return core::Fail(ended.error().Message());
  return core::Ok();
}

}  // namespace supervisor_detail
}  // namespace

std::vector<std::string> PilotArguments(std::string_view instance_directory, const robotinstance::Config& config,
                                        const robotinstance::Bundle& bundle) {
  const std::string dir(instance_directory);
  const auto& server = config.body.talveron_server;
  const auto& artifacts = bundle.manifest.body.artifacts;
  return {"--profile",          dir + "/robot-deployment.yaml",
          "--server-ws",        server.websocket_url,
          "--server-http",      server.http_url,
          "--pilot-id",         config.body.pilot.id,
          "--data-dir",         dir + "/pilot",
          "--skill-storage",    dir + "/pilot/skills",
          "--skill-sdk-source", bundle.Path(artifacts.robot_skill_sdk),
          "--python",           bundle.Path(artifacts.python_executable),
          "--pilot-version",    bundle.manifest.metadata.version};
}

core::Error FinishFailed(std::string_view instance_directory, const core::Error& failure,
                         const robotinstance::State& state, const core::Clock& clock) {
  robotinstance::State final_state = state;
  final_state.status = std::string(robotinstance::kStatusFailed);
  final_state.supervisor_pid = 0;
  final_state.ability_framework_pid = 0;
  final_state.pilot_pid = 0;
  final_state.error = failure.Message();
  final_state.stopped_at = clock.Now();
  if (auto written = WriteState(instance_directory, final_state, clock); !written) {
    return core::Error::WrapText(fmt::format("{}; 写入失败状态: {}", failure.Message(), written.error().Message()),
                                 std::vector<core::Error>{failure, written.error()});
  }
  return failure;
}

core::Error FinishInterrupted(std::string_view instance_directory, const core::Error& failure,
                              const robotinstance::State& state, const core::Clock& clock) {
  // stopped_at is not set: Supervision cleared it at the start, so an interrupted instance shows
  // no stop time. The child pids are kept because those processes may still be running.
  robotinstance::State final_state = state;
  final_state.status = std::string(robotinstance::kStatusInterrupted);
  final_state.supervisor_pid = 0;
  final_state.error = failure.Message();
  if (auto written = WriteState(instance_directory, final_state, clock); !written) {
    return core::Error::WrapText(
        fmt::format("{}; 写入 interrupted 状态: {}", failure.Message(), written.error().Message()),
        std::vector<core::Error>{failure, written.error()});
  }
  return failure;
}

core::Status Run(const core::Context& ctx, std::string_view instance_directory, const RunOptions& options,
                 const core::Clock& clock, const core::Clock& client_clock) {
  auto opened = OpenInstance(instance_directory);
  if (!opened) return core::Fail(opened.error());
  auto state = robotinstance::ReadState(opened->dir);
  if (!state) return core::Fail(state.error());
  // There is no liveness check here: a supervisor that died leaves its status behind, and such a
  // leftover "running" is refused too, although the lock is free.
  if (robotinstance::IsSupervisedStatus(state->status)) {
    return core::Fail(fmt::format("实例当前状态为 {}，拒绝重复启动", state->status));
  }
  supervisor_detail::Supervision run(opened->dir, std::move(opened->config), std::move(opened->bundle),
                                     std::move(*state), clock);
  // The children's trees are closed (their processes go on) before the
  // lock is let go.
  return run.Run(ctx, options.client, client_clock);
}

core::Status RunCommand(std::span<char* const> args, std::ostream&, std::ostream& err, const core::Clock& clock) {
  auto instance = ParseRunFlags(args, err);
  if (!instance) return core::Fail(instance.error());
  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) return core::Fail(notify.error());
  core::Status result = Run(notify->ctx, *instance, RunOptions{}, clock, clock);
  // Kept until Run has returned, since a stop request reaches the run only through notify->ctx.
  notify->stop();
  return result;
}

}  // namespace talveron::robotlauncher
