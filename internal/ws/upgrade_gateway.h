// The skeleton every WebSocket gateway shares: the checks before the
// upgrade (off the I/O threads when a worker pool is given), the HTTP
// refusal or the upgrade, then serving the upgraded stream. A gateway
// derives from UpgradeGateway and supplies the two hooks, Admit and Serve;
// one that must reach the network before it answers (the simulation
// stream's upstream) also supplies Prepare and Release.
//
// A listener mounts a gateway in one of two ways:
//   - co_await gateway.Handle(std::move(stream), request, remote): checks,
//     answers a refusal, upgrades and serves;
//   - or it calls Admit, answers a refusal with ErrorResponse itself,
//     accepts the upgrade after ApplyUpgradeSettings(ws, admission.token)
//     and hands the stream to Serve.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/ws/conn_io.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// What the checks before the upgrade established.
struct Admission {
  std::string user_id;
  std::string session_id;  // may be empty: only events without conversation and project
  std::string project_id;  // the project a Studio connection follows
  TokenSource token;
  std::string upstream_url;  // the runtime stream a simulation stream relays
  // What Prepare made for Serve (of the gateway's own type); released
  // with the admission.
  std::shared_ptr<void> prepared;
};

class UpgradeGateway {
 public:
  virtual ~UpgradeGateway() = default;
  UpgradeGateway(const UpgradeGateway&) = delete;
  UpgradeGateway& operator=(const UpgradeGateway&) = delete;

  // The checks before the upgrade; a refusal is answered before any
  // upgrade. May read the store: Handle runs it on the worker pool.
  virtual std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) = 0;
  // Serves an upgraded connection until it ends. remote is the client's
  // address, for logs.
  virtual boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) = 0;
  // After Admit and before the upgrade, on the connection's executor: work
  // on the network that may still refuse the request (answered as a
  // refusal of Admit). None by default.
  virtual boost::asio::awaitable<std::optional<HttpRefusal>> Prepare(Admission& admission,
                                                                     boost::asio::any_io_executor executor);
  // Undoes Prepare when the upgrade failed and Serve will not run. Nothing
  // by default.
  virtual boost::asio::awaitable<void> Release(Admission& admission);

  // The whole request: Admit (on blocking when set) and Prepare, the
  // refusal answer (ErrorResponse, then the sending side shut) or the
  // upgrade (ApplyUpgradeSettings with the admission's token), then Serve.
  // A failed upgrade is Released and ends the request, logged at warn level
  // as upgrade_failed_log (not logged when it is empty).
  boost::asio::awaitable<void> Handle(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::string_body> request,
                                      std::string remote);

 protected:
  UpgradeGateway(boost::asio::any_io_executor blocking, log::Logger logger, std::string upgrade_failed_log)
      : blocking_(std::move(blocking)),
        upgrade_logger_(std::move(logger)),
        upgrade_failed_log_(std::move(upgrade_failed_log)) {}

 private:
  boost::asio::any_io_executor blocking_;
  log::Logger upgrade_logger_;
  std::string upgrade_failed_log_;
};

}  // namespace talveron::ws
