// Error values of the MCP client and pool, and the test that tells a broken
// connection from any other failure.
#pragma once

#include "pkg/core/error.h"

namespace talveron::mcp {

// "MCP_SERVER_UNAVAILABLE": wrapped by the errors of an open circuit and of
// a failed reconnection.
extern const core::Error ErrServerUnavailable;
// The connection to the server ended: the child closed its output, the
// HTTP answer ended early, the session is gone, or the client was closed.
extern const core::Error ErrConnectionClosed;
// The server sent something that is not a message of the protocol.
extern const core::Error ErrMalformedMessage;
// A network request to the server failed below the protocol.
extern const core::Error ErrNetwork;

// Whether err means that the connection cannot be used any more. A
// cancellation or a passed deadline never does.
bool IsConnError(const core::Error& err);

}  // namespace talveron::mcp
