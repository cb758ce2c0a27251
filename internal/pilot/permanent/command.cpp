/*
 * Runs the pilot as a long-lived process: flags become options, options and the deployment
 * document become a set of connected services, and the server link then holds the process until
 * the stop context ends. The services are local variables of one function that refer to each
 * other, so the order of declaration is also the order of lifetime, and it must be kept when
 * something is added. Skills and debug runs left by the last run are recovered before the link
 * starts. When the link returns, active work is stopped under a separate time budget and the
 * verdict is written as a report, whose failure also fails the run.
 */
#include "internal/pilot/permanent/command.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "internal/pilot/ability/framework_client.h"
#include "internal/pilot/abilitydebug/debug_service.h"
#include "internal/pilot/actions/runner.h"
#include "internal/pilot/artifacts/store.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/discovery/discovery.h"
#include "internal/pilot/link/remote_client.h"
#include "internal/pilot/permanent/shutdown.h"
#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/runtime/agent_gateway.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/skills/installed.h"
#include "internal/pilot/skills/venv_installer.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/sqlite_store.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/pilot/worker/supervisor.h"
#include "internal/ports/stop/stop.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"
#include "pkg/log/log.h"
#include "pkg/pilotproto/records.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotdeploy/pilot_view.h"
#include "pkg/robotinstance/pilot_stop_report.h"

namespace talveron::pilot::permanent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Put before the message of each error that ends the command with code 1, whether it arose at
// start-up, in the run or in the shutdown.
constexpr std::string_view kFailure = "talveron-pilot 启动失败: ";
// Octal: full access for the owner, read and enter for the group, nothing for others.
constexpr mode_t kFolderMode = 0750;
// Used both to read the token flag and to remove the variable afterwards; sharing one constant
// keeps the two from drifting apart.
constexpr std::string_view kAccessTokenVariable = "TALVERON_PILOT_ACCESS_TOKEN";

// The local store as the shutdown lists it.
class StoreWork final : public ActivePilotWorkStore {
 public:
  // Keeps a reference only, so the store must outlive this object.
  explicit StoreWork(store::SQLiteStore& store) : store_(store) {}
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override {
    return store_.ListActiveActions();
  }
  core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() override {
    return store_.ListRecoverableSkillExecutions();
  }
  core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() override {
    return store_.ListActiveAbilityDebug();
  }

 private:
  store::SQLiteStore& store_;
};

// Lets the shutdown stop skills through its own narrow interface, which a test can replace, while
// the real work stays in the runtime. It borrows the runtime and adds no logic.
class RuntimeStopper final : public SkillWorkStopper {
 public:
  explicit RuntimeStopper(runtime::SkillRuntime& runtime) : runtime_(runtime) {}
  core::Result<records::SkillExecution> Stop(const core::Context& ctx, std::string_view id, std::string_view source,
                                             std::string_view reason, std::string_view mode) override {
    return runtime_.Stop(ctx, id, source, reason, mode);
  }

 private:
  runtime::SkillRuntime& runtime_;
};

class DebugStopper final : public DebugWorkStopper {
 public:
  explicit DebugStopper(abilitydebug::AbilityDebugService& service) : service_(service) {}
  // Repacks the service's answer into the interface's own type. Run and error are both carried
  // over, since a stop can give either or both.
  Outcome Stop(const core::Context& ctx, std::string_view id, std::string_view reason) override {
    auto outcome = service_.Stop(ctx, id, reason);
    return Outcome{std::move(outcome.run), std::move(outcome.error)};
  }

 private:
  abilitydebug::AbilityDebugService& service_;
};

std::string Env(std::string_view name) { return core::env::Get(name); }

// Compares the last four characters without regard to case, so "sdk.WHL" matches.
bool EndsWithWheel(std::string_view path) {
  // Without this check, size() - 4 would wrap around for a shorter path and substr would throw.
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII paths can be where char is signed.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".whl";
}

