#include "internal/bootstrap/app.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "internal/agent/profile/loader.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/robottools/register.h"
#include "internal/agent/runtime/service.h"
#include "internal/aggregate/aggregator.h"
#include "internal/aggregate/event_store.h"
#include "internal/aggregate/task.h"
#include "internal/app/conversations.h"
#include "internal/app/settings.h"
#include "internal/bootstrap/agent_events_endpoint.h"
#include "internal/bootstrap/agent_routes.h"
#include "internal/bootstrap/config_checks.h"
#include "internal/bootstrap/execution_observers.h"
#include "internal/bootstrap/interaction_routing.h"
#include "internal/bootstrap/leader_profile.h"
#include "internal/bootstrap/managed_instance_launcher.h"
#include "internal/bootstrap/managed_scene_robots.h"
#include "internal/bootstrap/plan_entry.h"
#include "internal/bootstrap/record_routes.h"
#include "internal/bootstrap/reload_hooks.h"
#include "internal/bootstrap/robot_links.h"
#include "internal/bootstrap/robot_runtime_wiring.h"
#include "internal/bootstrap/robot_wiring.h"
#include "internal/bootstrap/settings_controller.h"
#include "internal/bootstrap/simulation_stream_wiring.h"
#include "internal/bootstrap/simulation_wiring.h"
#include "internal/bootstrap/skill_store_wiring.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/bootstrap/tool_wiring.h"
#include "internal/bootstrap/workflow_wiring.h"
#include "internal/event/bus.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/ports/stop/stop.h"
#include "internal/robot/service.h"
#include "internal/robot/skill_packages.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/settingsapi/settings_handler.h"
#include "internal/simulation/scene_service.h"
#include "internal/skill/store.h"
#include "internal/store/store.h"
#include "internal/store/users.h"
#include "internal/workflow/service.h"
#include "internal/ws/gateway.h"
#include "internal/ws/hub.h"
#include "pkg/config/reloader.h"
#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/dnssd/avahi_announcer.h"
#include "pkg/dnssd/service.h"
#include "pkg/fswatch/inotify_watcher.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

namespace http = server::http;

namespace {

// Both listeners share this limit of their graceful shutdown.
constexpr auto kListenerShutdown = std::chrono::seconds(5);
// The least time the WebSocket connections get for their closing
// handshakes, even when the listeners used up their limit.
constexpr auto kConnCloseGrace = std::chrono::seconds(1);
// The managed robots and the simulation runtimes share this limit of their
// shutdown.
constexpr auto kManagedShutdownLimit = std::chrono::seconds(45);

// The first of: a stop request, a listener failure.
class RunOutcome {
 public:
  void Stop() {
    core::MutexLock lock(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }
  void Fail(core::Error err) {
    core::MutexLock lock(mu_);
    if (!failure_) failure_ = std::move(err);
    cv_.NotifyAll();
  }
  // Empty after a stop request; the failure otherwise.
  std::optional<core::Error> Wait() {
    core::MutexLock lock(mu_);
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return stopped_ || failure_.has_value(); });
    return failure_;
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool stopped_ = false;
  std::optional<core::Error> failure_;
};

}  // namespace

std::string InitialPasswordPath(const std::string& sqlite_path) {
  std::filesystem::path db(sqlite_path);
  return (db.parent_path() / "initial-admin-password.txt").string();
}

