// The naming and address rules shared by runtime installation manifests,
// runtime packs and the runtime commands of talveron: identifiers, pack
// versions and the loopback endpoint of a locally installed runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talveron::simulation {

// Lower-case letters, digits, ".", "_" and "-", starting with a letter or a
// digit: installation, profile and pack identifiers.
bool IsIdentifier(std::string_view s);

// Three dot-separated numbers without leading zeros, optionally "-" and a
// pre-release tag of letters, digits, dots and hyphens; no build suffix.
bool IsPackVersion(std::string_view s);

// The parts of an endpoint URL that the rules look at.
struct EndpointURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
  bool has_authority = false;
};

// The URL's parts; nothing when the text is not a URI reference.
std::optional<EndpointURL> ParseEndpointURL(std::string_view text);

// An http URL with a port whose host is 127.0.0.1, localhost or ::1.
bool IsLoopbackHTTP(std::string_view endpoint);

}  // namespace talveron::simulation
