/*
 * Renders, starts, watches, stops and reclaims robot runtime instances, each of them a folder on
 * disk and a supervisor process run by the bundle's launcher program. Start brings the folder up
 * to date, spawns the supervisor, hands it to a Watch task and waits until the pilot is ready.
 * Watch and that wait share one ManagedRobotProcess, through which an exit reaches the waiting
 * Start. Stop and the reclaim work from what the folder records and not from the process map, so
 * they also handle instances that this launcher object did not start.
 */
#include "internal/bootstrap/managed_instance_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/bootstrap/managed_process_checks.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/ports/platform/platform.h"
#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "internal/robot/enrollments.h"
#include "internal/robotruntime/orchestrator.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/unique_fd.h"
#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/state.h"

namespace talveron::bootstrap {

namespace fs = std::filesystem;
using robotruntime::LaunchRequest;
using robotruntime::LaunchResult;
using robotruntime::RuntimeInstance;
using robotruntime::StopEvidence;

namespace {

constexpr unsigned kTempDirMode = 0750;
// The mode of an instance folder, as the orchestrator makes it.
constexpr unsigned kDataDirectoryMode = 0750;
constexpr mode_t kSupervisorLogMode = 0640;
// Stands in as the cause when the supervisor ended without an error of its own, for example with
// exit status 0.
constexpr std::string_view kEarlyExit = "supervisor 在 Robot ready 前退出";

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The text goes into the instance document and is compared again by StaleReason, so a change to
// its form makes every instance rendered before count as stale.
std::string Endpoint(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// <data_root>/robots/<robot>/.instance-configs/<instance>.yaml, beside the
// instance's folder. The instance id becomes one file name.
std::string ConfigPath(const RuntimeInstance& instance) {
  // For the folder /d/robots/r1/i1 this gives /d/robots/r1/.instance-configs/i1.yaml. Being
  // outside the folder, the document stays where it is when the folder is moved aside.
  const fs::path data(instance.data_directory);
  return (data.parent_path() / ".instance-configs" / (robotruntime::SafePathPart(instance.instance_id) + ".yaml"))
      .string();
}

// The copy of the instance document a render leaves in the folder.
std::string InstanceDocumentPath(const std::string& data_directory) {
  return (fs::path(data_directory) / "instance.yaml").string();
}

// Whether path exists; a failure other than a missing file is returned.
core::Result<bool> Exists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a plain file, so the path cannot exist either.
  // Errors such as a denied permission are returned, because taking them for a missing file would
  // make Stop report a rendered instance as absent.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return core::Fail(ports::platform::SysError("stat " + path, errno));
}

// Decode failures name the file they came from.
core::Result<robotinstance::State> ReadInstanceState(const std::string& data_directory) {
  const std::string path = robotinstance::StatePath(data_directory);
  auto text = core::ReadFile(path);
  if (!text) return core::Fail(text.error());
  auto state = robotinstance::DecodeState(*text);
  if (!state) return core::Fail(core::Error::Wrap(path, state.error()));
  return state;
}

// <bundle_root>/bin/talveron-robot-instance, bundle_root read from
// run/bundle.json.
core::Result<std::string> InstanceLauncherFromData(const std::string& data_directory) {
  // Taking the bundle from the rendered folder means an instance is stopped with the program of
  // the bundle it was rendered from, whatever bundle a later request names.
  const std::string path = robotinstance::RenderedBundlePath(data_directory);
  auto text = core::ReadFile(path);
  if (!text) return core::Fail(text.error());
  auto parsed = core::Parse(*text);
  if (!parsed)
    return core::Fail(core::Error::Wrap(path, core::Error::Wrap("解析 run/bundle.json 失败", parsed.error())));
  robotinstance::RenderedBundle bundle;
  if (auto decoded = robotinstance::FromJson(*parsed, bundle); !decoded) {
    return core::Fail(core::Error::Wrap(path, core::Error::Wrap("解析 run/bundle.json 失败", decoded.error())));
  }
  // An empty root joined with the program would give a relative path, which would depend on the
  // server's working directory.
  if (core::TrimSpace(bundle.bundle_root).empty()) {
    return core::Fail("Robot instance bundle metadata 缺少 bundle_root");
  }
  return (fs::path(bundle.bundle_root) / kInstanceLauncherProgram).string();
}

// Reads as "<what>: <cause>: <output>". The program's own output is included because the cause may
// say little more than how the command ended.
core::Error CommandFailure(std::string_view what, const core::Error& cause, const std::string& output) {
  return core::Error::WrapText(fmt::format("{}: {}: {}", what, cause.Message(), core::TrimSpace(output)), cause);
}

// Where a stale instance folder waits while its replacement is rendered: a
// dot-named sibling.
std::string AsidePath(const RuntimeInstance& instance) {
  // For /d/robots/r1/i1 this gives /d/robots/r1/.i1.replaced. The shared parent lets a plain
  // rename do the move. The name is fixed, so a leftover of an earlier attempt has to be removed
  // first.
  const fs::path data(instance.data_directory);
  return (data.parent_path() / ("." + data.filename().string() + ".replaced")).string();
}

// A path that does not exist is no error, so callers need not check for it first.
core::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::Fail(ports::platform::SysError("remove " + path, ec.value()));
  return core::Ok();
}

core::Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return core::Fail(ports::platform::SysError("rename " + from + " " + to, ec.value()));
  return core::Ok();
}

}  // namespace

