// The route table of the WebSocket listener: exact paths, each served by one
// endpoint (a gateway). Any other path on the WebSocket address answers 404.
//
// Gateways implement WsEndpoint (ws_endpoint.h, which brings in Beast); the
// wiring adds them here before the listener starts:
//
//   routes->Add("/ws/agent-events", std::make_shared<AgentEventsGateway>(...));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::server::http {

class WsEndpoint;

class WsRoutes {
 public:
  // Adds an exact path (query not included). A path given twice, or one
  // not beginning with "/", is refused.
  core::Status Add(std::string path, std::shared_ptr<WsEndpoint> endpoint);
  // The endpoint of exactly this path, or null.
  std::shared_ptr<WsEndpoint> Find(std::string_view path) const;
  std::vector<std::string> Paths() const;

 private:
  std::map<std::string, std::shared_ptr<WsEndpoint>, std::less<>> routes_;
};

}  // namespace talveron::server::http
