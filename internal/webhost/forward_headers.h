// Which header fields the relay passes on, in either direction.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::webhost {

// Header fields in the order they came, names as written.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether the fields ask to switch the connection to the WebSocket protocol:
// a Connection field lists "upgrade" and Upgrade names "websocket" (case
// ignored). Any other upgrade (h2c, TLS) is not passed on.
bool WantsWebSocket(const Fields& fields);

// The end-to-end fields: every field but the hop-by-hop ones (Connection,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE,
// Trailer, Transfer-Encoding, Upgrade and every field a Connection field
// names) and Content-Length, which the relay writes itself as it frames the
// body it forwards.
Fields EndToEndFields(const Fields& fields);

// Whether two field names are the same (case ignored).
bool SameName(std::string_view a, std::string_view b);

// The values of every field called name, split at commas and trimmed; empty
// items dropped.
std::vector<std::string> ListValues(const Fields& fields, std::string_view name);

}  // namespace talveron::webhost