// Builds the document in memory and writes nothing. The robot id also serves as the display name,
// and the backend profile as the firmware profile. The result contains the pilot's credential. The
// only failure is a descriptor configuration that is not valid JSON.
core::Result<robotinstance::Config> ManagedInstanceConfig(const LaunchRequest& request, const std::string& credential,
                                                          const std::string& server_http,
                                                          const std::string& server_ws) {
  const auto& d = request.descriptor;
  robotinstance::Config doc;
  doc.api_version = std::string(robotinstance::kManifestAPIVersion);
  doc.kind = std::string(robotinstance::kConfigKind);
  doc.metadata.name = request.instance.instance_id;
  doc.body.bundle = request.bundle.path;
  auto& robot = doc.body.robot;
  robot.id = d.robot_id;
  robot.display_name = d.robot_id;
  robot.model = d.model;
  robot.backend = d.backend;
  robot.backend_profile = d.backend_profile;
  robot.sdk_endpoint = d.endpoint;
  robot.firmware_profile = d.backend_profile;
  robot.urdf_path = d.urdf_path;
  robot.package_directories = d.package_directories;
  // A blank configuration leaves the options at their default, as parsing an empty text would
  // fail.
  if (!core::TrimSpace(d.configuration).empty()) {
    auto options = core::Parse(d.configuration);
    if (!options) return core::Fail(options.error());
    robot.options = std::move(*options);
  }
  robot.scene_instance_id = d.scene_instance_id;
  for (const auto& tool : d.tools) {
    // The values are matched by position, so their order has to follow the fields of the
    // document's tool type, or values would land in the wrong fields.
    robot.tools.push_back({tool.tool_ref, tool.side, tool.kind, tool.frame, tool.joint, tool.travel_m,
                           tool.normal_force_n, tool.maximum_force_n});
  }
  doc.body.ability_framework.endpoint = Endpoint(request.instance.ability_framework_port);
  doc.body.ability_framework.managed = true;
  doc.body.ability_framework.listen_address = "127.0.0.1";
  doc.body.talveron_server.websocket_url = server_ws;
  doc.body.talveron_server.http_url = server_http;
  doc.body.talveron_server.access_token = credential;
  doc.body.pilot.id = request.instance.pilot_instance_id;
  return doc;
}

