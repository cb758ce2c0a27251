// The web host's HTTP server: the web front-end's files and the relays to
// the server behind one address.
//
// Routes, on the decoded request path, longest first:
//   "/api/" and below   relay to the API upstream
//   "/ws" and "/ws/..." relay to the WebSocket upstream
//   everything else     the static files (static_files.h)
// Before routing, a path that is not clean ("." or ".." segments, repeated
// slashes) is redirected (301) to its clean form, and "/api" to "/api/".
//
// Each connection is a coroutine on one of a few I/O threads (one I/O context
// each), where it stays, with the connections to the upstream it uses. A
// request's header must arrive within the header limit (10 s) of the
// connection's becoming ready for it, the wait for a kept-alive
// connection's next request included; nothing else is timed.
//
// Requests are read strictly: a header folded over several lines,
// both Content-Length and Transfer-Encoding, differing Content-Lengths, or
// a Transfer-Encoding other than chunked is refused (400, 501) before
// anything reaches an upstream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/webhost/line_log.h"
#include "internal/webhost/upstream.h"
#include "pkg/core/error.h"

namespace talveron::webhost {

struct HostOptions {
  // "host:port"; an empty host listens on every interface (":3000").
  std::string listen;
  // The front-end's folder.
  std::string root;
  Upstream api;
  Upstream ws;
  // I/O threads; 0 picks as many as the machine has cores, at most 4.
  int io_threads = 0;
  // How long a request's header may take to arrive, counted from when the
  // connection is ready for it.
  std::chrono::nanoseconds header_limit = std::chrono::seconds(10);
};

class Host {
 public:
  // log takes the proxy errors and must outlive the host.
  Host(HostOptions options, const LineLog& log);
  // Stop().
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Binds the listen address and starts serving. Fails when the address
  // cannot be used. A listener that fails later reports to
  // on_listener_failure, once, from an I/O thread.
  core::Status Start(std::function<void(core::Error)> on_listener_failure);
  // The bound address ("127.0.0.1:3000"), after Start.
  std::string LocalAddr() const;

  // Stops accepting, closes idle connections and waits for the requests in
  // progress until deadline ("context deadline exceeded" then). Switched
  // (WebSocket) connections are not waited for.
  core::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops the I/O threads; connections still open are dropped. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talveron::webhost
