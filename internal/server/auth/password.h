// Password hashes (bcrypt) and generated passwords.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::server::auth {

inline constexpr int kBcryptCost = 10;

// A bcrypt hash ("$2b$10$...") of password. Passwords longer than 72 bytes
// are refused (bcrypt would ignore the rest).
core::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
// Whether password matches the hash; false for any malformed hash.
bool CheckPassword(std::string_view password, const std::string& hash);
// A random password of n letters and digits (no look-alike characters).
std::string RandomPassword(size_t n);

}  // namespace talveron::server::auth
