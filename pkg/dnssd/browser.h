// Finding services on the local network.
//
// A Browser looks for the services of one type for a bounded time and
// resolves each; the answers the daemon gives for one service (one per
// network interface and IP family) are merged into one ResolvedService.
// Programs use the avahi browser (avahi_browser.h); tests of callers use the
// fake of dnssd_testing.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::dnssd {

// One service found on the network.
struct ResolvedService {
  std::string name;               // service instance name
  std::string type;               // service type
  std::string domain;             // domain
  std::string host;               // SRV target host name
  uint16_t port = 0;              // SRV port
  std::vector<std::string> ipv4;  // IPv4 addresses in text form, in the order they were resolved
  std::vector<std::string> ipv6;  // IPv6 addresses in text form, in the order they were resolved
  std::vector<std::string> txt;   // TXT strings in record order
};

// What to look for, and for how long.
struct BrowseQuery {
  std::string type;         // service type, e.g. "_talveron-server._tcp"
  std::string domain;       // "local."
  core::Duration duration;  // how long to browse
};

class Browser {
 public:
  virtual ~Browser() = default;

  // Browses for query.duration, or until ctx ends, whichever comes first,
  // and returns the services resolved by then, one per instance name, in
  // the order they were first resolved; a service that said goodbye during
  // the browse is left out. An empty list is a valid result, and so is the
  // part found before ctx ended (the caller reads ctx.Err() if it needs to
  // know). Fails when the daemon cannot be reached, refuses the browse or
  // goes away during it, with the daemon's own error text.
  virtual core::Result<std::vector<ResolvedService>> Browse(const core::Context& ctx, const BrowseQuery& query) = 0;
};

}  // namespace talveron::dnssd
