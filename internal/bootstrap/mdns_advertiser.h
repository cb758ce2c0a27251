// The server's DNS-SD announcement on the local network: the record
// "_talveron-server._tcp" in "local." (pkg/dnssd), named by the host, with
// the HTTP port as its SRV port and the TXT strings server_id,
// display_name, api_version=1, http_port and ws_port, in that order.
//
// The record is built once from the configuration at start-up; the
// announcer keeps it announced until the shutdown withdraws it. A failure
// never stops the server: the entry point warns and runs on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/core/error.h"
#include "pkg/dnssd/announcer.h"

namespace talveron::bootstrap {

// The port of a listen address: "host:port", ":port" (every interface) or
// "[v6]:port". An address that does not split into host and port fails
// with the reason; a port that is not a decimal number from 1 to 65535
// fails with "无效端口 %q" (the port text).
core::Result<int> ListenPort(std::string_view addr);

// Reads the host name of the machine (dnssd::OsHostName in the server).
using HostNameFunc = std::function<core::Result<std::string>()>;

// Announces the server described by cfg through announcer: the ports of
// server.http_addr ("解析 HTTP 监听端口: %w") and server.ws_addr ("解析 WS 监听端口:
// %w"), the instance named by the host name ("talveron-server" when it is
// empty after trimming). A host name that cannot be read, or an announcer
// failure, is returned unchanged: nothing is announced.
core::Result<std::unique_ptr<dnssd::Announcement>> StartMDNSAdvertiser(const config::Config& cfg,
                                                                       dnssd::Announcer& announcer,
                                                                       const HostNameFunc& host_name);

}  // namespace talveron::bootstrap
