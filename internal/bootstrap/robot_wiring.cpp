/*
 * Builds the robot side of the server as one heap block of objects that refer to each other, and
 * hands it out through three accessors, an API route module and two WebSocket endpoints. The
 * service is built on the store areas and the event publisher; the HTTP handlers and both gateways
 * are then built on that service. Routes and endpoints hold plain pointers or references into the
 * block, so the wiring must outlive the router and the listener table that received them.
 */
#include "internal/bootstrap/robot_wiring.h"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/app/robots.h"
#include "internal/bootstrap/robot_event_publisher.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/robot/enrollments.h"
#include "internal/robot/service.h"
#include "internal/robot/skill_packages.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/server/http/ws_routes.h"
#include "internal/server/robotapi/ability_debug_handler.h"
#include "internal/server/robotapi/desired_skill_handler.h"
#include "internal/server/robotapi/enrollment_handler.h"
#include "internal/server/robotapi/execution_handler.h"
#include "internal/server/robotapi/execution_stop_handler.h"
#include "internal/server/robotapi/robots_handler.h"
#include "internal/server/robotapi/skill_package_handler.h"
#include "internal/server/robotapi/transfer_handler.h"
#include "internal/ws/device_gateway.h"
#include "internal/ws/pilot_gateway.h"
#include "pkg/core/clock.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::bootstrap {

namespace {

// A gateway with Handle(stream, request, remote) behind the listener's
// endpoint interface.
template <typename Gateway>
class RobotGatewayEndpoint final : public server::http::WsEndpoint {
 public:
  explicit RobotGatewayEndpoint(Gateway& gateway) : gateway_(gateway) {}

  // Takes the socket and the request out of up by moving them, so the caller must not use either
  // after this call.
  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    boost::beast::tcp_stream stream(std::move(up.socket));
    // Made before it is awaited: no argument with a destructor is part of
    // the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  // Not owned: the shared_ptr in the route table keeps this endpoint alive but not the gateway
  // behind it, which lives in Parts.
  Gateway& gateway_;
};

// Passes addresses and copies no area, so the service built from the result depends on areas
// staying alive.
robot::StoreAreas RobotAreas(StoreAreas& areas) {
  return {.pilots = &areas.robot_pilots,
          .executions = &areas.robot_executions,
          .skill_packages = &areas.robot_skill_packages,
          .enrollments = &areas.enrollments,
          .runtime_instances = &areas.runtime_instances,
          .admission = &areas.admission,
          .runs = &areas.runs,
          .workflows = &areas.workflows,
          .projects = &areas.projects,
          .artifacts = &areas.artifacts};
}

}  // namespace

// Members are built in the order they are declared and destroyed in reverse. Each takes references
// just to members above it, for example executions needs service, robots and handler. Moving a
// member up past one it uses would hand it an object that is not built yet.
struct RobotWiring::Parts {
  // verify is moved because devices is its one user, while logger is passed on unmoved because
  // service, devices and pilots all take it.
  Parts(StoreAreas& areas, event::Bus& bus, server::http::IoRuntime& io, ws::TokenVerifier verify, log::Logger logger)
      : publisher(bus, core::SystemClock()),
        service(RobotAreas(areas), publisher, core::SystemClock(), logger),
        robots(areas.robot_executions, areas.robot_skill_packages, areas.enrollments, areas.artifacts, areas.projects),
        handler(service, robots),
        transfers(service, robots),
        executions(service, robots, handler),
        execution_stops(service, robots, handler),
        enrollments(areas.enrollments, core::SystemClock()),
        claim_limiter(core::SystemClock(), server::robotapi::kClaimFailureLimit, server::robotapi::kClaimFailureWindow),
        enrollment_handler(enrollments, robots, claim_limiter),
        devices([svc = &service](int64_t after) { return svc->SubscribeDevices(after); }, std::move(verify), logger,
                ws::DeviceGateway::Options{.timers = nullptr, .blocking = io.impl().workers.get_executor()}),
        pilots(service, enrollments, logger, core::SystemClock(),
               ws::PilotGateway::Options{.timers = nullptr, .blocking = io.impl().workers.get_executor()}),
        skill_packages(areas.robot_skill_packages, areas.robot_pilots, core::SystemClock()),
        skill_handler(skill_packages),
        desired_skills(service),
        ability_debug(service) {}

  RobotEventPublisher publisher;
  robot::Service service;
  app::Robots robots;
  server::robotapi::RobotsHandler handler;
  server::robotapi::TransferHandler transfers;
  server::robotapi::ExecutionHandler executions;
  server::robotapi::ExecutionStopHandler execution_stops;
  robot::PilotEnrollments enrollments;
  // One limiter for the whole process, handed to the enrollment handler, so failed claims from
  // separate requests count together.
  server::auth::AttemptLimiter claim_limiter;
  server::robotapi::EnrollmentHandler enrollment_handler;
  // Its subscribe callback captures the address of service, so Parts must not be relocated once
  // built; the unique_ptr in RobotWiring keeps it at one address.
  ws::DeviceGateway devices;
  ws::PilotGateway pilots;
  robot::SkillPackages skill_packages;
  server::robotapi::SkillPackageHandler skill_handler;
  server::robotapi::DesiredSkillHandler desired_skills;
  server::robotapi::AbilityDebugHandler ability_debug;
};

RobotWiring::RobotWiring(StoreAreas& areas, event::Bus& bus, server::http::IoRuntime& io, ws::TokenVerifier verify,
                         log::Logger logger)
    : parts_(std::make_unique<Parts>(areas, bus, io, std::move(verify), std::move(logger))) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Parts
// type.
RobotWiring::~RobotWiring() = default;

robot::Service& RobotWiring::Service() { return parts_->service; }

robot::PilotEnrollments& RobotWiring::Enrollments() { return parts_->enrollments; }

robot::SkillPackages& RobotWiring::SkillPackages() { return parts_->skill_packages; }

// The returned module captures a raw pointer to Parts. Calling it registers handlers that live
// there, so the wiring must exist when it is called and while its routes are served.
server::api::RouteModule RobotWiring::Routes() {
  return [parts = parts_.get()](const server::http::Group& root, const server::http::Group& api) {
    server::robotapi::EnrollmentRoutes(parts->enrollment_handler)(root, api);
    server::robotapi::DeviceRoutes(parts->handler)(root, api);
    server::robotapi::RobotSkillRoutes(parts->skill_handler)(root, api);
    server::robotapi::TransferRoutes(parts->transfers)(root, api);
    server::robotapi::ExecutionRoutes(parts->executions)(root, api);
    server::robotapi::ExecutionStopRoutes(parts->execution_stops)(root, api);
    server::robotapi::DesiredSkillRoutes(parts->desired_skills)(root, api);
    server::robotapi::AbilityDebugRoutes(parts->ability_debug)(root, api);
  };
}

// Stops at the first refusal and returns that status. If the second Add is refused, "/ws/devices"
// stays in the table, since nothing here takes it out again.
core::Status RobotWiring::MountGateways(server::http::WsRoutes& routes) {
  if (auto added =
          routes.Add("/ws/devices", std::make_shared<RobotGatewayEndpoint<ws::DeviceGateway>>(parts_->devices));
      !added) {
    return added;
  }
  // The path comes from the pilot protocol's own constant, so the listener and the protocol header
  // cannot drift apart.
  return routes.Add(std::string(pilotproto::kWebSocketPath),
                    std::make_shared<RobotGatewayEndpoint<ws::PilotGateway>>(parts_->pilots));
}

}  // namespace talveron::bootstrap
