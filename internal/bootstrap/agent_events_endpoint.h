// "/ws/agent-events" on the WebSocket listener: the agent-events gateway
// behind the listener's endpoint interface, with tokens checked by the
// authentication service.
#pragma once

#include <memory>

#include "internal/ws/upgrade_request.h"

namespace talveron::server::auth {
class Service;
}
namespace talveron::server::http {
class IoRuntime;
class WsEndpoint;
}  // namespace talveron::server::http
namespace talveron::ws {
class AgentEventsGateway;
}

namespace talveron::bootstrap {

// ValidateToken of auth as the gateways' token check: a refusal of the
// service (missing, unknown or expired token) carries its code and message
// as ws::AuthRefusal; any other error stays an internal failure. It reads
// the store: the gateway calls it on the worker pool.
ws::TokenVerifier AuthTokenVerifier(server::auth::Service& auth);

// The listener's endpoint for gateway, which must outlive it.
std::shared_ptr<server::http::WsEndpoint> AgentEventsEndpoint(ws::AgentEventsGateway& gateway);

}  // namespace talveron::bootstrap
