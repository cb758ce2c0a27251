// The Beast side of the upgrade of the event WebSocket routes: the checks
// the WebSocket layer makes, the settings of the upgraded stream and the
// HTTP error answer before the upgrade. Included only by the listener's
// route code and the tests.
#pragma once

#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/ws/conn_io.h"
#include "internal/ws/upgrade_request.h"

namespace talveron::ws {

using UpgradeRequest = boost::beast::http::request_header<>;

// The refusal of the WebSocket layer itself: 400 for a request that is not
// a valid WebSocket upgrade, 403 for an Origin naming another host.
std::optional<HttpRefusal> CheckUpgrade(const UpgradeRequest& request);

// The token source of the request (query parameter token, else a "bearer."
// subprotocol entry).
TokenSource ExtractToken(const UpgradeRequest& request);

// The error answer before an upgrade: the status, Content-Type
// "application/json" and ErrorBody.
boost::beast::http::response<boost::beast::http::string_body> ErrorResponse(const HttpRefusal& refusal,
                                                                            unsigned http_version, bool keep_alive);

// Settings before accepting the upgrade: the chosen subprotocol is the
// token's "bearer." entry or none, compression is off.
void ApplyUpgradeSettings(WebSocket& ws, const TokenSource& token);

}  // namespace talveron::ws
