#include "internal/bootstrap/agent_events_endpoint.h"

#include <string>
#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "internal/server/auth/errors.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/ws_endpoint.h"
#include "internal/ws/gateway.h"

namespace talveron::bootstrap {

namespace {

class GatewayEndpoint final : public server::http::WsEndpoint {
 public:
  explicit GatewayEndpoint(ws::AgentEventsGateway& gateway) : gateway_(gateway) {}

  boost::asio::awaitable<void> Serve(server::http::WsUpgrade& up) override {
    // Clients send no frame before the upgrade's answer: what the listener
    // read past the request is not part of the conversation.
    boost::beast::tcp_stream stream(std::move(up.socket));
    // The coroutine is made before it is awaited, so that no argument with
    // a destructor is part of the co_await expression.
    auto handling = gateway_.Handle(std::move(stream), std::move(up.request), up.remote_addr);
    co_await std::move(handling);
  }

 private:
  ws::AgentEventsGateway& gateway_;
};

}  // namespace

ws::TokenVerifier AuthTokenVerifier(server::auth::Service& auth) {
  return [&auth](std::string_view token) -> core::Result<std::string> {
    auto user = auth.ValidateToken(std::string(token));
    if (user) return user;
    if (const server::auth::Refusal* refusal = server::auth::AsRefusal(user.error())) {
      return core::Fail(user.error().WithData(ws::AuthRefusal{refusal->code, refusal->message}));
    }
    return user;
  };
}

std::shared_ptr<server::http::WsEndpoint> AgentEventsEndpoint(ws::AgentEventsGateway& gateway) {
  return std::make_shared<GatewayEndpoint>(gateway);
}

}  // namespace talveron::bootstrap
