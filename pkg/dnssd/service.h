// The DNS-SD service record, kept apart from the daemon that announces it.
//
// A Service is what an announcer registers and what the record builders of
// this file produce; it knows nothing of the mDNS daemon. The builders make
// the record talveron-server announces on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::dnssd {

// The service type talveron-server is announced and looked up as.
inline constexpr std::string_view kServerServiceType = "_talveron-server._tcp";
// The multicast DNS domain.
inline constexpr std::string_view kLocalDomain = "local.";
// The instance name when the host has no usable name.
inline constexpr std::string_view kFallbackInstanceName = "talveron-server";
// The API version talveron-server announces in its TXT record.
inline constexpr std::string_view kServerApiVersion = "1";

// One DNS-SD service.
struct Service {
  std::string type;              // service type, "_talveron-server._tcp"
  std::string domain;            // "local."
  std::string name;              // service instance name (one DNS label, at most 63 bytes)
  std::string host;              // SRV target; empty: the daemon's own host name with its addresses
  uint16_t port = 0;             // SRV port
  std::vector<std::string> txt;  // TXT strings ("key=value"), in record order
};

// The instance name for a host name: the name as it is, or
// "talveron-server" when it is empty after trimming white space.
std::string ServerInstanceName(std::string_view host_name);

// The TXT strings talveron-server announces, in this order: server_id and
// display_name (both the instance name), api_version=1, http_port, ws_port.
std::vector<std::string> ServerTxt(std::string_view instance_name, uint16_t http_port, uint16_t ws_port);

// The service talveron-server announces: "_talveron-server._tcp" in
// "local.", named by ServerInstanceName(host_name), the SRV port the HTTP
// port, the daemon's own host name as the target and the TXT strings of
// ServerTxt.
Service ServerService(std::string_view host_name, uint16_t http_port, uint16_t ws_port);

// The host name the operating system reports (gethostname).
core::Result<std::string> OsHostName();

}  // namespace talveron::dnssd
