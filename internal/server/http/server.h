// The two listeners of the server: the HTTP API (one Handler, usually the
// router) and the WebSocket endpoints (a WsRoutes table). Both run on an
// IoRuntime; each connection is a coroutine, never a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/server/http/handler.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/ws_routes.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::server::http {

struct ServerOptions {
  // "host:port"; an empty host listens on every interface (":8080"),
  // port 0 picks a free port (LocalAddr tells which).
  std::string addr;
  // Reading one request (waiting for it on a kept-alive connection
  // included), and writing one answer; 0 = no limit.
  core::Duration read_timeout{};
  core::Duration write_timeout{};
  size_t max_header_bytes = 1 << 20;
  // The body of a request of an ordinary route; a streaming route reads
  // the body itself and sets its own limit.
  uint64_t max_body_bytes = uint64_t{256} << 20;
};

// Listener failures after start (the accept loop failed for good) reach
// the on_failure callback of Start, once, on an I/O thread.
using FailureFunc = std::function<void(core::Error)>;

class StreamHandler;
// The handler of a request's streaming route (router.h), or null.
using StreamLookup = std::function<StreamHandler*(std::string_view method, std::string_view path)>;

class HttpServer {
 public:
  // runs_inline tells which requests may run on the I/O thread (see
  // RouteOptions); may be empty (every request goes to a worker).
  HttpServer(IoRuntime& runtime, ServerOptions options, Handler handler,
             std::function<bool(const Request&)> runs_inline, log::Logger logger);
  ~HttpServer();

  // Where requests of streaming routes are found (Router::FindStream);
  // before Start. Without it every request goes to the handler.
  void SetStreamLookup(StreamLookup lookup);
  // Binds the address and starts accepting. Fails when the address is bad
  // or cannot be bound.
  core::Status Start(FailureFunc on_failure);
  // The bound address ("127.0.0.1:41234"), after Start.
  std::string LocalAddr() const;
  // Stops accepting, closes idle connections and waits for the requests in
  // progress until the deadline passes (then "context deadline exceeded";
  // the connections left are closed when the runtime stops). Idempotent.
  core::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The WebSocket listener: requests to a path of the table are handed to its
// endpoint (which upgrades them or answers itself); other paths get 404.
// Upgraded connections are not waited for by Shutdown: the hub closes them.
class WsServer {
 public:
  // options.read_timeout limits reading each request's header (default
  // use: 10 s); write_timeout should be 0 (connections are long-lived).
  WsServer(IoRuntime& runtime, ServerOptions options, std::shared_ptr<const WsRoutes> routes, log::Logger logger);
  ~WsServer();
  core::Status Start(FailureFunc on_failure);
  std::string LocalAddr() const;
  core::Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<HttpServer::State> state_;
};

}  // namespace talveron::server::http
