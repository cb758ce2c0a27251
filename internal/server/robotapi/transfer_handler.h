// The pilot transfer route "/pilot/v1/transfers/<token>" (every method):
// skill package and input artifact downloads (GET) and artifact uploads
// (PUT) under the tokens the robot service grants. A streaming route: the
// upload body goes to the artifact store and the downloads come from disk
// in pieces, never whole in memory.
//
// The authentication middleware has checked the pilot credential and put
// the pilot instance id into the request context. Error answers are plain
// text.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/stream.h"

namespace talveron::app {
class Robots;
}
namespace talveron::robot {
class Service;
}

namespace talveron::server::robotapi {

// The metadata text of artifacts uploaded by pilots.
inline constexpr std::string_view kPilotArtifactMetadata = R"({"source":"pilot"})";

class TransferHandler final : public http::StreamHandler {
 public:
  // Both must outlive the handler.
  TransferHandler(robot::Service& service, app::Robots& robots) : service_(service), robots_(robots) {}

  boost::asio::awaitable<void> Serve(http::StreamExchange& exchange) override;

 private:
  robot::Service& service_;
  app::Robots& robots_;
};

// The route module of "/pilot/v1/transfers/*".
api::RouteModule TransferRoutes(TransferHandler& handler);

}  // namespace talveron::server::robotapi
