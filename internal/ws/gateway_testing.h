// The listener of the gateway tests: a real socket on 127.0.0.1 served by
// two threads, each accepted connection's upgrade request read and handed
// to a gateway, as the server's listener hands it.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/ws/upgrade_gateway.h"
#include "internal/ws/upgrade_request.h"

namespace talveron::ws {

// Takes token as user "u1"'s and refuses any other token as invalid
// (AUTH_TOKEN_INVALID).
TokenVerifier OneUserVerifier(std::string token);

class TestGatewayServer {
 public:
  // gateway names the gateway of the next connection; it is asked once a
  // connection's request has been read, so the gateway may be made after
  // this server (it must go before the server's context: its connections
  // hold sockets of it).
  explicit TestGatewayServer(std::function<UpgradeGateway&()> gateway);
  // Stop() if not done yet.
  ~TestGatewayServer();
  TestGatewayServer(const TestGatewayServer&) = delete;
  TestGatewayServer& operator=(const TestGatewayServer&) = delete;

  // Stops serving and joins the threads; call it before the gateway goes.
  void Stop();

  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  // "127.0.0.1:<port>", the Host of a request.
  std::string Host() const;
  // The answer to an upgrade request of target sent over a plain socket,
  // with headers set on it: its status and body.
  std::pair<int, std::string> RawUpgrade(
      const std::string& target,
      const std::vector<std::pair<boost::beast::http::field, std::string>>& headers = {}) const;

 private:
  boost::asio::awaitable<void> Listen();
  boost::asio::awaitable<void> Session(boost::beast::tcp_stream stream);

  std::function<UpgradeGateway&()> gateway_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  boost::asio::ip::tcp::acceptor acceptor_{
      ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads_;
};

}  // namespace talveron::ws