core::Result<std::unique_ptr<App>> WireWithOptions(const config::Config& cfg, const log::Logger& logger,
                                                   WireOptions options,
                                                   std::shared_ptr<robotruntime::InstanceLauncher> robot_launcher) {
  std::unique_ptr<App> app(new App());
  app->cfg_ = cfg;
  app->logger_ = logger;
  app->new_watcher_ =
      options.new_watcher ? std::move(options.new_watcher) : fswatch::NewWatcherFunc(fswatch::NewInotifyWatcher);

  // A new database needs the administrator's password hash, the slowest
  // step of a first start: it is made on a thread of its own while the
  // database is created and migrated. (Should a failed start end the
  // wiring early, the future waits for that thread.)
  std::shared_future<core::Result<server::auth::SeedPassword>> seed_password;
  {
    std::error_code ec;
    if (!std::filesystem::exists(cfg.Store.SQLitePath, ec) && !ec) {
      seed_password = std::async(std::launch::async, server::auth::PrepareSeedPassword).share();
    }
  }

  auto opened = store::Store::Open(cfg.Store.Driver, cfg.Store.SQLitePath, logger, core::SystemClock());
  if (!opened) return core::Fail(opened.error());
  app->store_ = std::move(*opened);
  // From here on a failure closes the store (App's destructor).
  if (auto migrated = app->store_->Migrate(); !migrated) return core::Fail(migrated.error());
  app->areas_ = std::make_unique<StoreAreas>(*app->store_);
  StoreAreas& areas = *app->areas_;

  app->auth_ = std::make_unique<server::auth::Service>(app::Accounts(areas.users, areas.enrollments), logger,
                                                       core::SystemClock());
  server::auth::SeedOptions seed;
  seed.password_file = InitialPasswordPath(app->store_->DatabasePath());
  if (seed_password.valid()) seed.prepared = [seed_password] { return seed_password.get(); };
  if (auto seeded = app->auth_->SeedAdmin(seed); !seeded) {
    return core::Fail(core::Error::Wrap("种子用户初始化失败", seeded.error()));
  }
  app->login_limiter_ = std::make_unique<server::auth::AttemptLimiter>(
      core::SystemClock(), server::auth::AttemptLimiter::kLoginLimit, server::auth::AttemptLimiter::kLoginWindow);

  auto registry = llm::Registry::Load(cfg.LLM);
  if (!registry) return core::Fail(core::Error::Wrap("LLM 注册表加载失败", registry.error()));
  app->llm_reg_ = *registry;
  store::Users* users = &areas.users;
  app->llm_reg_->SetKeyStore(llm::KeyStoreFunc([users](const std::string& name) { return users->GetKey(name); }));
  if (auto checked = CheckLLMComponents(cfg.LLM); !checked) {
    return core::Fail(core::Error::Wrap("LLM 注册表加载失败", checked.error()));
  }
  // A model without its key is unusable, not fatal: the key may be set later.
  WarnEndpointsWithoutKey(*app->llm_reg_, logger);
  logger.Info("LLM 注册表已加载", {{"default", app->llm_reg_->Default().Name}, {"providers", app->llm_reg_->Names()}});

  // The aggregator subscribes to "agent.events" here, before anything can
  // publish; what is published until Run waits in its subscription.
  app->bus_ = std::make_unique<event::Bus>(logger, core::SystemClock());
  app->io_ = std::make_unique<http::IoRuntime>(options.io, logger);
  app->hub_ = std::make_unique<ws::Hub>(logger);
  app->event_store_ = std::make_unique<aggregate::StoreEventStore>(areas.events);
  app->aggregator_ = std::make_unique<aggregate::Aggregator>(*app->bus_, *app->hub_, *app->event_store_, logger,
                                                             core::SystemClock(), aggregate::SteadyBatchGap());

  // Token checks and conversation reads of the upgrade run on the worker
  // pool, never on an I/O thread.
  ws::AgentEventsGateway::Options gateway_options;
  gateway_options.blocking = app->io_->impl().workers.get_executor();
  app->conversations_ = std::make_unique<app::Conversations>(areas.conversations, core::SystemClock(),
                                                             app::ConversationSetup(), nullptr, logger);
  app->agent_events_ =
      std::make_unique<ws::AgentEventsGateway>(*app->hub_, AuthTokenVerifier(*app->auth_), *app->conversations_,
                                               app->aggregator_.get(), logger, std::move(gateway_options));

  // Without a usable skills folder the server runs without skills. From
  // here on a failed start stops the store's watcher: the runtime holds the
  // store once it exists (~App), until then only this reference does.
  std::shared_ptr<skill::Store> skills = NewSkillStore(cfg.Skills.Dir, logger, app->new_watcher_);

  // Checked before the MCP pool that would start them is made.
  if (auto valid = ValidateMCPServers(cfg.MCPServers); !valid) {
    return core::Fail(core::Error::Wrap("mcp_servers 配置校验失败", valid.error()));
  }
  auto tools = ToolWiring::New(cfg, areas, logger);
  if (!tools) return core::Fail(tools.error());
  app->tools_ = std::move(*tools);
  options.runtime.tools = app->tools_->Sources();

  // The agent runtime needs its leader: the role and its model.
  auto profiles = std::make_shared<agent::profile::Loader>(cfg.Agents.ProfilesDir);
  auto leader = LoadLeaderProfile(*profiles, *app->llm_reg_);
  if (!leader) return core::Fail(leader.error());
  logger.Info("角色 profile 已加载", {{"role", leader->profile->name},
                                      {"mode", leader->profile->mode},
                                      {"model", leader->model},
                                      {"default_inherited", leader->default_inherited},
                                      {"max_turns", leader->profile->limits.max_turns},
                                      {"context_tokens", leader->profile->limits.context_tokens},
                                      {"tool_namespaces", leader->profile->tools.namespaces},
                                      {"approval_required", leader->profile->interrupt.approval_required}});
  options.runtime.profiles = std::move(profiles);
  options.runtime.skills = std::move(skills);
  app->runtime_ =
      std::make_unique<RuntimeWiring>(cfg, areas, *app->bus_, app->llm_reg_, *app->hub_, app->aggregator_.get(),
                                      *app->io_, AuthTokenVerifier(*app->auth_), logger, std::move(options.runtime));
  if (auto team = app->runtime_->AssembleTeam(cfg); !team) return core::Fail(team.error());
  // Runs an earlier process left unfinished end before any run of this one
  // can start; a failure stops the start (the store closes with app).
  if (auto recovered = app->runtime_->Service().RecoverInterruptedRuns(core::SystemClock().Now()); !recovered) {
    return core::Fail(core::Error::Wrap("收敛 Server 重启前的 Run 失败", recovered.error()));
  }
  // Agent questions reach the interaction service from now on.
  app->tools_->Plan().SetInteractions(&app->runtime_->Interactions());

  app->robot_ = std::make_unique<RobotWiring>(areas, *app->bus_, *app->io_, AuthTokenVerifier(*app->auth_), logger);
  // Conversation runs finish and stop the robot executions they started.
  app->direct_runs_ = std::make_unique<DirectRobotRuns>(app->robot_->Service());
  app->runtime_->Service().SetDirectRobotLifecycle(app->direct_runs_.get());
  if (auto registered = agent::robottools::RegisterRobotTools(
          app->tools_->Registry(), app->robot_->Service(),
          {.executions = &areas.robot_executions, .admission = &areas.admission, .workflows = &areas.workflows});
      !registered) {
    return core::Fail(core::Error::Wrap("注册 Robot 工具失败", registered.error()));
  }

  auto workflow = WorkflowWiring::New(areas, *app->bus_, app->robot_->Service(), app->runtime_->Service(), logger);
  if (!workflow) return core::Fail(workflow.error());
  app->workflow_ = std::move(*workflow);
  // Plan suggestions of the agents reach the workflow service from now on.
  app->tools_->Plan().SetWorkflow(&app->workflow_->Service());
  // Workflows an earlier process left unfinished settle after its runs and
  // before any answer continues their tasks; a failure stops the start.
  if (auto recovered = app->workflow_->Service().RecoverInterruptedWorkflows(core::SystemClock().Now()); !recovered) {
    return core::Fail(core::Error::Wrap("收敛 Server 重启前的 Workflow 失败", recovered.error()));
  }
  // Answers are routed through the workflow service; those left from before
  // the restart go on now.
  app->routing_ = std::make_unique<InteractionRouting>(app->runtime_->Service(), areas.runs, areas.projects,
                                                       app->runtime_->Interactions(), app->workflow_->Service(),
                                                       app->workflow_->Tasks());
  app->runtime_->RecoverInteractions();
  // The project routes release an archived project's simulation.
  auto simulation = SimulationServices::New(cfg.Simulation, areas, logger, {}, app->bus_.get());
  if (!simulation) return core::Fail(core::Error::Wrap("装配仿真 Runtime 与场景目录失败", simulation.error()));
  app->simulation_ = std::move(*simulation);
  // What robots in scenes hold is read from their simulation runtime.
  app->robot_->Service().SetRobotStateReader(kSimulationRobotStateSource,
                                             SimulationStateReader(app->simulation_->Scenes()));
  app->studio_ =
      std::make_unique<StudioWiring>(areas, *app->bus_, app->runtime_->Service(), &app->workflow_->Application(),
                                     &app->simulation_->ProjectLifecycle(), &app->runtime_->Interactions(), *app->hub_,
                                     app->aggregator_.get(), *app->io_, AuthTokenVerifier(*app->auth_), logger);

  // The server runs the managed robot instances itself unless told
  // otherwise.
  if (robot_launcher == nullptr && cfg.RobotRuntime.Enabled) {
    ManagedLauncherServices services;
    services.robots = &app->robot_->Service();
    services.enrollments = &app->robot_->Enrollments();
    services.pilots = &areas.robot_pilots;
    services.desired = &areas.enrollments;
    ManagedLauncherOptions launcher_options{.ticks = pilot::ticker::SteadyClock(), .now = core::SystemClock()};
    if (options.managed_readiness_tick > core::Duration::zero()) {
      launcher_options.readiness_tick = options.managed_readiness_tick;
    }
    auto made = ManagedRobotInstanceLauncher::New(services, logger, cfg.RobotRuntime, launcher_options);
    if (!made) return core::Fail(made.error());
    robot_launcher = std::move(*made);
  }
  auto robot_runtime = ManagedRobotRuntime::New(cfg.RobotRuntime, areas.runtime_instances, app->robot_->Service(),
                                                std::move(robot_launcher));
  if (!robot_runtime) return core::Fail(robot_runtime.error());
  app->robot_runtime_ = std::move(*robot_runtime);
  // The robots of started scenes run as managed instances; without the
  // managed runtime the scene service leaves them alone.
  if (app->robot_runtime_) {
    ManagedSceneRobotServices services;
    services.orchestrator = &app->robot_runtime_->Orchestrator();
    services.instances = &areas.runtime_instances;
    services.pilots = &areas.robot_pilots;
    services.robots = &app->robot_->Service();
    app->managed_robots_ = std::make_unique<ManagedSceneRobotLifecycle>(services, logger);
    app->simulation_->Scenes().ConfigureRobotLifecycle(app->managed_robots_.get());
  }

  // Execution changes go to the map checkpoint of simulated robots, then to
  // the workflow.
  app->observers_ = std::make_unique<ExecutionObservers>(app->robot_->Service(), areas.robot_pilots, areas.workflows,
                                                         areas.runtime_instances, app->simulation_->Checkpoints(),
                                                         app->workflow_->Service());

  // The live streams of the simulation runtimes, relayed to viewers.
  app->simulation_stream_ = std::make_unique<SimulationStreamWiring>(*app->simulation_, areas.project_access, *app->io_,
                                                                     AuthTokenVerifier(*app->auth_), logger);

  app->ws_routes_ = std::make_shared<http::WsRoutes>();
  if (auto added = app->ws_routes_->Add("/ws/agent-events", AgentEventsEndpoint(*app->agent_events_)); !added) {
    return core::Fail(added.error());
  }
  if (auto added = app->robot_->MountGateways(*app->ws_routes_); !added) return core::Fail(added.error());
  if (auto added = app->runtime_->MountGateways(*app->ws_routes_); !added) return core::Fail(added.error());
  if (auto added = app->studio_->MountGateways(*app->ws_routes_); !added) return core::Fail(added.error());
  if (auto added = app->simulation_stream_->MountGateways(*app->ws_routes_); !added) return core::Fail(added.error());

  // The settings read the start-up configuration and refuse changes until
  // EnableConfigReload gives the controller its file.
  app->settings_controller_ = std::make_unique<SettingsController>(cfg);
  app->settings_ = std::make_unique<app::Settings>(areas.users, app->llm_reg_, *app->settings_controller_, logger);
  app->settings_handler_ = std::make_unique<server::settingsapi::SettingsHandler>(*app->settings_, logger);

  server::api::RouterDeps deps;
  deps.logger = logger;
  deps.auth = app->auth_.get();
  deps.login_limiter = app->login_limiter_.get();
  deps.modules.push_back(app->simulation_->Routes());
  deps.modules.push_back(app->robot_->Routes());
  deps.modules.push_back(app->runtime_->Routes());
  deps.modules.push_back(app->studio_->Routes());
  deps.modules.push_back(server::settingsapi::SettingsRoutes(*app->settings_handler_));
  app->records_ = std::make_unique<RecordRoutes>(areas, logger);
  for (auto& module : app->records_->Modules()) deps.modules.push_back(std::move(module));
  app->agent_routes_ = std::make_unique<AgentRoutes>(areas, app->runtime_->Service(), app->tools_->Registry(),
                                                     &app->tools_->MCP(), logger);
  for (auto& module : app->agent_routes_->Modules()) deps.modules.push_back(std::move(module));
  for (auto& module : options.route_modules) deps.modules.push_back(std::move(module));
  auto router = server::api::NewRouter(std::move(deps));
  if (!router) return core::Fail(router.error());
  app->router_ = std::move(*router);

  http::ServerOptions api_options;
  api_options.addr = cfg.Server.HTTPAddr;
  api_options.read_timeout = cfg.Server.ReadTimeout;
  api_options.write_timeout = cfg.Server.WriteTimeout;
  server::api::APIRouter* api = app->router_.get();
  app->http_server_ = std::make_unique<http::HttpServer>(
      *app->io_, api_options, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
      [api](const http::Request& r) { return api->Inline(r); }, logger);
  app->http_server_->SetStreamLookup(
      [api](std::string_view method, std::string_view path) { return api->FindStream(method, path); });

  // WebSocket connections are long-lived: only reading a request's header
  // has a limit.
  http::ServerOptions ws_options;
  ws_options.addr = cfg.Server.WSAddr;
  ws_options.read_timeout = std::chrono::seconds(10);
  ws_options.max_body_bytes = 1 << 20;
  app->ws_server_ = std::make_unique<http::WsServer>(*app->io_, ws_options, app->ws_routes_, logger);
  return app;
}