// The RobotPilot record's fixed part.
core::Json PilotRecord(const robotdeploy::RobotDeployment& deployment, const std::string& pilot_id,
                       const std::string& pilot_version) {
  core::Json pilot = core::Json::object();
  pilot["pilot_instance_id"] = pilot_id;
  pilot["robot_id"] = deployment.robot.id;
  pilot["display_name"] = deployment.robot.display_name;
  pilot["robot_model"] = deployment.robot.model;
  pilot["backend"] = deployment.robot.backend;
  pilot["pilot_version"] = pilot_version;
  pilot["configuration"] = pilotproto::ToJson(robotdeploy::DeviceConfiguration(deployment));
  // Starts as an array so that a deployment without desired skills gives an empty list and not
  // null.
  core::Json desired = core::Json::array();
  for (const auto& skill : robotdeploy::DesiredSkills(deployment)) desired.push_back(pilotproto::ToJson(skill));
  pilot["desired_skills"] = std::move(desired);
  return pilot;
}

}  // namespace

// An early return at any step destroys what was built so far in reverse order. A new service must
// therefore be declared after those it refers to, and before those that refer to it.
core::Status RunPermanentContext(const core::Context& stop, const PermanentOptions& options, const core::Clock& clock,
                                 ticker::WaitClock& wait_clock) {
  // 1-4: the deployment and the required values.
  if (core::TrimSpace(options.profile).empty()) return core::Fail("--profile 必填");
  auto deployment = robotdeploy::LoadRobotDeploymentLeniently(options.profile);
  if (!deployment) return core::Fail(deployment.error());
  // The option wins over the document. An option of only spaces counts as absent, and the fallback
  // is trimmed, whereas an option that is present is used exactly as given.
  const std::string pilot_id =
      core::TrimSpace(options.pilot_id).empty() ? core::Trimmed(deployment->pilot.id) : options.pilot_id;
  // Checked in this order, and only the first missing value is reported. The names are what the
  // user has to fill in: flags, except for pilot.id, which can also come from the deployment
  // document.
  const std::pair<const char*, const std::string*> required[] = {
      {"--server-ws", &options.server_ws},
      {"--server-http", &options.server_http},
      {"--access-token", &options.access_token},
      {"pilot.id", &pilot_id},
      {"--skill-sdk-source", &options.skill_sdk_source},
  };
  for (const auto& [name, value] : required) {
    if (core::TrimSpace(*value).empty()) return core::Fail(fmt::format("{} 必填", name));
  }

  // 5: the folders.
  const fs::path data_dir = options.data_dir;
  // Skill storage is chosen in three steps: the option, then the directory named by the
  // deployment, then "skills" under the data directory. With a data directory of "d" and nothing
  // else set, active skills live in "d/skills/active".
  fs::path storage = data_dir / "skills";
  if (!options.skill_storage.empty()) {
    storage = options.skill_storage;
  } else if (!deployment->pilot.robot_skill_directory.empty()) {
    storage = deployment->pilot.robot_skill_directory;
  }
  // Must come before the next steps: the database file is opened inside the data directory, and
  // the catalog scan reads the "active" folder. Existing parents of the storage path are not
  // assumed, since it may lie outside the data directory.
  for (const fs::path& folder :
       {data_dir, storage / "active", storage / "packages", storage / "environments", storage / "staging"}) {
    if (auto made = core::MkdirAll(folder, kFolderMode); !made) return made;
  }

  // 6-7: the logger and the local store.
  const log::Logger logger = log::Logger::New(log::Level::kInfo);
  auto db = store::Database::Open(data_dir / "pilot.db");
  if (!db) return core::Fail(db.error());
  auto local = store::SQLiteStore::New(**db);
  if (!local) return core::Fail(local.error());
  store::SQLiteStore& local_store = **local;

  // 8-10: skills, bindings, the ability framework and its discovery.
  auto catalog = skills::ScanSkillCatalog((storage / "active").string());
  if (!catalog) return core::Fail(catalog.error());
  bindings::Catalog bindings;
  ability::AbilityFrameworkClient ability_client(deployment->ability_framework.endpoint);
  discovery::AbilityFrameworkDiscovery discovery(ability_client, bindings, logger, *deployment);
  // A failed first pass doesn't end the start-up. The failure is logged and recorded, and the
  // discovery thread started below keeps polling, so the pilot can come up before the ability
  // framework does.
  if (auto pass = discovery.Refresh(stop); !pass) {
    logger.Warn("AbilityFramework 尚未就绪，Pilot 将以 offline 状态注册并继续轮询", {{"error", pass.error()}});
    discovery.RecordFailure(pass.error());
  }

  // 11-16: the runner, the skill environments, the workers and the runtime.
  robotslots::RobotSlots slots;
  // The slots and the ability client are shared with the debug service built below, so skill
  // actions and debug runs work against the same slot state.
  actions::Runner runner(bindings, ability_client, slots, &local_store, clock);
  std::string wheelhouse = core::Trimmed(options.skill_wheelhouse);
  // Without an explicit wheelhouse, a wheel file's own folder is used: "libs/sdk.whl" gives
  // "libs". A source directory gives no such hint, and the value stays empty.
  if (wheelhouse.empty() && EndsWithWheel(options.skill_sdk_source)) {
    wheelhouse = fs::path(options.skill_sdk_source).parent_path().string();
  }
  // Shared ownership, because the worker supervisor and the installed skill manager both keep this
  // installer.
  auto installer = std::make_shared<skills::VenvSkillInstaller>();
  installer->base_directory = (storage / "environments").string();
  installer->python_executable = options.python;
  installer->sdk_source = options.skill_sdk_source;
  installer->wheelhouse = wheelhouse;
  installer->uv_executable = Env("TALVERON_SKILL_UV");
  installer->environment_root = Env("TALVERON_SKILL_ENV_ROOT");

  worker::WorkerSupervisor supervisor(wait_clock);
  supervisor.installer = installer;
  supervisor.python_executable = options.python;
  // Captures the logger by value, so the callback doesn't depend on the lifetime of a local
  // variable.
  supervisor.on_stderr_line = [logger](const std::string& line) {
    logger.Warn("Robot Skill Worker stderr", {{"line", line}});
  };
  // One gateway serves both sides: the runtime gets it as its agent, and the remote client gets
  // the same object further down.
  runtime::RemoteAgentGateway gateway;
  // The local store fills two roles here, journal and store. The stop timeout comes from the same
  // worker timeout that sets the budget of the final shutdown.
  runtime::SkillRuntime skill_runtime(runtime::SkillRuntimeDeps{
      .skills = **catalog,
      .abilities = bindings,
      .runner = runner,
      .journal = local_store,
      .store = local_store,
      .supervisor = supervisor,
      .agent = &gateway,
      .observations = nullptr,
      .clock = clock,
      .wait_clock = wait_clock,
      .stop_timeout = runtime::StopBudget(deployment->pilot.worker_timeout_seconds),
  });

  // 17-21: installed skills, artifacts, the link and ability debugging.
  skills::InstalledSkillManager manager;
  // Gets the storage root, not "active", since the folders made above for packages, environments
  // and staging sit beside it. The catalog is the same object the runtime was built with.
  manager.base_directory = storage.string();
  manager.catalog = *catalog;
  manager.installer = installer;
  // Lets the manager ask the runtime whether a given name and version is in use.
  manager.in_use = [&skill_runtime](const std::string& name, const std::string& version) {
    return skill_runtime.SkillInUse(name, version);
  };
  // The loop below removes every trailing slash, so a base ending in "//" loses both and a path
  // can be appended with a single one.
  std::string server_http = options.server_http;
  while (!server_http.empty() && server_http.back() == '/') server_http.pop_back();
  artifacts::ArtifactStore artifact_store((data_dir / "artifacts").string(),
                                          Env(artifacts::kAbilityArtifactRootVariable));

  link::RemoteClientConfig config;
  config.server_websocket_url = options.server_ws;
  config.server_http_base_url = server_http;
  config.access_token = options.access_token;
  config.pilot = PilotRecord(*deployment, pilot_id, options.pilot_version);
  // A negative interval from the document is raised to zero before it becomes a duration.
  config.heartbeat_interval = std::chrono::seconds(std::max<int64_t>(deployment->pilot.heartbeat_interval_seconds, 0));
  // Takes a fresh snapshot at each call, so the link sees the latest discovery result. The
  // captured discovery object is declared before the client and so outlives it.
  config.ability_status = [&discovery] {
    auto snapshot = discovery.Snapshot();
    return link::AbilityStatusSnapshot{snapshot.status, snapshot.revision,
                                       pilotproto::AbilityViewsJson(snapshot.abilities)};
  };
  link::SkillRuntimeAdapter runtime_port(skill_runtime);
  link::RemoteClient client(link::RemoteClientDeps{.runtime = runtime_port,
                                                   .executions = local_store,
                                                   .skills = &manager,
                                                   .artifacts = &artifact_store,
                                                   .agent = &gateway,
                                                   .logger = logger,
                                                   .clock = clock},
                            std::move(config));
  // The runtime and the link need each other: the client is built on the runtime, and the runtime
  // reports through the client. The loop is closed by setting the sink afterwards, but before
  // Recover, so that resumed work already has somewhere to report.
  link::RemoteRuntimeEventSink sink(client, clock);
  skill_runtime.SetEventSink(&sink);

  // The busy check asks the skill runtime whether it is using the robot. The service is handed to
  // the client after construction, and before the link starts to run.
  abilitydebug::AbilityDebugService debug(
      abilitydebug::AbilityDebugOptions{
          .robot_id = deployment->robot.id,
          .allowed = deployment->pilot.allow_ability_debug,
          .interval = 200ms,
          .robot_busy = [&skill_runtime](std::string_view robot) { return skill_runtime.RobotInUse(robot); }},
      ability_client, local_store, slots, clock, wait_clock);
  client.SetAbilityDebugService(&debug);
  // A worker task that outlives the shutdown (its stop was not confirmed)
  // reports through the link, its event sink, the agent gateway's sender and
  // the artifact store as it ends: it is ended before they go.
  struct CloseRuntime {
    runtime::SkillRuntime& runtime;
    ~CloseRuntime() { runtime.Close(); }
  } close_runtime{skill_runtime};

  // 22-23: resume what the last run left.
  if (auto recovered = skill_runtime.Recover(stop); !recovered) {
    return core::Fail(core::Error::Wrap("恢复 Robot Skill", recovered.error()));
  }
  if (auto recovered = debug.Recover(); !recovered) {
    return core::Fail(core::Error::Wrap("恢复 Ability debug", recovered.error()));
  }

  // 24-26: discovery, then the link until the stop.
  std::thread discovery_loop([&discovery, &stop, &wait_clock] { discovery.Run(stop, wait_clock); });
  struct JoinLoop {
    std::thread& thread;
    // Destroying a std::thread that is still joinable terminates the process. This guard is
    // declared after the thread, so it joins first, and also before the runtime is closed and
    // discovery is destroyed.
    ~JoinLoop() { thread.join(); }  // the loop ends with the stop context
  } join_loop{discovery_loop};
  logger.Info("talveron-pilot 已启动", {{"pilot_id", pilot_id},
                                        {"robot_id", deployment->robot.id},
                                        {"server_ws", options.server_ws},
                                        {"ability_framework", deployment->ability_framework.endpoint}});
  client.Run(stop);

  // The shutdown, on a budget of its own.
  auto [shutdown_ctx, end_shutdown] = core::Context::WithTimeout(
      core::Context::Background(), runtime::StopBudget(deployment->pilot.worker_timeout_seconds));
  StoreWork work(local_store);
  RuntimeStopper stopper(skill_runtime);
  DebugStopper debug_stopper(debug);
  // The verdict and the error come back together, so a report exists for a failed shutdown too.
  auto [report, stop_error] = StopActivePilotWork(shutdown_ctx, work, stopper, &debug_stopper, clock);
  end_shutdown();
  // Written whether or not the stop was safe. If writing fails after a safe stop, the write error
  // alone fails the run; after an unsafe one, it is joined behind the stop error.
  if (auto written = robotinstance::WritePilotStopReport(Env(robotinstance::kPilotStopReportVariable), report);
      !written) {
    core::Error write_error = core::Error::Wrap("写入 Pilot 停止证据", written.error());
    stop_error = stop_error ? core::Error::Join({*stop_error, write_error}) : write_error;
  }
  if (stop_error) {
    logger.Error("talveron-pilot 未能确认 Robot 安全停止", {{"error", *stop_error}});
    return core::Fail(*stop_error);
  }
  return core::Ok();
}

