// The relay of one upstream: requests below /api/ or /ws go to the server
// through it. Asio inside; only the listener includes this header.
//
// The request goes on with its method, its path joined to the upstream's,
// its Host field unchanged and the client's address appended to
// X-Forwarded-For; hop-by-hop fields are dropped both ways (except a
// WebSocket upgrade) and bodies are framed anew by the relay. The answer's
// body is passed on as it arrives, each piece written to the client at once.
// After the upstream switches a WebSocket handshake (101), the two
// connections are joined byte for byte until either side closes. When the
// upstream cannot be reached or fails before its answer begins, the client
// gets 502 with an empty body and the log "http: proxy error: <error>" (never
// with the request's target, whose query may carry a token).
//
// Connections to the upstream are kept open between requests and reused,
// each by requests on the I/O context (thread) that opened it.
#pragma once

#include <functional>
#include <memory>

#include "internal/webhost/connection.h"
#include "internal/webhost/line_log.h"
#include "internal/webhost/request_target.h"
#include "internal/webhost/upstream.h"

namespace talveron::webhost {

enum class RelayEnd {
  kKeepAlive,  // the connection can carry the client's next request
  kClose,      // the connection must close
  kUpgraded,   // the connection was switched and has ended
};

class Relay {
 public:
  Relay(Upstream upstream, const LineLog& log);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relays the request whose header parser holds (its body not read yet).
  // on_upgrade runs once the client has the 101 answer, before the
  // connections are joined. Safe for concurrent use.
  asio::awaitable<RelayEnd> Serve(ClientConn& client, RequestParser& parser, const RequestTarget& target,
                                  const std::function<void()>& on_upgrade);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::webhost