App::~App() {
  // The scene service's robot starts reach the lifecycle: they end first.
  if (simulation_) simulation_->Shutdown();
  managed_robots_.reset();
  if (hub_) hub_->CloseAll();
  if (io_) io_->Stop();
  if (reloader_) reloader_->Stop();
  StopSkillWatcher();
  // Chat message runs write the store: they end before it closes.
  studio_.reset();
  routing_.reset();
  if (tools_) tools_->Plan().SetInteractions(nullptr);
  // Scheduling passes read the store: the workflow goes before it closes,
  // and with it the task runs, before the runtime they run on.
  if (tools_) tools_->Plan().SetWorkflow(nullptr);
  observers_.reset();
  workflow_.reset();
  runtime_.reset();
  // The aggregator writes the journal: it ends before the store closes.
  aggregator_task_.reset();
  CloseStore();
}

void App::StopAggregator() {
  if (!aggregator_task_) return;
  aggregator_task_->Stop(aggregate::kStopLimit);  // logs when the limit passes
  aggregator_task_.reset();
}

void App::CloseStore() {
  if (!store_) return;
  if (auto closed = store_->Close(); !closed) {
    logger_.Error("元数据存储关闭失败", {{"error", closed.error()}});
  } else {
    logger_.Info("元数据存储已关闭");
  }
  store_.reset();
}

