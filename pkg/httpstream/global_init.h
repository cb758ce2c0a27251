// The process-wide start of libcurl (and, through it, OpenSSL).
#pragma once

#include "pkg/core/error.h"

namespace talveron::httpstream {

// Starts libcurl and the TLS library it uses, once per process. libcurl's
// global start is not thread-safe and must not run while other threads
// exist, so every program that makes HTTP requests through libcurl (Send,
// the model drivers, the MCP HTTP transport, the simulation client) calls
// this at the top of main, before it starts any thread; test programs get
// it from talveron::httpstream_main_testing's main. The code that makes
// requests never starts the library itself. Later calls return the first
// call's result.
core::Status GlobalInit();

}  // namespace talveron::httpstream
