// The refusals of authentication: each reaches the client as 401 with its
// code and message.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::server::auth {

// The payload of a refusal (find it with AsRefusal).
struct Refusal {
  std::string code;     // "AUTH_TOKEN_INVALID", ...
  std::string message;  // the text shown to the client; also the error's text
};

// An error whose text is message, carrying the Refusal.
core::Error Refuse(std::string_view code, std::string_view message);
// The refusal in err's chain, or null (then err is an internal failure).
const Refusal* AsRefusal(const core::Error& err);

inline constexpr std::string_view kTokenRequired = "AUTH_TOKEN_REQUIRED";
inline constexpr std::string_view kTokenInvalid = "AUTH_TOKEN_INVALID";
inline constexpr std::string_view kTokenExpired = "AUTH_TOKEN_EXPIRED";
inline constexpr std::string_view kInvalidCredentials = "AUTH_INVALID_CREDENTIALS";

}  // namespace talveron::server::auth