// Returns the server's whole environment with TMPDIR replaced. The temporary folder is a sibling:
// /d/i1 gets /d/i1.tmp, so the instance folder itself gains no entry. A blank path is refused
// because it would create ".tmp" in the working directory.
core::Result<std::vector<std::string>> WithInstanceTempDir(const std::string& data_directory) {
  if (core::TrimSpace(data_directory).empty()) return core::Fail("实例数据目录为空，无法设置同盘 TMPDIR");
  const std::string temp = data_directory + ".tmp";
  if (auto made = core::MkdirAll(temp, kTempDirMode); !made) {
    return core::Fail(core::Error::Wrap("创建实例临时目录失败", made.error()));
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : core::env::Snapshot()) {
    // The inherited value is dropped; with two TMPDIR entries it would be up to the child which
    // one counts.
    if (name == "TMPDIR") continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("TMPDIR=" + temp);
  return env;
}

// Deletes "tmp" only when it is the folder's sole entry. A folder with "tmp" and "run", an empty
// one and a missing one are all left as they are and count as success.
core::Status RemoveRenderBlockingTempDir(const std::string& data_directory) {
  std::error_code ec;
  fs::directory_iterator it(data_directory, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return core::Ok();
    return core::Fail(ports::platform::SysError("list " + data_directory, ec.value()));
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(ports::platform::SysError("list " + data_directory, ec.value()));
    entries.push_back(it->path());
    // A second entry already settles that nothing is to be deleted, so the rest of the folder is
    // not read.
    if (entries.size() > 1) return core::Ok();
  }
  // An iterator that fails to advance may compare equal to the end and leave the loop, so the
  // error is checked once more here. Without that, a partly read folder could pass for one holding
  // a single entry.
  if (ec) return core::Fail(ports::platform::SysError("list " + data_directory, ec.value()));
  if (entries.size() != 1 || entries.front().filename() != "tmp") return core::Ok();
  fs::remove_all(entries.front(), ec);
  if (ec) return core::Fail(ports::platform::SysError("remove " + entries.front().string(), ec.value()));
  return core::Ok();
}

core::Result<std::shared_ptr<ManagedRobotInstanceLauncher>> ManagedRobotInstanceLauncher::New(
    ManagedLauncherServices services, log::Logger logger, const config::RobotRuntimeConfig& cfg,
    ManagedLauncherOptions options) {
  // Has to come before the construction, because the constructor dereferences three of these
  // pointers for the readiness check.
  if (services.robots == nullptr || services.enrollments == nullptr || services.pilots == nullptr ||
      services.desired == nullptr) {
    return core::Fail("受管 Robot launcher 缺少 Robot 服务、Pilot enrollment 或存储");
  }
  return std::shared_ptr<ManagedRobotInstanceLauncher>(
      new ManagedRobotInstanceLauncher(services, std::move(logger), cfg, options));
}

ManagedRobotInstanceLauncher::ManagedRobotInstanceLauncher(ManagedLauncherServices services, log::Logger logger,
                                                           const config::RobotRuntimeConfig& cfg,
                                                           ManagedLauncherOptions options)
    : services_(services),
      logger_(std::move(logger)),
      server_http_(WithoutTrailingSlashes(cfg.ServerHTTP)),
      server_ws_(WithoutTrailingSlashes(cfg.ServerWS)),
      options_(options),
      ticks_(options.ticks),
      now_(options.now),
      readiness_(*services.robots, *services.pilots, *services.desired) {
  // The launcher's own lifetime is rooted in the background context, so the Watch tasks end with
  // the launcher and not with the request that started an instance.
  auto [life, end] = core::Context::WithCancel(core::Context::Background());
  life_ = life;
  end_life_ = end;
}

// The order matters: the Watch tasks block on life_, so waiting for them before cancelling it
// would last as long as a supervisor runs. They also use this object, so they have to be finished
// before its members go.
ManagedRobotInstanceLauncher::~ManagedRobotInstanceLauncher() {
  end_life_();
  waiters_.Wait();
}

// Drops the map entry only and does not touch the process; a running Watch keeps its own
// reference. An unknown id changes nothing.
void ManagedRobotInstanceLauncher::ForgetManagedProcess(const std::string& instance_id) {
  core::MutexLock lock(mu_);
  processes_.erase(instance_id);
}

bool ManagedRobotInstanceLauncher::ManagesProcess(const std::string& instance_id) const {
  core::MutexLock lock(mu_);
  return processes_.contains(instance_id);
}

// Returns only when no report is in progress, so the caller may destroy the previous observer
// afterwards. It must not be called from within InstanceExited: that report is counted in
// reporting_, and the wait would be for itself.
void ManagedRobotInstanceLauncher::SetExitObserver(robotruntime::InstanceExitObserver* observer) {
  core::MutexLock lock(observer_mu_);
  observer_ = observer;
  observer_idle_.Wait(lock, [this]() REQUIRES(observer_mu_) { return reporting_ == 0; });
}

void ManagedRobotInstanceLauncher::ReportExit(const std::string& instance_id, const core::Error& cause) {
  robotruntime::InstanceExitObserver* observer = nullptr;
  {
    core::MutexLock lock(observer_mu_);
    observer = observer_;
    // Without an observer the report is dropped, not kept for one that is set later.
    if (observer == nullptr) return;
    ++reporting_;
  }
  // Called without the lock, so a slow observer does not hold up other reports. The count raised
  // above is what makes SetExitObserver wait for this call.
  observer->InstanceExited(instance_id, cause);
  core::MutexLock lock(observer_mu_);
  --reporting_;
  observer_idle_.NotifyAll();
}

// Renders if needed, then starts the supervisor and waits for readiness. When that wait fails, the
// error is returned but the supervisor stays running and registered, so ending it takes a Stop.
core::Result<LaunchResult> ManagedRobotInstanceLauncher::Start(const core::Context& ctx, const LaunchRequest& request) {
  const RuntimeInstance& instance = request.instance;
  const std::string program = (fs::path(request.bundle.path) / kInstanceLauncherProgram).string();
  std::error_code ec;
  const fs::file_status info = fs::status(program, ec);
  if (ec || !fs::exists(info) || fs::is_directory(info)) {
    return core::Fail(fmt::format("Robot Runtime launcher 不可执行: {}", program));
  }
  if (auto rendered = EnsureRendered(ctx, request, program); !rendered) return core::Fail(rendered.error());

  const std::string log_path = (fs::path(instance.data_directory) / "run" / "supervisor.log").string();
  // O_CREAT makes the file but not the "run" folder, so this has to follow the render. O_APPEND
  // keeps the output of earlier runs, and O_CLOEXEC keeps this descriptor out of unrelated child
  // processes.
  core::UniqueFd log_file(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kSupervisorLogMode));
  if (!log_file.Valid()) return core::Fail(ports::platform::SysError("open " + log_path, errno));
  auto env = WithInstanceTempDir(instance.data_directory);
  if (!env) return core::Fail(env.error());

  // Not bound to ctx: the supervisor outlives this call.
  ports::process::Command run;
  run.path = program;
  run.args = {"run", "--instance", instance.data_directory};
  run.dir = instance.data_directory;
  run.env = std::move(*env);
  run.stdout_fd = log_file.Get();
  run.stderr_fd = log_file.Get();
  auto started = ports::process::Start(run);
  // The supervisor holds its own copy of the log from here on.
  log_file.Reset();
  if (!started) return core::Fail(core::Error::Wrap("启动 Robot instance supervisor", started.error()));

  auto process = std::make_shared<ManagedRobotProcess>(*started);
  {
    core::MutexLock lock(mu_);
    // Registered before the readiness wait, so that a Stop during start-up can find the process
    // and mark it. An older entry for the same id is replaced.
    processes_[instance.instance_id] = process;
  }
  // The id is copied and the process shared, because the task outlives the request they come from.
  waiters_.Spawn([this, id = instance.instance_id, process] { Watch(id, process); });

  // The limit is nested in the caller's context, so whichever ends first ends the wait.
  auto [ready_ctx, cancel] = core::Context::WithTimeout(ctx, options_.readiness);
  auto ready = WaitReady(ready_ctx, *process, instance);
  cancel();
  if (!ready) return core::Fail(ready.error());
  return LaunchResult{Endpoint(instance.ability_framework_port)};
}

