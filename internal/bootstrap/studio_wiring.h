// The project side of the server: the /ws/studio gateway and the project
// routes of the API (projects, their bindings and memory, conversations and
// runs), over the store areas and the agent runtime, the plan proposal
// and workflow routes over the workflow service.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/server/api/router.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
class ProjectEventReplayer;
}  // namespace talveron::event
namespace talveron::ws {
class Hub;
}  // namespace talveron::ws
namespace talveron::interaction {
class Service;
}
namespace talveron::agent::runtime {
class Service;
}
namespace talveron::server::http {
class IoRuntime;
class WsRoutes;
}  // namespace talveron::server::http
namespace talveron::server::projectapi {
class ProjectSimulationLifecycle;
class WorkflowApplication;
}  // namespace talveron::server::projectapi

namespace talveron::bootstrap {

struct StoreAreas;

class StudioWiring {
 public:
  // Everything given must outlive the wiring; interactions may be null (no
  // interaction answers on /ws/studio). Gateway checks and replays run on io's worker pool. The
  // plan proposal actions answer 503 without a workflow service; without a
  // simulation lifecycle a project cannot be created with a runtime
  // preference and archiving releases nothing.
  StudioWiring(StoreAreas& areas, event::Bus& bus, agent::runtime::Service& runtime,
               server::projectapi::WorkflowApplication* workflow,
               server::projectapi::ProjectSimulationLifecycle* simulation, interaction::Service* interactions,
               ws::Hub& hub, event::ProjectEventReplayer* replayer, server::http::IoRuntime& io,
               ws::TokenVerifier verify, log::Logger logger);
  // Waits for the Studio chat message tasks still running.
  ~StudioWiring();
  StudioWiring(const StudioWiring&) = delete;
  StudioWiring& operator=(const StudioWiring&) = delete;

  // The project, conversation, run, plan proposal and workflow routes of
  // the API.
  server::api::RouteModule Routes();
  // Adds "/ws/studio" to the WebSocket listener's table.
  core::Status MountGateways(server::http::WsRoutes& routes);
  // Waits until the Studio chat message tasks started so far have ended.
  void WaitMessages();
  // Waits until n Studio chat message tasks have been started in all, or
  // deadline passes; true when they have.
  bool WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
