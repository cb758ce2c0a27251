// The wired server: every long-lived service, the two listeners, the run
// and the ordered shutdown.
//
// Wire builds the graph once at start-up; Run starts the listeners and
// waits for a stop request (SIGINT, SIGTERM or the process's stop event) or
// a listener failure, then shuts everything down in a fixed order, the
// store last.
//
// WebSocket gateways are added to ws_routes during wiring, before the
// listeners are made (exact paths such as "/ws/agent-events"; see
// internal/server/http/ws_routes.h). HTTP route families are added as
// api::RouteModule values in WireOptions::route_modules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/bootstrap/mdns_advertiser.h"
#include "internal/bootstrap/runtime_wiring.h"
#include "internal/bootstrap/studio_wiring.h"
#include "internal/server/api/router.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/server/http/ws_routes.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/dnssd/announcer.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/log/log.h"

namespace talveron::llm {
class Registry;
}
namespace talveron::config {
class Reloader;
}
namespace talveron::store {
class Store;
}

namespace talveron::event {
class Bus;
}
namespace talveron::ws {
class Hub;
class AgentEventsGateway;
}  // namespace talveron::ws
namespace talveron::app {
class Conversations;
class Settings;
}  // namespace talveron::app
namespace talveron::server::settingsapi {
class SettingsHandler;
}
namespace talveron::aggregate {
class StoreEventStore;
class Aggregator;
class AggregatorTask;
}  // namespace talveron::aggregate

namespace talveron::robot {
class Service;
}
namespace talveron::skill {
class Store;
}
namespace talveron::workflow {
class Service;
}
namespace talveron::robotruntime {
class InstanceLauncher;
class Orchestrator;
}  // namespace talveron::robotruntime

namespace talveron::bootstrap {

class SimulationServices;
class RobotWiring;
class WorkflowWiring;
class ToolWiring;
class ManagedRobotRuntime;
class ManagedSceneRobotLifecycle;
class InteractionRouting;
struct StoreAreas;
class RecordRoutes;
class AgentRoutes;
class ExecutionObservers;
class SimulationStreamWiring;
class DirectRobotRuns;
class RuntimeSettings;
class ReloadHooks;
class SettingsController;

struct WireOptions {
  // Route families of the API, registered after the system and
  // authentication routes, in this order.
  std::vector<server::api::RouteModule> route_modules;
  // Threads of the network side.
  server::http::IoRuntime::Options io;
  // Replaceable steps of the agent runtime (tests and benchmarks).
  RuntimeOptions runtime = {};
  // Makes the folder watchers of the skill store and of the configuration
  // reloader; inotify when empty.
  fswatch::NewWatcherFunc new_watcher = {};
  // The pause between two readiness checks of a robot instance the server
  // starts itself; kManagedReadinessTick (managed_instance_launcher.h) when
  // zero.
  core::Duration managed_readiness_tick = core::Duration::zero();
};

class App {
 public:
  ~App();

  // Configuration hot reload of the file at config_path; dotenv_keys are
  // the variables the working folder's .env set. The changed sections take
  // effect through ReloadHooks (reload_hooks.h), and the settings routes
  // write changes back to config_path from now on (SettingsController).
  // Fails (the caller warns and runs on without reload, and the settings
  // only read) when the watcher cannot be made. The reloader starts
  // watching in Run.
  core::Status EnableConfigReload(const std::string& config_path, const std::vector<std::string>& dotenv_keys);

  // Announces the server on the local network over DNS-SD
  // (mdns_advertiser.h) through the host's mDNS daemon, until the shutdown
  // withdraws it first thing. Fails (the caller warns and runs on without
  // the announcement) when a listen address has no usable port, the host
  // name cannot be read or the daemon cannot be reached.
  core::Status EnableMDNSDiscovery();
  // The same through announcer (which must outlive the App), naming the
  // instance by host_name.
  core::Status EnableMDNSDiscovery(dnssd::Announcer& announcer, const HostNameFunc& host_name);