// Runs for as long as the supervisor does. The exit is first handed to the process object, where a
// Start still waiting can see it. Only when SendExit returns true is it logged and reported to the
// observer.
void ManagedRobotInstanceLauncher::Watch(std::string instance_id, std::shared_ptr<ManagedRobotProcess> process) {
  const auto& tree = process->Command();
  auto exit = tree->Wait(life_);
  // Closing forgets the group; what is left of it keeps running.
  (void)tree->Close();
  // The launcher is going away: the supervisor runs on unwatched.
  if (!exit) return;
  if (!process->SendExit(exit->AsError())) return;
  const core::Error cause = core::Error::New("Robot instance supervisor 已退出: " + exit->String());
  logger_.Warn("受管 Robot instance supervisor 已退出", {{"instance_id", instance_id}, {"error", exit->String()}});
  ReportExit(instance_id, cause);
}

// Works in an order that protects an existing folder: judge it, obtain a credential, write the
// document, and only then move the folder aside and render. A failure before the move leaves the
// folder untouched; a later one goes through put_back or restores the folder directly.
core::Status ManagedRobotInstanceLauncher::EnsureRendered(const core::Context& ctx, const LaunchRequest& request,
                                                          const std::string& program) {
  const RuntimeInstance& instance = request.instance;
  // The state file is the mark of a finished render. A folder without it is treated as never
  // rendered, so it is not kept aside and nothing is restored if the render fails.
  auto rendered = Exists(robotinstance::StatePath(instance.data_directory));
  if (!rendered) return core::Fail(rendered.error());
  std::optional<std::string> stale;
  if (*rendered) {
    stale = StaleReason(instance);
    if (!stale) return core::Ok();
    logger_.Info("受管 Robot 实例需要重新渲染", {{"instance_id", instance.instance_id}, {"reason", *stale}});
  }

  // The server issues the enrollment and claims it at once in the pilot's name, which yields the
  // credential with no step by a user. It happens on every render, not on every start, since a
  // folder that is still current returns above.
  auto enrollment = services_.enrollments->Create("system:" + instance.instance_id);
  if (!enrollment) return core::Fail(core::Error::Wrap("签发受管 Pilot enrollment", enrollment.error()));
  auto claimed = services_.enrollments->Claim(enrollment->code, instance.pilot_instance_id);
  if (!claimed) return core::Fail(core::Error::Wrap("领取受管 Pilot credential", claimed.error()));

  const std::string config_path = ConfigPath(instance);
  auto doc = ManagedInstanceConfig(request, claimed->credential, server_http_, server_ws_);
  if (!doc) return core::Fail(doc.error());
  robotinstance::ConfigWriteOptions write;
  write.always_write_profile_keys = true;
  if (auto written = robotinstance::WriteConfig(config_path, *doc, write); !written) return written;

  // A stale folder is moved aside whole and comes back when the new one
  // cannot be rendered; it goes once the new one is there.
  const std::string aside = AsidePath(instance);
  if (stale) {
    // A leftover from an interrupted attempt has to go first, as a folder cannot be renamed onto
    // one that is not empty.
    if (auto removed = RemoveTree(aside); !removed) return removed;
    if (auto moved = Rename(instance.data_directory, aside); !moved) return moved;
    if (auto made = core::MkdirAll(instance.data_directory, kDataDirectoryMode); !made) {
      (void)RestoreAside(instance.data_directory, aside);  // the failure below is what the caller hears of
      return core::Fail(made.error());
    }
  }
  // Returns the render's own error in every case; a failed restore is only logged, so it does not
  // hide the cause. On a first render there is nothing to restore, and whatever the program wrote
  // stays.
  auto put_back = [&](core::Error err) {
    if (stale) {
      if (auto restored = RestoreAside(instance.data_directory, aside); !restored) {
        logger_.Warn("受管 Robot 旧实例目录未能恢复",
                     {{"instance_id", instance.instance_id}, {"error", restored.error()}});
      }
    }
    return core::Fail(std::move(err));
  };

  // Matters for a first render only: a stale folder has just been replaced by an empty one.
  if (auto cleared = RemoveRenderBlockingTempDir(instance.data_directory); !cleared) return put_back(cleared.error());
  auto env = WithInstanceTempDir(instance.data_directory);
  if (!env) return put_back(env.error());
  ports::process::Command render;
  render.path = program;
  render.args = {"render", "--config", config_path, "--output", instance.data_directory};
  render.env = std::move(*env);
  std::string output;
  // The render is bound to ctx and ends with the caller, unlike the supervisor that Start
  // launches.
  if (auto ran = ports::process::RunCombinedOutput(ctx, render, &output); !ran) {
    return put_back(CommandFailure("render Robot Runtime instance", ran.error(), output));
  }
  if (stale) {
    // The new instance is already in place, so a failed delete is only a warning. The next
    // replacement clears the same path before using it.
    if (auto removed = RemoveTree(aside); !removed) {
      logger_.Warn("受管 Robot 旧实例目录未能删除",
                   {{"instance_id", instance.instance_id}, {"error", removed.error()}});
    }
  }
  return core::Ok();
}

