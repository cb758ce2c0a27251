// The servers the web host relays to, as given on its command line.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::webhost {

// An http or https URL with a host.
struct Upstream {
  bool tls = false;       // https
  std::string host;       // name or address to connect to (IPv6 without brackets)
  std::string port;       // given or the scheme's default
  std::string authority;  // host and port as written in the URL: the Host of requests that carry none
  std::string path;       // as written (escaped), may be empty
  std::string query;      // as written, without "?"
  std::string text;       // the URL itself
};

// Reads an upstream URL: an absolute http or https URL with a host, no user
// information and a usable port.
core::Result<Upstream> ParseUpstream(std::string_view url);

// The request target sent upstream for a client request with this raw
// (escaped) path and query: the upstream's path joined to the request's with
// exactly one slash between them; the upstream's query and the request's
// joined with "&" when both are present, else whichever is present.
std::string UpstreamTarget(const Upstream& upstream, std::string_view raw_path, std::string_view raw_query);

}  // namespace talveron::webhost