  // Runs until a stop request (no error) or a listener failure (its error,
  // after the shutdown has run). on_started, when given, runs once the stop
  // request is being listened for and both listeners have started.
  core::Status Run(const core::Context& ctx, const std::function<void()>& on_started = nullptr);

  // Read accessors.
  store::Store& Store() { return *store_; }
  // The configuration reloader; null until EnableConfigReload succeeded.
  config::Reloader* ConfigReloader() { return reloader_.get(); }
  server::auth::Service& Auth() { return *auth_; }
  // The in-process event bus; "agent.events" reaches WebSocket clients
  // through the aggregator.
  event::Bus& EventBus() { return *bus_; }
  ws::Hub& Hub() { return *hub_; }
  const std::shared_ptr<llm::Registry>& LLMRegistry() const { return llm_reg_; }
  robot::Service& Robots();
  // The managed robot runtime orchestrator; null unless the robot_runtime
  // section is enabled.
  robotruntime::Orchestrator* RobotRuntime();
  // The managed robots of simulated scenes, the scene service's robot
  // coordinator; null unless the robot_runtime section is enabled.
  ManagedSceneRobotLifecycle* ManagedRobots() { return managed_robots_.get(); }
  // The simulation services (simulation_wiring.h).
  SimulationServices& Simulation() { return *simulation_; }
  agent::runtime::Service& Runtime();
  workflow::Service& Workflow();
  RuntimeWiring& RuntimeParts() { return *runtime_; }
  WorkflowWiring& WorkflowParts() { return *workflow_; }
  // The skill store in force, as the agent runtime holds it: none while
  // the server runs without skills; the skills hook may create one later.
  std::shared_ptr<skill::Store> SkillStore();
  // The tool registry and the MCP catalog.
  ToolWiring& Tools() { return *tools_; }
  // The bound addresses, once Run has started the listeners.
  std::string HTTPAddr() const;
  std::string WSAddr() const;

 private:
  friend core::Result<std::unique_ptr<App>> WireWithOptions(
      const config::Config& cfg, const log::Logger& logger, WireOptions options,
      std::shared_ptr<robotruntime::InstanceLauncher> robot_launcher);
  App() = default;
  // The ordered shutdown.
  void Shutdown();
  // Stops the aggregator task (at most 5 s, then it is still joined before
  // the store closes: it writes the journal).
  void StopAggregator();
  void CloseStore();
  // Stops the folder watcher of the skill store in force, if any.
  void StopSkillWatcher();