// The half-rendered folder is removed first, because the rename needs its target absent or empty.
// If that fails, the old folder is still there under its aside name.
core::Status ManagedRobotInstanceLauncher::RestoreAside(const std::string& data_directory, const std::string& aside) {
  if (auto removed = RemoveTree(data_directory); !removed) return removed;
  return Rename(aside, data_directory);
}

// Returns the first reason found, or nothing when the folder can be used as it is. A document that
// cannot be read is a reason too and not an error, so it leads to a new render instead of a failed
// start.
std::optional<std::string> ManagedRobotInstanceLauncher::StaleReason(const RuntimeInstance& instance) {
  // The server's own document and the copy the render made: whichever the
  // launcher program runs from must hold a working credential and the
  // leased port.
  std::vector<std::string> documents;
  for (const std::string& path : {ConfigPath(instance), InstanceDocumentPath(instance.data_directory)}) {
    auto exists = Exists(path);
    if (!exists) return "读取实例文档失败: " + exists.error().Message();
    // One document of the two is enough to go on; a missing one is simply not checked.
    if (*exists) documents.push_back(path);
  }
  if (documents.empty()) return std::string("实例文档缺失");
  const std::string endpoint = Endpoint(instance.ability_framework_port);
  for (const std::string& path : documents) {
    auto doc = robotinstance::LoadConfig(path);
    if (!doc) return "读取实例文档失败: " + doc.error().Message();
    if (doc->body.pilot.id != instance.pilot_instance_id) return std::string("Pilot ID 已变更");
    if (doc->body.ability_framework.endpoint != endpoint) return std::string("AbilityFramework 端口已变更");
    auto pilot = services_.enrollments->ValidateCredential(doc->body.talveron_server.access_token);
    // The credential has to be accepted and also belong to this pilot. Every kind of validation
    // failure counts as a lost credential.
    if (!pilot || *pilot != instance.pilot_instance_id) return std::string("Pilot credential 已失效");
  }
  return std::nullopt;
}

