// The agent runtime side of the server: the role profiles, the runtime
// Service, the /ws/chat gateway and the conversation routes of the API.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/agent/runtime/hooks.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/server/api/router.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::config {
struct Config;
}
namespace talveron::event {
class Bus;
class EventReplayer;
}  // namespace talveron::event
namespace talveron::llm {
class Registry;
}
namespace talveron::ws {
class Hub;
}
namespace talveron::agent::runtime {
class Service;
}
namespace talveron::interaction {
class Service;
class Timers;
}  // namespace talveron::interaction
namespace talveron::agent::profile {
class Loader;
}
namespace talveron::skill {
class Store;
}
namespace talveron::server::http {
class IoRuntime;
class WsRoutes;
}  // namespace talveron::server::http

namespace talveron::bootstrap {

struct StoreAreas;

// What tests and benchmarks may replace.
struct RuntimeOptions {
  agent::runtime::ModelBuilder build_model;  // the model drivers when empty
  agent::runtime::RunReader read_run;        // the store when empty
  // Where agents' tools come from; set by the wiring (tool_wiring.h).
  agent::runtime::ToolSources tools = {};
  // The role profiles; set by the wiring, which has checked the leader
  // (a loader over agents.profiles_dir when null).
  std::shared_ptr<agent::profile::Loader> profiles = nullptr;
  // The skill store; set by the wiring, none when the skills folder was
  // unusable (skill_store_wiring.h).
  std::shared_ptr<skill::Store> skills = nullptr;
  // The timers of approval requests; real time when null.
  interaction::Timers* interaction_timers = nullptr;
};

class RuntimeWiring {
 public:
  // Everything given must outlive the wiring. Gateway checks and replays
  // run on io's worker pool.
  RuntimeWiring(const config::Config& cfg, StoreAreas& areas, event::Bus& bus, std::shared_ptr<llm::Registry> llm,
                ws::Hub& hub, event::EventReplayer* replayer, server::http::IoRuntime& io, ws::TokenVerifier verify,
                log::Logger logger, RuntimeOptions options);
  // Waits for the chat message tasks still running.
  ~RuntimeWiring();
  RuntimeWiring(const RuntimeWiring&) = delete;
  RuntimeWiring& operator=(const RuntimeWiring&) = delete;

  // Assembles the agent team named "default" of the teams folder
  // (agents.teams_dir). A folder without teams lets the leader run alone
  // (logged "未配置 Team，按单 leader 模式运行" with teams_dir). Fails, and
  // start-up stops: "加载 Team 定义失败: <cause>", "Team 定义 \"default\" 不存在
  // （已加载: [<names in byte order>]）" when other teams are defined,
  // "组建 Team \"default\" 失败: <cause>".
  core::Status AssembleTeam(const config::Config& cfg);

  agent::runtime::Service& Service();
  // The interaction service: approvals of conversation runs and the replies
  // of /ws/chat.
  interaction::Service& Interactions();
  // Hands on the answered interactions that were not handled before the
  // last stop; a failure only logs the warning
  // "部分 Interaction 等待用户显式恢复".
  void RecoverInteractions();
  // The conversation routes of the API.
  server::api::RouteModule Routes();
  // Adds "/ws/chat" to the WebSocket listener's table.
  core::Status MountGateways(server::http::WsRoutes& routes);
  // Waits until the chat message tasks started so far have ended (their
  // runs included).
  void WaitMessages();
  // Waits until n chat message tasks have been started in all, or deadline
  // passes; true when they have.
  bool WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
