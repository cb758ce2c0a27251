// Whether a TCP address is free: a listener is opened on it as the server
// would open it and closed at once, or a connection to it is tried.
#pragma once

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

// Listens on addr ("host:port", "[v6]:port", ":port" for every interface)
// with address reuse on, as talveron-server does, and closes the listener
// again. A port that a listener holds fails with "bind: <system text>".
core::Status ProbeListen(std::string_view addr);

// Whether something accepts TCP connections at host (a name or an address,
// IPv6 without brackets) and port: each address of the host is tried until
// one connects, for at most limit in all. The connection is closed at once.
bool ProbeConnect(std::string_view host, std::string_view port, core::Duration limit);

}  // namespace talveron::cli