void App::StopSkillWatcher() {
  if (!runtime_) return;
  if (std::shared_ptr<skill::Store> skills = runtime_->Service().SkillStore()) skills->Stop();
}

std::shared_ptr<skill::Store> App::SkillStore() { return runtime_->Service().SkillStore(); }

robot::Service& App::Robots() { return robot_->Service(); }

robotruntime::Orchestrator* App::RobotRuntime() { return robot_runtime_ ? &robot_runtime_->Orchestrator() : nullptr; }
agent::runtime::Service& App::Runtime() { return runtime_->Service(); }
workflow::Service& App::Workflow() { return workflow_->Service(); }

std::string App::HTTPAddr() const { return http_server_ ? http_server_->LocalAddr() : ""; }
std::string App::WSAddr() const { return ws_server_ ? ws_server_->LocalAddr() : ""; }

core::Status App::EnableConfigReload(const std::string& config_path, const std::vector<std::string>& dotenv_keys) {
  if (reloader_) return core::Fail("配置热重载已启用");
  auto settings = RuntimeSettingsOf(runtime_->Service());
  auto hooks = std::make_unique<ReloadHooks>(ReloadTargets{.models = llm_reg_,
                                                           .runtime = settings.get(),
                                                           .mcp = tools_.get(),
                                                           .logger = logger_,
                                                           .new_watcher = new_watcher_});
  auto reloader = config::NewReloader(config_path, cfg_, dotenv_keys, logger_, hooks->Hooks(), new_watcher_);
  if (!reloader) return core::Fail(reloader.error());
  runtime_settings_ = std::move(settings);
  reload_hooks_ = std::move(hooks);
  reloader_ = std::move(*reloader);
  settings_controller_->EnableWriteBack(config_path, *reloader_);
  return core::Ok();
}

