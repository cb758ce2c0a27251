// What a WebSocket gateway implements, and the helpers it uses. Includes
// Beast: only gateways and the listener include this header.
//
// The listener reads the HTTP request of a path of the route table, then
// hands the connection over with Serve; the connection is the endpoint's
// from then on (the listener's time limits are cleared) and is closed when
// Serve returns. Serve runs on the connection's I/O thread and must never
// block there: store and service calls go through RunBlocking.
//
//   boost::asio::awaitable<void> Serve(http::WsUpgrade& up) override {
//     std::string token = http::Query::Parse(up.RawQuery()).Get("token");
//     auto check = [&] { return auth_.ValidateToken(token); };
//     auto user = co_await http::RunBlocking(up.workers, check);
//     if (!user) { co_await http::RefuseUpgrade(up, 401, code, message); co_return; }
//     boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(up.socket));
//     co_await ws.async_accept(up.request, boost::asio::use_awaitable);
//     ...
//   }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

#include "internal/server/http/run_blocking.h"

namespace talveron::server::http {

struct WsUpgrade {
  // The connection, on its I/O context, without time limits. An endpoint that
  // keeps it moves it away; a socket left here is closed after Serve.
  boost::asio::ip::tcp::socket socket;
  // Bytes the listener read past the request (the client's first frames).
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string path;         // decoded, without the query
  std::string remote_addr;  // "ip:port"
  // The worker pool of blocking calls.
  boost::asio::any_io_executor workers;

  // The raw query of the request target ("token=...&session_id=...").
  std::string RawQuery() const;
};

class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;
  virtual boost::asio::awaitable<void> Serve(WsUpgrade& upgrade) = 0;
};

// Answers the request without upgrading: status and the API's error object
// {"error": {"code", "message"}}, then closes the connection.
boost::asio::awaitable<void> RefuseUpgrade(WsUpgrade& upgrade, unsigned status, std::string_view code,
                                           std::string_view message);

}  // namespace talveron::server::http