// Checks readiness once per tick until the pilot is ready, the supervisor exits or ctx ends. It
// returns success only if MarkReady accepts the process as still running.
core::Status ManagedRobotInstanceLauncher::WaitReady(const core::Context& ctx, ManagedRobotProcess& process,
                                                     const RuntimeInstance& instance) {
  auto [wake, stop_waiting] = core::Context::WithCancel(ctx);
  // An exit cancels wake and cuts the current tick short. An exit that came before this line is
  // caught by the Done check at the top of the loop.
  process.OnExit(stop_waiting);
  pilot::ticker::Ticker ticker(ticks_, options_.readiness_tick);
  std::optional<std::string> last;
  // Done holds two layers: whether the process has exited, and then its error, which is empty
  // after a clean exit. Before readiness a clean exit is a failure as well.
  auto early_exit = [](const std::optional<core::Error>& result) {
    const core::Error cause = result ? *result : core::Error::New(std::string(kEarlyExit));
    return core::Fail(core::Error::Wrap("Robot instance supervisor 提前退出", cause));
  };
  while (true) {
    if (auto done = process.Done()) return early_exit(*done);
    auto reason = readiness_.Check(instance.pilot_instance_id, instance.robot_id);
    // A supervisor gone between the check and here is no ready instance.
    if (!reason && process.MarkReady()) {
      stop_waiting();
      logger_.Info("受管 Robot 已就绪",
                   {{"instance_id", instance.instance_id}, {"pilot_id", instance.pilot_instance_id}});
      return core::Ok();
    }
    // A reason is logged when it changes and not on every tick: A, A, B gives two lines.
    if (reason && reason != last) {
      logger_.Info(
          "等待受管 Robot 就绪",
          {{"instance_id", instance.instance_id}, {"pilot_id", instance.pilot_instance_id}, {"reason", *reason}});
      last = reason;
    }
    if (!reason) continue;  // exited: reported at the top
    if (!ticker.Wait(wake)) {
      // A cancelled wait can mean an exit or the end of ctx. The exit is looked for first, so that
      // a crashed supervisor is not reported as a timeout.
      if (auto done = process.Done()) return early_exit(*done);
      stop_waiting();
      // The last reason says what was still missing, which tells more than the context's own
      // error; that one is used only if no reason was recorded.
      const std::string why = last ? *last : (ctx.Err() ? ctx.Err()->Message() : std::string("context canceled"));
      return core::Fail(fmt::format("等待受管 Robot 就绪超时: {}", why));
    }
  }
}