core::Status App::EnableMDNSDiscovery() {
  auto announcer = dnssd::NewAvahiAnnouncer(dnssd::LogTo(logger_));
  return EnableMDNSDiscovery(*announcer, dnssd::OsHostName);
}

core::Status App::EnableMDNSDiscovery(dnssd::Announcer& announcer, const HostNameFunc& host_name) {
  if (mdns_shutdown_) return core::Fail("DNS-SD 广播已启用");
  auto announcement = StartMDNSAdvertiser(cfg_, announcer, host_name);
  if (!announcement) return core::Fail(announcement.error());
  std::shared_ptr<dnssd::Announcement> running = std::move(*announcement);
  mdns_shutdown_ = [running] { running->Withdraw(); };
  return core::Ok();
}

core::Status App::Run(const core::Context& ctx, const std::function<void()>& on_started) {
  auto notify = ports::stop::NotifyContext(ctx);
  if (!notify) return core::Fail(notify.error());
  auto [stop_ctx, release_stop] = *notify;

  aggregator_task_ = std::make_unique<aggregate::AggregatorTask>(*aggregator_, logger_);
  // The MCP synchronisation outlives the stop request: agent runs still
  // being cancelled in the shutdown reach the MCP servers, and the
  // shutdown stops it after them.
  auto [mcp_ctx, cancel_mcp] = core::Context::WithCancel(core::Context::Background());
  // The MCP servers start before the reloader may reconcile them.
  tools_->Start(mcp_ctx);
  if (reloader_) reloader_->Start();

  RunOutcome outcome;
  io_->Start();
  auto on_failure = [&outcome](core::Error err) { outcome.Fail(std::move(err)); };
  if (auto started = http_server_->Start(on_failure); !started) outcome.Fail(started.error());
  if (auto started = ws_server_->Start(on_failure); !started) outcome.Fail(started.error());
  logger_.Info("HTTP 服务已启动", {{"addr", cfg_.Server.HTTPAddr}, {"listen_addr", http_server_->LocalAddr()}});
  logger_.Info("WS 服务已启动", {{"addr", cfg_.Server.WSAddr}, {"listen_addr", ws_server_->LocalAddr()}});
  if (on_started) on_started();

  auto on_stop = stop_ctx.OnDone([&outcome] { outcome.Stop(); });
  std::optional<core::Error> failure = outcome.Wait();
  on_stop.reset();
  if (failure) logger_.Error("服务异常退出", {{"error", *failure}});
  Shutdown();
  cancel_mcp();
  release_stop();
  if (failure) return core::Fail(*failure);
  return core::Ok();
}

