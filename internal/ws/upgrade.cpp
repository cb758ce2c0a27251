/*
 * Connects Beast's request, response and stream types to the plain string checks of the upgrade. A
 * request passes CheckUpgrade and ExtractToken first; then either ErrorResponse builds the HTTP
 * answer or ApplyUpgradeSettings readies the stream, which must happen before the handshake is
 * accepted.
 */
#include "internal/ws/upgrade.h"

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace talveron::ws {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

std::optional<HttpRefusal> CheckUpgrade(const UpgradeRequest& request) {
  if (!websocket::is_upgrade(request)) return HttpRefusal{400, "WS_UPGRADE_INVALID", "不是有效的 WebSocket 升级请求"};
  // An absent header reads as an empty string, and OriginAllowed accepts an empty origin.
  if (!OriginAllowed(request[http::field::origin], request[http::field::host])) {
    return HttpRefusal{403, "WS_ORIGIN_FORBIDDEN", "WebSocket 请求来源与服务地址不一致"};
  }
  return std::nullopt;
}

TokenSource ExtractToken(const UpgradeRequest& request) {
  return ExtractToken(request.target(), request[http::field::sec_websocket_protocol]);
}

http::response<http::string_body> ErrorResponse(const HttpRefusal& refusal, unsigned http_version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), http_version};
  res.set(http::field::content_type, "application/json");
  res.body() = ErrorBody(refusal.code, refusal.message);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

void ApplyUpgradeSettings(WebSocket& ws, const TokenSource& token) {
  websocket::permessage_deflate deflate;
  deflate.server_enable = false;
  deflate.client_enable = false;
  ws.set_option(deflate);
  std::string chosen = token.subprotocol;
  // The decorator runs later, while the handshake response is built, so it owns a copy of the
  // subprotocol. The copy is empty when the token came from the query, and then no subprotocol
  // header is sent.
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
}

}  // namespace talveron::ws