// The evidence counts as confirmed because no state file exists, so there is no rendered instance
// to stop. The two extra flags match those of a completed reclaim.
StopEvidence ManagedRobotInstanceLauncher::Absent(const std::string& instance_id, const std::string& reason,
                                                  bool reclaim) {
  ForgetManagedProcess(instance_id);
  core::Json details = core::Json::object();
  details["managed_instance_absent"] = true;
  details["reason"] = reason;
  if (reclaim) {
    details["managed_simulation"] = true;
    details["managed_reclaim"] = true;
  }
  return StopEvidence{true, std::move(details)};
}

core::Result<StopEvidence> ManagedRobotInstanceLauncher::Stop(const core::Context& ctx, const RuntimeInstance& instance,
                                                              const std::string& reason) {
  // Stopping an instance that was never rendered succeeds, with evidence that says it is absent.
  auto rendered = Exists(robotinstance::StatePath(instance.data_directory));
  if (!rendered) return core::Fail(rendered.error());
  if (!*rendered) return Absent(instance.instance_id, reason, false);
  auto program = InstanceLauncherFromData(instance.data_directory);
  if (!program) return core::Fail(program.error());

  core::Duration limit = options_.shutdown;
  if (auto deadline = ctx.Deadline()) {
    const core::Duration left = deadline->Sub(now_.Now());
    // Takes the shorter of the two limits: with 30 s allowed and 12 s left, the program gets 12 s.
    // A deadline already passed gives no usable limit, so the configured one stays and ctx itself
    // ends the command.
    if (left > core::Duration::zero() && left < limit) limit = left;
  }
  {
    core::MutexLock lock(mu_);
    // Marked before the command runs, because the exit it causes can reach Watch before the
    // command returns. An instance without an entry, such as one started by an earlier server
    // process, is stopped all the same.
    if (auto found = processes_.find(instance.instance_id); found != processes_.end()) found->second->MarkStopping();
  }
  ports::process::Command stop;
  stop.path = *program;
  stop.args = {"stop", "--instance", instance.data_directory, "--timeout", core::FormatDuration(limit)};
  std::string output;
  if (auto ran = ports::process::RunCombinedOutput(ctx, stop, &output); !ran) {
    return core::Fail(CommandFailure("停止受管 Robot instance", ran.error(), output));
  }

  // Read after the command, as the evidence is a product of the stop. The program's success alone
  // confirms nothing.
  auto state = ReadInstanceState(instance.data_directory);
  if (!state) return core::Fail(state.error());
  // Without evidence the call succeeds but the stop stays unconfirmed, and the process remains
  // registered.
  if (!state->stop_evidence) return StopEvidence{false, core::Json::object()};
  const auto& proof = *state->stop_evidence;
  StopEvidence evidence;
  // All four conditions have to hold. The last one compares what was confirmed with what was
  // requested, so it also holds when no ability stop was requested and none confirmed.
  evidence.confirmed = proof.safe && proof.hold_confirmed && proof.pilot_exited_cleanly &&
                       proof.ability_stop_confirmed == proof.ability_stop_requested;
  evidence.details = core::Json::object();
  // The single values are kept, so that an unconfirmed stop shows which condition failed.
  evidence.details["safe"] = proof.safe;
  evidence.details["hold_confirmed"] = proof.hold_confirmed;
  evidence.details["pilot_exited_cleanly"] = proof.pilot_exited_cleanly;
  evidence.details["ability_stop_requested"] = proof.ability_stop_requested;
  evidence.details["ability_stop_confirmed"] = proof.ability_stop_confirmed;
  evidence.details["reason"] = reason;
  ForgetManagedProcess(instance.instance_id);
  return evidence;
}