int RunPermanentCommand(std::span<char* const> args, std::ostream& err, const core::Clock& clock,
                        ticker::WaitClock& wait_clock) {
  // Declared before the flag set, which keeps pointers into its fields.
  PermanentOptions options;
  flags::FlagSet set("talveron-pilot");
  set.SetOutput(&err);
  set.String("python", "python", "运行 Robot Skill Worker 的 Python").Bind(&options.python);
  set.String("profile", "", "统一 RobotDeployment YAML")
      .Bind(&options.profile)
      .Env({"TALVERON_ROBOT_CONFIG", "TALVERON_ROBOT_DEPLOYMENT"});
  set.String("server-ws", "", "Talveron Server /ws/pilot 地址")
      .Bind(&options.server_ws)
      .Env({"TALVERON_PILOT_SERVER_WS"});
  set.String("server-http", "", "Talveron Server HTTP 地址")
      .Bind(&options.server_http)
      .Env({"TALVERON_PILOT_SERVER_HTTP"});
  set.String("access-token", "", "Pilot 访问令牌").Bind(&options.access_token).Secret().Env({kAccessTokenVariable});
  set.String("pilot-id", "", "稳定 Pilot 实例 ID").Bind(&options.pilot_id).Env({"TALVERON_PILOT_ID"});
  // The default is relative, so it depends on the directory the pilot is started from.
  set.String("data-dir", ".output/talveron-pilot", "Pilot SQLite、Skill 和 Artifact 目录").Bind(&options.data_dir);
  set.String("skill-storage", "", "覆盖 RobotDeployment 中的 Robot Skill 存储目录").Bind(&options.skill_storage);
  set.String("skill-sdk-source", "", "Robot Skill SDK wheel 或源码目录")
      .Bind(&options.skill_sdk_source)
      .Env({"TALVERON_ROBOT_SKILL_SDK"});
  set.String("skill-wheelhouse", "", "Robot Skill 依赖 Wheel 目录，默认从 --skill-sdk-source 推导")
      .Bind(&options.skill_wheelhouse)
      .Env({"TALVERON_ROBOT_SKILL_WHEELHOUSE"});
  set.String("pilot-version", "0.5.0-dev", "上报给 Server 的 Pilot 版本").Bind(&options.pilot_version);
  auto parsed = set.ParseArgv(args);
  // Asking for help is a success with code 0; any other parse error gives 2, which keeps bad usage
  // apart from the 1 of a failed run.
  if (!parsed) return core::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;
  // The credential is read; no program the pilot starts (uv, pip and the
  // package builds it runs, skill workers) inherits it. No other thread
  // runs yet.
  (void)core::env::Unset(kAccessTokenVariable);

  // Comes after the token variable is removed, because changing the environment is not safe once
  // other threads may be reading it.
  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) {
    err << kFailure << notify.error().Message() << std::endl;
    return 1;
  }
  auto ran = RunPermanentContext(notify->ctx, options, clock, wait_clock);
  // Called only after the run has returned, shutdown included, and on success and failure alike.
  notify->stop();
  if (!ran) {
    err << kFailure << ran.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace talveron::pilot::permanent
