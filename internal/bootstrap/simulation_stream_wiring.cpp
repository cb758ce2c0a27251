/*
 * Puts the simulation stream relay behind a WebSocket route. MountGateways adds an endpoint that
 * turns an upgraded socket into a stream and hands it to the gateway. The gateway reaches the
 * project check and the runtime's stream addresses through two small adapters. Adapters and
 * gateway live together in one heap object, because they refer to each other by address. CloseAll
 * has to come before the wiring is destroyed, so that no relay still uses them.
 */
#include "internal/bootstrap/simulation_stream_wiring.h"

#include <string>
#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/bootstrap/simulation_wiring.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/server/http/ws_routes.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/viewer_scene.h"
#include "internal/store/project_access.h"
#include "internal/ws/simulation_stream_gateway.h"

namespace talveron::bootstrap {
// Named, not anonymous: the wiring's parts hold them.
namespace simulation_stream_adapters {

// The project access rules: the user's project, not archived.
class StreamAccess final : public ws::SimulationStreamAccess {
 public:
  explicit StreamAccess(store::ProjectAccess& access) : access_(access) {}
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    return access_.ProjectOwnedByUser(user_id, project_id);
  }

 private:
  store::ProjectAccess& access_;
};

// The runtime's stream addresses of the project's active scene.
class StreamSources final : public ws::SimulationStreamSources {
 public:
  explicit StreamSources(SimulationServices& simulation) : simulation_(simulation) {}
  core::Result<std::string> ScenePoseURL(const std::string& project_id, const std::string& instance_id) override {
    // Pose addresses come from the viewer part of the services, sensor frames from the scene part;
    // each is asked for at the call and not kept.
    return simulation_.Viewer().ScenePoseURL(project_id, instance_id);
  }
  core::Result<std::string> SensorFramesURL(const std::string& project_id, const std::string& instance_id,
                                            const std::string& robot_id, const std::string& sensor_id) override {
    return simulation_.Scenes().SensorFramesURL(project_id, instance_id, robot_id, sensor_id);
  }

 private:
  SimulationServices& simulation_;
};

class StreamEndpoint final : public server::http::WsEndpoint {
 public:
  explicit StreamEndpoint(ws::SimulationStreamGateway& gateway) : gateway_(gateway) {}

  // The socket and the request are moved out, so the caller must not use them afterwards. As a
  // coroutine holding up by reference, it needs up to stay alive until it has finished.
  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    boost::beast::tcp_stream stream(std::move(up.socket));
    // Made before it is awaited: no argument with a destructor is part of
    // the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  ws::SimulationStreamGateway& gateway_;
};

}  // namespace simulation_stream_adapters

using simulation_stream_adapters::StreamAccess;
using simulation_stream_adapters::StreamEndpoint;
using simulation_stream_adapters::StreamSources;

struct SimulationStreamWiring::Parts {
  Parts(SimulationServices& simulation, store::ProjectAccess& project_access, server::http::IoRuntime& io,
        ws::TokenVerifier verify, log::Logger logger)
      : access(project_access),
        sources(simulation),
        gateway(std::move(verify), access, sources, std::move(logger),
                ws::SimulationStreamGateway::Options{.timers = nullptr, .blocking = io.impl().workers.get_executor()}) {
  }

  // Built in this order and destroyed in reverse: the gateway takes references to both adapters,
  // so they must exist before it and outlast it.
  StreamAccess access;
  StreamSources sources;
  ws::SimulationStreamGateway gateway;
};

SimulationStreamWiring::SimulationStreamWiring(SimulationServices& simulation, store::ProjectAccess& access,
                                               server::http::IoRuntime& io, ws::TokenVerifier verify,
                                               log::Logger logger)
    : parts_(std::make_unique<Parts>(simulation, access, io, std::move(verify), std::move(logger))) {}

// Defaulted here and not in the header, because deleting Parts needs its full definition.
SimulationStreamWiring::~SimulationStreamWiring() = default;

core::Status SimulationStreamWiring::MountGateways(server::http::WsRoutes& routes) {
  // The endpoint is shared with the routes but only refers to the gateway, so the routes must not
  // serve this path once the wiring is gone.
  return routes.Add("/ws/simulation-stream", std::make_shared<StreamEndpoint>(parts_->gateway));
}

bool SimulationStreamWiring::CloseAll(std::chrono::steady_clock::time_point deadline) {
  // Closing comes first because it also refuses new relays; otherwise fresh ones could keep the
  // wait below busy until the deadline.
  parts_->gateway.CloseAll();
  return parts_->gateway.WaitEmpty(deadline);
}

}  // namespace talveron::bootstrap
