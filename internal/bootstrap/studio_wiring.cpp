/*
 * Joins the store areas, the agent runtime and the WebSocket hub into the two ways a client
 * reaches a project: the API routes and the /ws/studio socket. Parts builds the app services over
 * the areas, then the route handler that works through them, and beside it the gateway, which is
 * given the runtime directly. An upgrade goes through StudioEndpoint to the gateway, whose project
 * checks StoreStudioAccess passes on to the store's ProjectAccess. The pieces are joined by plain
 * references and pointers, so the order of construction and destruction matters.
 */
#include "internal/bootstrap/studio_wiring.h"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/agent/runtime/service.h"
#include "internal/app/conversations.h"
#include "internal/app/maps.h"
#include "internal/app/projects.h"
#include "internal/app/runs.h"
#include "internal/app/studio.h"
#include "internal/app/workflows.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/interaction/service.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/server/http/ws_routes.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/ws/studio_access.h"
#include "internal/ws/studio_gateway.h"

namespace talveron::bootstrap {

// The Studio gateway's checks, answered by the store's project access rules.
class StoreStudioAccess final : public ws::StudioAccess {
 public:
  // access must outlive this.
  explicit StoreStudioAccess(store::ProjectAccess& access) : access_(access) {}

  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    return access_.ProjectOwnedByUser(user_id, project_id);
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    return access_.ProjectWritableByUser(user_id, project_id);
  }
  core::Status ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                            const std::string& session_id) override {
    return access_.ConversationBelongsToProject(user_id, project_id, session_id);
  }
  core::Status RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                   const std::string& run_id) override {
    return access_.RunBelongsToProject(user_id, project_id, run_id);
  }
  core::Status InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                           const std::string& interaction_id) override {
    return access_.InteractionBelongsToProject(user_id, project_id, interaction_id);
  }

 private:
  store::ProjectAccess& access_;
};

namespace {

// Adapts the gateway to the listener's WsEndpoint interface. It holds a plain reference, and the
// shared_ptr made in MountGateways keeps only the endpoint alive, not the gateway: the
// StudioWiring must outlive any Serve call still running.
class StudioEndpoint final : public server::http::WsEndpoint {
 public:
  explicit StudioEndpoint(ws::StudioGateway& gateway) : gateway_(gateway) {}

  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    // The socket and the request are moved out of up, so neither can be used from it afterwards;
    // remote_addr is passed as it stands.
    boost::beast::tcp_stream stream(std::move(up.socket));
    // Made before it is awaited: no argument with a destructor is part of
    // the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  ws::StudioGateway& gateway_;
};

// What comes as a reference must exist, while the workflow and simulation pointers may be null and
// are passed on unchecked. ProjectsDeps is given addresses, so the objects behind them must
// outlive the handler built from it.
server::projectapi::ProjectsDeps HandlerDeps(event::Bus& bus, agent::runtime::Service& runtime,
                                             app::Conversations& conversations, app::Projects& projects,
                                             app::Runs& runs, app::Workflows& workflows, app::Maps& maps,
                                             app::StudioSnapshots& studio,
                                             server::projectapi::WorkflowApplication* workflow,
                                             server::projectapi::ProjectSimulationLifecycle* simulation,
                                             server::projectapi::ProjectListCache* project_lists, log::Logger logger) {
  server::projectapi::ProjectsDeps deps;
  deps.projects = &projects;
  deps.conversations = &conversations;
  deps.runs = &runs;
  deps.workflows = &workflows;
  deps.maps = &maps;
  deps.studio = &studio;
  deps.run_control = &runtime;
  deps.events = &bus;
  deps.workflow = workflow;
  deps.simulation = simulation;
  deps.project_lists = project_lists;
  deps.logger = std::move(logger);
  return deps;
}

}  // namespace

// Members are built in the order they are declared, whatever the order of the initializer list,
// and destroyed in reverse. access must therefore stand above gateway, and the app services and
// project_lists above handler, because the later member is given the address of the earlier one.
struct StudioWiring::Parts {
  // logger is passed on without a move, because members built later still need it, while verify
  // has a single user and is moved. The one interactions pointer fills both replies and
  // structured, so a null leaves the gateway without either.
  Parts(StoreAreas& areas, event::Bus& bus, agent::runtime::Service& runtime,
        server::projectapi::WorkflowApplication* workflow, server::projectapi::ProjectSimulationLifecycle* simulation,
        interaction::Service* interactions, ws::Hub& hub, event::ProjectEventReplayer* replayer,
        server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger)
      : access(areas.project_access),
        conversations(
            areas.conversations, runtime.Clock(),
            [&runtime](const std::string& session_id) { return runtime.InitializeSessionModels(session_id); }, &runtime,
            logger),
        projects(areas.projects, areas.contexts, areas.project_access),
        runs(areas.runs, areas.events),
        workflows(areas.workflows, areas.proposals),
        maps(areas.maps, areas.map_queries, areas.map_updates, runtime.Clock()),
        studio(areas.studio, areas.proposals, areas.workflows, areas.maps, areas.map_queries),
        project_lists(areas.projects_version),
        handler(HandlerDeps(bus, runtime, conversations, projects, runs, workflows, maps, studio, workflow, simulation,
                            &project_lists, logger),
                runtime.Clock()),
        gateway(
            hub, std::move(verify),
            ws::StudioServices{.chat = runtime, .runs = &runtime, .replies = interactions, .structured = interactions},
            replayer, &access, logger,
            ws::StudioGateway::Options{.conn = {}, .blocking = io.impl().workers.get_executor()}) {}

  StoreStudioAccess access;
  app::Conversations conversations;
  app::Projects projects;
  app::Runs runs;
  app::Workflows workflows;
  app::Maps maps;
  app::StudioSnapshots studio;
  server::projectapi::ProjectListCache project_lists;
  server::projectapi::ProjectsHandler handler;
  // Last: its destructor waits for the message tasks.
  ws::StudioGateway gateway;
};

StudioWiring::StudioWiring(StoreAreas& areas, event::Bus& bus, agent::runtime::Service& runtime,
                           server::projectapi::WorkflowApplication* workflow,
                           server::projectapi::ProjectSimulationLifecycle* simulation,
                           interaction::Service* interactions, ws::Hub& hub, event::ProjectEventReplayer* replayer,
                           server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger)
    : parts_(std::make_unique<Parts>(areas, bus, runtime, workflow, simulation, interactions, hub, replayer, io,
                                     std::move(verify), std::move(logger))) {}

// Defined here because unique_ptr needs the complete Parts to delete it, and the header only
// declares that type. Deleting Parts destroys gateway first, and that is where the waiting
// happens.
StudioWiring::~StudioWiring() = default;

server::api::RouteModule StudioWiring::Routes() { return server::projectapi::ProjectRoutes(parts_->handler); }

// Hands back the result of Add, so the caller has to check it to know that the path was added.
core::Status StudioWiring::MountGateways(server::http::WsRoutes& routes) {
  return routes.Add("/ws/studio", std::make_shared<StudioEndpoint>(parts_->gateway));
}

void StudioWiring::WaitMessages() { parts_->gateway.WaitMessages(); }

bool StudioWiring::WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
  return parts_->gateway.WaitMessagesStarted(n, deadline);
}

}  // namespace talveron::bootstrap
