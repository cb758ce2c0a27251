// Finding talveron-server on the local network for a first start: the
// server announces itself over DNS-SD as "_talveron-server._tcp" in
// "local." (pkg/dnssd); a browse of 2 s collects the announcements, each
// one that speaks API version 1 becomes a DiscoveredServer, and start takes
// the server addresses from the one server found.
//
// The TXT strings read (key "=" value; a string without "=" is passed over,
// a key seen again replaces the earlier value):
//   api_version   must be exactly "1", else the announcement is skipped
//   http_port     a port (1..65535) that replaces the SRV port as the HTTP port
//   ws_port       the WebSocket port; required (1..65535)
//   display_name  the name shown; the service instance name when absent or empty
//   server_id     the server's identifier
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/robotlauncher/command.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"
#include "pkg/dnssd/browser.h"

namespace talveron::robotlauncher {

// How long a discovery browses; the first answer does not end it.
inline constexpr core::Duration kDiscoveryDuration = std::chrono::seconds(2);

// One server found on the network.
struct DiscoveredServer {
  std::string id;            // the TXT value server_id; may be empty
  std::string display_name;  // the TXT value display_name, else the service instance name
  std::string http_url;      // "http://<host>:<http port>"
  std::string ws_url;        // "ws://<host>:<ws port>/ws/pilot"
};

// The server an announcement describes, or nothing when it breaks a rule:
// no api_version of "1", no address, no HTTP port above 0 or no valid
// ws_port. The host is the first IPv4 address, else the first IPv6 one
// (written in square brackets).
std::optional<DiscoveredServer> ParseDiscoveredServer(const dnssd::ResolvedService& entry);

// Browses with browser for 2 s (less when ctx ends first) and returns the
// acceptable servers sorted by display name (byte order). The browser's
// failure is returned unchanged; once browsing has run, an empty list is a
// result like any other.
core::Result<std::vector<DiscoveredServer>> DiscoverTalveronServers(const core::Context& ctx, dnssd::Browser& browser);

// Fills options.server_http_url and options.server_ws_url from the one server
// on the network when both are empty; with both set it does nothing (the
// values are not examined here). Failures:
//   "手工指定 Server 时必须同时提供 --server-http 和 --server-ws"   exactly one is set
//   "发现 Talveron Server: <browser error>"
//   "发现多个 Talveron Server，请明确指定地址: a (http://…), b (http://…)"
//   "局域网内未发现 Talveron Server，请同时提供 --server-http 和 --server-ws"
// Only when both are empty is the network browsed.
core::Status ResolveServerByDiscovery(const core::Context& ctx, StartOptions& options, dnssd::Browser& browser);

}  // namespace talveron::robotlauncher
