// One HTTP request as handlers see it: the whole request was read before the
// handler runs, and nothing here depends on the network library.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/headers.h"
#include "pkg/core/context.h"

namespace talveron::server::http {

// Query parameters in the order given; keys may repeat.
class Query {
 public:
  Query() = default;
  // Parses "a=1&b=x%20y&a=2" ('+' is a blank); pairs that cannot be decoded
  // are skipped.
  static Query Parse(std::string_view raw);
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // decoded path, without the query
  // The path as sent, escapes kept. Routes match it segment by segment, each
  // segment decoded on its own, so that an escaped slash ("%2F") stays inside
  // a path parameter. Empty for a request built from a decoded path alone,
  // which is then routed on path.
  std::string raw_path;
  std::string raw_query;  // the part after '?', undecoded
  Query query;            // raw_query, decoded
  Headers headers;
  std::string body;         // the whole body
  std::string remote_addr;  // "ip:port" of the peer
  // Cancellation and request-scoped values (trace id, user id, ...). The
  // middlewares derive it; handlers read it.
  core::Context ctx = core::Context::Background();
  // Path parameters of the matched route ("id", "*", ...).
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the router when the matched route streams (stream.h) and the
  // middlewares let the request through: its stream handler runs once the
  // middleware chain has returned, and the answer is complete only then.
  bool stream_admitted = false;
  // Called with the final status once a streamed answer is complete; a
  // middleware that acts on the end of a request (the request log) adds
  // itself here when stream_admitted is set.
  std::vector<std::function<void(int status)>> on_stream_end;

  // The path parameter of that name, or "".
  std::string Param(std::string_view name) const;
  // The remote address without its port ("127.0.0.1", "::1").
  std::string RemoteIP() const;
};

// Decodes %XX escapes; '+' stays unless plus_is_space. False on a broken escape.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out);

}  // namespace talveron::server::http
