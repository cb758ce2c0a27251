#include "internal/bootstrap/studio_wiring.h"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/agent/runtime/service.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/server/http/ws_routes.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/ws/studio_access.h"
#include "internal/ws/studio_gateway.h"

namespace talveron::bootstrap {

namespace {

class StudioEndpoint final : public server::http::WsEndpoint {
 public:
  explicit StudioEndpoint(ws::StudioGateway& gateway) : gateway_(gateway) {}

  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    boost::beast::tcp_stream stream(std::move(up.socket));
    // Made before it is awaited: no argument with a destructor is part of
    // the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  ws::StudioGateway& gateway_;
};

server::projectapi::ProjectsDeps HandlerDeps(store::Store& store, event::Bus& bus, agent::runtime::Service& runtime,
                                             server::projectapi::WorkflowApplication* workflow,
                                             server::projectapi::ProjectSimulationLifecycle* simulation,
                                             log::Logger logger) {
  server::projectapi::ProjectsDeps deps;
  deps.store = &store;
  deps.runtime = &runtime;
  deps.initialize_session = [&runtime](const std::string& session_id) {
    return runtime.InitializeSessionModels(session_id);
  };
  deps.events = &bus;
  deps.workflow = workflow;
  deps.simulation = simulation;
  deps.logger = std::move(logger);
  return deps;
}

}  // namespace

struct StudioWiring::Parts {
  Parts(store::Store& store, event::Bus& bus, agent::runtime::Service& runtime,
        server::projectapi::WorkflowApplication* workflow, server::projectapi::ProjectSimulationLifecycle* simulation,
        ws::InteractionReplyHandler* replies, ws::Hub& hub, event::ProjectEventReplayer* replayer,
        server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger)
      : access(store),
        handler(HandlerDeps(store, bus, runtime, workflow, simulation, logger)),
        gateway(hub, std::move(verify), &runtime, replies, replayer, &access, logger,
                ws::StudioGateway::Options{.conn = {}, .blocking = io.impl().workers.get_executor()}) {}

  ws::StoreStudioAccess access;
  server::projectapi::ProjectsHandler handler;
  // Last: its destructor waits for the message tasks.
  ws::StudioGateway gateway;
};

StudioWiring::StudioWiring(store::Store& store, event::Bus& bus, agent::runtime::Service& runtime,
                           server::projectapi::WorkflowApplication* workflow,
                           server::projectapi::ProjectSimulationLifecycle* simulation,
                           ws::InteractionReplyHandler* replies, ws::Hub& hub, event::ProjectEventReplayer* replayer,
                           server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger)
    : parts_(std::make_unique<Parts>(store, bus, runtime, workflow, simulation, replies, hub, replayer, io,
                                     std::move(verify), std::move(logger))) {}

StudioWiring::~StudioWiring() = default;

server::api::RouteModule StudioWiring::Routes() { return server::projectapi::ProjectRoutes(parts_->handler); }

core::Status StudioWiring::MountGateways(server::http::WsRoutes& routes) {
  return routes.Add("/ws/studio", std::make_shared<StudioEndpoint>(parts_->gateway));
}

void StudioWiring::WaitMessages() { parts_->gateway.WaitMessages(); }

bool StudioWiring::WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
  return parts_->gateway.WaitMessagesStarted(n, deadline);
}

}  // namespace talveron::bootstrap
