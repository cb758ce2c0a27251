// Whether a TCP listening address is free: a listener is opened on it as
// the server would open it, and closed at once.
#pragma once

#include <string_view>

#include "pkg/core/error.h"

namespace talveron::cli {

// Listens on addr ("host:port", "[v6]:port", ":port" for every interface)
// with address reuse on, as talveron-server does, and closes the listener
// again. A port that a listener holds fails with "bind: <system text>".
core::Status ProbeListen(std::string_view addr);

}  // namespace talveron::cli
