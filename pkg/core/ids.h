// Identifiers, random bytes and digests.
#pragma once

#include <string>
#include <string_view>

namespace talveron::core {

// n cryptographically random bytes (OpenSSL). Aborts the process if the
// system's random source fails, since no caller can continue safely then.
std::string RandomBytes(size_t n);
// Random UUID version 4, lower case, 36 characters.
std::string NewUUID();
// prefix + NewUUID(), for example NewID("proj-").
std::string NewID(std::string_view prefix);
// SHA-256 of data in 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

}  // namespace talveron::core
