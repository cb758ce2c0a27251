/*
 * Builds the services that carry a chat message from a connection to a stored run, and keeps them
 * together behind one pointer. The interaction service comes first, the runtime service is given a
 * pointer to it, and the conversation service, the HTTP handler and the gateway are then built on
 * top of the runtime. A WebSocket message enters through the endpoint adapter and goes to the
 * gateway, while the HTTP routes go to the handler; both use the same runtime and conversation
 * service. Member order in that block sets both construction and teardown, so it must follow these
 * dependencies.
 */
#include "internal/bootstrap/runtime_wiring.h"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/team/team.h"
#include "internal/app/conversations.h"
#include "internal/app/projects.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/interaction/service.h"
#include "internal/server/chatapi/chat_handler.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/server/http/ws_routes.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/ws/chat_gateway.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/text.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

namespace {

// Adapts the chat gateway to the endpoint interface of the WebSocket route table. It holds a
// reference, so the gateway must outlive the endpoint and the connections it serves.
class ChatEndpoint final : public server::http::WsEndpoint {
 public:
  explicit ChatEndpoint(ws::ChatGateway& gateway) : gateway_(gateway) {}

  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    // The socket and the request are moved out of the upgrade, so neither may be read from it
    // after this method has taken them.
    boost::beast::tcp_stream stream(std::move(up.socket));
    // Made before it is awaited: no argument with a destructor is part of
    // the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  ws::ChatGateway& gateway_;
};

// Gives the runtime pointers into the caller's areas, not copies, so the areas must outlive the
// runtime service. Designated initializers have to follow the declaration order of the target
// struct.
agent::runtime::StoreAreas RuntimeAreas(StoreAreas& areas) {
  return {.conversations = &areas.conversations,
          .runs = &areas.runs,
          .projects = &areas.projects,
          .project_access = &areas.project_access,
          .session_settings = &areas.session_settings,
          .contexts = &areas.contexts,
          .artifacts = &areas.artifacts,
          .runtime_instances = &areas.runtime_instances,
          .robot_pilots = &areas.robot_pilots,
          .spans = &areas.spans,
          .metering = &areas.metering};
}

// Gathers what the runtime service needs from the configuration, the shared services and the
// options. The options arrive by value and are emptied field by field; the interaction timers are
// not read here, since the interaction service takes them.
agent::runtime::Deps RuntimeDeps(const config::Config& cfg, StoreAreas& areas, event::Bus& bus,
                                 std::shared_ptr<llm::Registry> llm, log::Logger logger, RuntimeOptions options,
                                 interaction::Service& interactions) {
  agent::runtime::Deps deps;
  deps.interactions = &interactions;
  // A loader handed in wins, so the runtime sees the same profiles its caller has already loaded;
  // a null one falls back to a new loader over the configured folder.
  deps.profiles =
      options.profiles ? std::move(options.profiles) : std::make_shared<agent::profile::Loader>(cfg.Agents.ProfilesDir);
  deps.skills = std::move(options.skills);
  deps.llm = std::move(llm);
  deps.store = RuntimeAreas(areas);
  deps.bus = &bus;
  deps.retry_pause = &agent::model::RealRetryPause();
  deps.logger = std::move(logger);
  deps.build_model = std::move(options.build_model);
  deps.read_run = std::move(options.read_run);
  deps.tools = std::move(options.tools);
  deps.allow_host_execution = cfg.Execution.AllowHost;
  return deps;
}

// The list is positional, so its order has to match the members of the target struct; a new member
// there needs its pointer at the same place here.
interaction::StoreAreas InteractionAreas(StoreAreas& areas) {
  return {&areas.interactions, &areas.conversations, &areas.runs,     &areas.projects,
          &areas.workflows,    &areas.maps,          &areas.artifacts};
}

}  // namespace

