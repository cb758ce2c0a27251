/*
 * Runs a gateway under test behind real loopback connections and provides a plain HTTP client for
 * checking its answers. An accept loop spawns one coroutine per connection, which reads the
 * upgrade request and passes it on together with the socket. Stopping ends the threads before the
 * members they use are destroyed.
 */
#include "internal/ws/gateway_testing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TokenVerifier OneUserVerifier(std::string token) {
  return [token = std::move(token)](std::string_view given) -> core::Result<std::string> {
    if (given == token) return std::string("u1");
    return core::Fail(core::Error::New("访问令牌无效").WithData(AuthRefusal{"AUTH_TOKEN_INVALID", "访问令牌无效"}));
  };
}

TestGatewayServer::TestGatewayServer(std::function<UpgradeGateway&()> gateway) : gateway_(std::move(gateway)) {
  asio::co_spawn(ioc_, Listen(), asio::detached);
  // The accept loop is already queued here, and work_ keeps run() from returning while no handler
  // is pending.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

TestGatewayServer::~TestGatewayServer() { Stop(); }

// May run twice, by the test and then by the destructor: joined threads are skipped. Unfinished
// connections stay suspended; nothing waits for them.
void TestGatewayServer::Stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::string TestGatewayServer::Host() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }

std::pair<int, std::string> TestGatewayServer::RawUpgrade(
    const std::string& target, const std::vector<std::pair<http::field, std::string>>& headers) const {
  // The calls below block on this private context, so they need no thread running it.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(endpoint());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, Host());
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  // Applied last: set replaces a field of the same name, so a caller can override the defaults
  // above.
  for (const auto& [field, value] : headers) req.set(field, value);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

asio::awaitable<void> TestGatewayServer::Listen() {
  for (;;) {
    // A strand per connection keeps its handlers from running at once on the two threads.
    auto socket = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::use_awaitable);
    asio::co_spawn(socket.get_executor(), Session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> TestGatewayServer::Session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string remote = "127.0.0.1";
  co_await gateway_().Handle(std::move(stream), std::move(request), std::move(remote));
}

}  // namespace talveron::ws
