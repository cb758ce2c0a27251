/*
 * Opens a listening socket in the order open, options, bind, listen, and turns the first fatal
 * error into a message naming its step. The address returned is read back from the socket, so a
 * configured port 0 comes back as the port the system chose.
 */
#include "internal/server/http/listen_socket.h"

#include <boost/asio/ip/v6_only.hpp>

namespace talveron::server::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

core::Result<std::string> Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep, const std::string& addr) {
  boost::system::error_code ec;
  auto fail = [&](const char* what) { return core::Fail("监听 " + addr + " 失败: " + what + ": " + ec.message()); };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("open");
  if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
    // Has to precede bind. Failure is tolerated, leaving the system's default.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return EndpointText(acceptor.local_endpoint(ec));
}

}  // namespace talveron::server::http