  config::Config cfg_;
  log::Logger logger_;
  std::unique_ptr<store::Store> store_;
  // The store's areas, handed to the components below; gone after them.
  std::unique_ptr<StoreAreas> areas_;
  std::unique_ptr<server::auth::Service> auth_;
  std::unique_ptr<server::auth::AttemptLimiter> login_limiter_;
  std::shared_ptr<llm::Registry> llm_reg_;
  // Runtime installations, supervisor, scene catalogs and their routes
  // (simulation_wiring.h).
  std::unique_ptr<SimulationServices> simulation_;
  fswatch::NewWatcherFunc new_watcher_;
  // What the reloader's hooks change; they outlive the reloader.
  std::unique_ptr<RuntimeSettings> runtime_settings_;
  std::unique_ptr<ReloadHooks> reload_hooks_;
  std::unique_ptr<config::Reloader> reloader_;
  std::unique_ptr<event::Bus> bus_;
  // The robot service, its routes and gateways; device and pilot
  // connections reach it until io_ is gone.
  std::unique_ptr<RobotWiring> robot_;
  // The agent runtime's way to the direct robot runs; outlives the runtime.
  std::unique_ptr<DirectRobotRuns> direct_runs_;
  // The managed robot runtime (robot_runtime_wiring.h), reporting to the
  // robot service; null when not enabled.
  std::unique_ptr<ManagedRobotRuntime> robot_runtime_;
  // The scene service's robot coordinator over robot_runtime_; null when
  // not enabled. The scene service's robot starts end before it goes.
  std::unique_ptr<ManagedSceneRobotLifecycle> managed_robots_;
  // The workflow service; gone before the robot service it observes.
  std::unique_ptr<WorkflowWiring> workflow_;
  // The robot service's execution observer: the map checkpoints of
  // simulated robots, then the workflow; gone before the workflow service.
  std::unique_ptr<ExecutionObservers> observers_;
  std::unique_ptr<server::http::IoRuntime> io_;
  // Connections hold sockets of the I/O context: the hub and everything
  // that reaches it go before io_.
  std::unique_ptr<ws::Hub> hub_;
  // /ws/simulation-stream: its relays hold sockets of the I/O context too.
  std::unique_ptr<SimulationStreamWiring> simulation_stream_;
  std::unique_ptr<aggregate::StoreEventStore> event_store_;
  std::unique_ptr<aggregate::Aggregator> aggregator_;
  // The conversation reads of the /ws/agent-events upgrade checks.
  std::unique_ptr<app::Conversations> conversations_;
  std::unique_ptr<ws::AgentEventsGateway> agent_events_;
  // The tools of the agents; outlives the runtimes that hold them.
  std::unique_ptr<ToolWiring> tools_;
  // The agent runtime, /ws/chat and the conversation routes; its chat
  // message tasks are awaited before the store closes.
  std::unique_ptr<RuntimeWiring> runtime_;
  // Answered questions continue through the workflow service and the
  // runtime; gone before the runtime and the workflow service.
  std::unique_ptr<InteractionRouting> routing_;
  // /ws/studio and the project, conversation and run routes, over the
  // runtime, and the plan proposal and workflow routes, over the workflow
  // service; it reaches the simulation services, which outlive it. Its
  // chat message tasks are awaited like the runtime's.
  std::unique_ptr<StudioWiring> studio_;
  // The artifact, interaction and metering routes (record_routes.h).
  std::unique_ptr<RecordRoutes> records_;
  // The agent, skill, tool and trace routes (agent_routes.h).
  std::unique_ptr<AgentRoutes> agent_routes_;
  // The configuration writer and the settings routes over it.
  std::unique_ptr<SettingsController> settings_controller_;
  std::unique_ptr<app::Settings> settings_;
  std::unique_ptr<server::settingsapi::SettingsHandler> settings_handler_;
  std::unique_ptr<server::api::APIRouter> router_;
  std::shared_ptr<server::http::WsRoutes> ws_routes_;
  std::unique_ptr<server::http::HttpServer> http_server_;
  std::unique_ptr<server::http::WsServer> ws_server_;
  // Runs the aggregator from Run until the shutdown stops it.
  std::unique_ptr<aggregate::AggregatorTask> aggregator_task_;
  // Withdraws the DNS-SD announcement; empty until EnableMDNSDiscovery
  // succeeded and once called. Set and cleared on the main thread only.
  std::function<void()> mdns_shutdown_;
  bool shut_down_ = false;
};

// Opens and migrates the store, seeds the administrator, loads the model
// registry and the simulation services (SimulationServices; a failure is
// "装配仿真 Runtime 与场景目录失败: …"), the managed robot runtime when
// robot_runtime is enabled (ManagedRobotRuntime; a failure is "装配受管 Robot
// Runtime 失败: …"), and builds the router and both listeners. A failure
// closes what was opened. robot_launcher starts and stops the managed robot
// instances; without one the server's own launcher
// (ManagedRobotInstanceLauncher) does.
core::Result<std::unique_ptr<App>> WireWithOptions(
    const config::Config& cfg, const log::Logger& logger, WireOptions options,
    std::shared_ptr<robotruntime::InstanceLauncher> robot_launcher = nullptr);
inline core::Result<std::unique_ptr<App>> Wire(const config::Config& cfg, const log::Logger& logger) {
  return WireWithOptions(cfg, logger, {});
}

// Where a generated administrator password is written: beside the database.
std::string InitialPasswordPath(const std::string& sqlite_path);

}  // namespace talveron::bootstrap