void App::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  logger_.Info("开始优雅退出", {{"timeout", "5s"}});
  // Browsers drop the server before its listeners stop taking connections.
  if (mdns_shutdown_) {
    mdns_shutdown_();
    mdns_shutdown_ = nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + kListenerShutdown;
  if (reloader_) reloader_->Stop();
  StopSkillWatcher();
  if (auto done = http_server_->Shutdown(deadline); !done) {
    logger_.Error("HTTP 服务优雅退出失败", {{"error", done.error()}});
  }
  // The relays of the runtimes' streams end before the runtimes do (1001 on
  // both sides), and no new one starts.
  if (simulation_stream_ &&
      !simulation_stream_->CloseAll(std::max(deadline, std::chrono::steady_clock::now() + kConnCloseGrace))) {
    logger_.Warn("仿真流中继未能全部关闭");
  }
  // No request can start a runtime any more: stop the managed robots, then
  // the runtimes the server started, within one limit.
  {
    auto [limit, release] = core::Context::WithTimeout(core::Context::Background(), kManagedShutdownLimit);
    if (managed_robots_) {
      if (auto done = managed_robots_->Shutdown(limit); !done) {
        logger_.Error("受管 Robot 实例优雅退出失败", {{"error", done.error()}});
      }
    }
    if (simulation_) simulation_->Shutdown(limit);
    release();
  }
  if (auto done = ws_server_->Shutdown(deadline); !done) {
    logger_.Error("WS 服务优雅退出失败", {{"error", done.error()}});
  }
  // Upgraded connections close with 1000; their closing handshakes need the
  // I/O threads.
  hub_->CloseAll();
  hub_->WaitEmpty(std::max(deadline, std::chrono::steady_clock::now() + kConnCloseGrace));
  if (workflow_) workflow_->Shutdown();
  // Whatever is left ends with the network threads.
  io_->Stop();
  // The agent runs still going are cancelled and waited for (5 s in all);
  // the chat message tasks then end before the journal and the store close.
  if (runtime_) runtime_->Service().Shutdown();
  // The workflow's task jobs end with their cancelled runs; the summaries
  // they start meanwhile are cancelled in turn. All of them write the store.
  if (workflow_) {
    workflow_->WaitTasks();
    if (runtime_) runtime_->Service().Shutdown();
    workflow_->WaitSummaries();
  }
  if (runtime_) runtime_->WaitMessages();
  if (studio_) studio_->WaitMessages();
  if (routing_) routing_->Wait();
  // Desired-skill passes and availability reports a pilot's last messages
  // started read and write the store: they end before it closes.
  if (robot_) Robots().WaitBackgroundTasks();
  if (tools_) tools_->Stop();
  StopAggregator();
  CloseStore();
  logger_.Info("服务已退出");
}

}  // namespace talveron::bootstrap