// Members are built in the order they are declared and destroyed in reverse, whatever order the
// initializer list shows. The callback given to the conversation service captures this object, so
// it must stay at one address, which holding it through a pointer ensures.
struct RuntimeWiring::Parts {
  // The interaction timers are read from the options before the options are moved into the
  // runtime's dependencies. The gateway gets the worker pool's executor for its blocking work,
  // which keeps that work off the connection threads.
  Parts(const config::Config& cfg, StoreAreas& areas, event::Bus& bus, std::shared_ptr<llm::Registry> llm, ws::Hub& hub,
        event::EventReplayer* replayer, server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger,
        RuntimeOptions options)
      : wiring_logger(logger),
        interactions(interaction::ServiceDeps{InteractionAreas(areas), &bus, logger, options.interaction_timers},
                     core::SystemClock()),
        service(RuntimeDeps(cfg, areas, bus, std::move(llm), logger, std::move(options), interactions),
                core::SystemClock()),
        conversations(
            areas.conversations, service.Clock(),
            [this](const std::string& session_id) { return service.InitializeSessionModels(session_id); }, &service,
            logger),
        projects(areas.projects, areas.contexts, areas.project_access),
        handler(conversations, projects, service, &bus, logger),
        gateway(hub, std::move(verify), conversations, service, service, interactions, replayer, logger,
                ws::ChatGateway::Options{.conn = {}, .blocking = io.impl().workers.get_executor()}) {}

  // Kept for the messages the wiring logs itself, about team assembly and interaction recovery.
  log::Logger wiring_logger;
  // Before the runtime, whose runs wait on it.
  interaction::Service interactions;
  agent::runtime::Service service;
  app::Conversations conversations;
  app::Projects projects;
  server::chatapi::ChatHandler handler;
  // Last: its destructor waits for the message tasks, which use the
  // service.
  ws::ChatGateway gateway;
};

RuntimeWiring::RuntimeWiring(const config::Config& cfg, StoreAreas& areas, event::Bus& bus,
                             std::shared_ptr<llm::Registry> llm, ws::Hub& hub, event::EventReplayer* replayer,
                             server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger,
                             RuntimeOptions options)
    : parts_(std::make_unique<Parts>(cfg, areas, bus, std::move(llm), hub, replayer, io, std::move(verify),
                                     std::move(logger), std::move(options))) {}

// Defined here because the pointer can delete its target only where that type is complete, and the
// header merely declares it.
RuntimeWiring::~RuntimeWiring() = default;

core::Status RuntimeWiring::AssembleTeam(const config::Config& cfg) {
  constexpr std::string_view kTeamName = "default";
  auto teams = agent::team::LoadTeams(cfg.Agents.TeamsDir);
  if (!teams) return core::Fail(core::Error::Wrap("加载 Team 定义失败", teams.error()));
  // This test has to come before the lookup: an empty folder is a valid setup, while a folder
  // holding only a team "alpha" fails below with "alpha" in the list of loaded names.
  if (teams->empty()) {
    parts_->wiring_logger.Info("未配置 Team，按单 leader 模式运行", {{"teams_dir", cfg.Agents.TeamsDir}});
    return core::Ok();
  }
  auto team = teams->find(std::string(kTeamName));
  if (team == teams->end()) {
    return core::Fail("Team 定义 " + core::Quote(kTeamName) +
                      " 不存在（已加载: " + core::FormatList(agent::team::Names(*teams)) + "）");
  }
  // Uses the background context because start-up has no request whose cancellation could apply.
  // Other teams in the folder are loaded but not assembled.
  if (auto assembled = parts_->service.AssembleTeam(core::Context::Background(), team->second); !assembled) {
    return core::Fail(core::Error::Wrap("组建 Team " + core::Quote(kTeamName) + " 失败", assembled.error()));
  }
  return core::Ok();
}

agent::runtime::Service& RuntimeWiring::Service() { return parts_->service; }

interaction::Service& RuntimeWiring::Interactions() { return parts_->interactions; }

void RuntimeWiring::RecoverInteractions() {
  if (auto recovered = parts_->interactions.RecoverAnsweredInteractions(core::Context::Background()); !recovered) {
    parts_->wiring_logger.Warn("部分 Interaction 等待用户显式恢复", {{"error", recovered.error()}});
  }
}

server::api::RouteModule RuntimeWiring::Routes() { return server::chatapi::ChatRoutes(parts_->handler); }

// The table shares ownership of the endpoint but not of the gateway behind it, so it must stop
// serving this path before the wiring is destroyed.
core::Status RuntimeWiring::MountGateways(server::http::WsRoutes& routes) {
  return routes.Add("/ws/chat", std::make_shared<ChatEndpoint>(parts_->gateway));
}

void RuntimeWiring::WaitMessages() { parts_->gateway.WaitMessages(); }

}  // namespace talveron::bootstrap

namespace talveron::bootstrap {

bool RuntimeWiring::WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
  return parts_->gateway.WaitMessagesStarted(n, deadline);
}

}  // namespace talveron::bootstrap