// Cleans up after a supervisor that is gone, by ending the processes it left behind. The evidence
// it returns says nothing of a confirmed hold or a clean pilot exit, and the check below admits
// only interrupted simulations.
core::Result<StopEvidence> ManagedRobotInstanceLauncher::ReclaimInterruptedSimulation(const core::Context& ctx,
                                                                                      const RuntimeInstance& instance,
                                                                                      const std::string& reason) {
  if (instance.status != robotruntime::kStateInterrupted || instance.backend != "mujoco") {
    return core::Fail("仅允许回收 interrupted 的本机 MuJoCo 实例");
  }
  auto rendered = Exists(robotinstance::StatePath(instance.data_directory));
  if (!rendered) return core::Fail(rendered.error());
  if (!*rendered) return Absent(instance.instance_id, reason, true);
  auto state = ReadInstanceState(instance.data_directory);
  if (!state) return core::Fail(state.error());
  auto program = InstanceLauncherFromData(instance.data_directory);
  if (!program) return core::Fail(program.error());
  // Goes up two levels, from <bundle_root>/bin/talveron-robot-instance to <bundle_root>, where the
  // other two programs are looked up.
  const fs::path bundle_root = fs::path(*program).parent_path().parent_path();

  // The pid is checked together with the program's path, because a pid from an old state file may
  // belong to another process by now.
  auto supervisor = ManagedExecutableRunning(state->supervisor_pid, *program);
  if (!supervisor) return core::Fail(supervisor.error());
  // A supervisor that is still alive is left to Stop, which has it end its own processes and
  // collects the stop evidence.
  if (*supervisor) return core::Fail("instance supervisor 仍在线，应使用正常安全停止");
  // The pilot goes first, then the AbilityFramework. If either cannot be ended, the reclaim fails
  // before the instance is forgotten, and the state file still holds the pids for another attempt.
  if (auto retired = TerminateManagedProcessGroup(ctx, state->pilot_pid, (bundle_root / kPilotProgram).string());
      !retired) {
    return core::Fail(core::Error::Wrap("停止遗留 Pilot", retired.error()));
  }
  if (auto retired = TerminateManagedProcessGroup(ctx, state->ability_framework_pid,
                                                  (bundle_root / kAbilityFrameworkProgram).string());
      !retired) {
    return core::Fail(core::Error::Wrap("停止遗留 AbilityFramework", retired.error()));
  }
  ForgetManagedProcess(instance.instance_id);
  core::Json details = core::Json::object();
  details["managed_simulation"] = true;
  details["managed_reclaim"] = true;
  // Both flags can be constants, because every other outcome has already returned above.
  details["supervisor_offline"] = true;
  details["orphan_processes_stopped"] = true;
  details["reason"] = reason;
  return StopEvidence{true, std::move(details)};
}

}  // namespace talveron::bootstrap
