// What the event WebSocket routes read from an upgrade request before the
// upgrade: the access token, the subprotocol to echo, the origin check, the
// token check and the HTTP error answer. No Beast here: the listener passes
// the request's target and header values (upgrade.h has the Beast side).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// The access token of an upgrade request and the subprotocol entry to echo
// as the chosen one (empty when the token came from the query or is absent).
struct TokenSource {
  std::string token;
  std::string subprotocol;
};

// The query parameter token when it is not empty; otherwise the first entry
// of the first Sec-WebSocket-Protocol header value (split at commas, blanks
// trimmed) that starts with "bearer." (lower case) gives the rest of the
// entry as the token and the whole entry as the subprotocol.
TokenSource ExtractToken(std::string_view target, std::string_view protocol_header);

// The decoded value of the query parameter key of a request target ("" when
// absent or when the target does not parse).
std::string QueryParam(std::string_view target, std::string_view key);

// False when origin (the Origin header; empty when absent) names a host other
// than host (the Host header), compared without regard to case.
bool OriginAllowed(std::string_view origin, std::string_view host);

// An answer before the upgrade: status and the JSON error body.
struct HttpRefusal {
  int status = 0;
  std::string code;
  std::string message;
};

// {"error":{"code":code,"message":message}} and a line feed, with <, > and &
// escaped.
std::string ErrorBody(std::string_view code, std::string_view message);

// Attached (core::Error::WithData) to a token check's error when the token
// itself is refused: missing, unknown or expired. Answered 401 with its
// code and message; any other error is an internal failure.
struct AuthRefusal {
  std::string code;
  std::string message;
};

// Checks an access token and gives its user id. The authentication service
// provides it.
using TokenVerifier = std::function<core::Result<std::string>(std::string_view token)>;

// Whether an internal failure of the token check is logged ("WS 鉴权内部错误").
enum class AuthLog { kLogInternal, kQuiet };

// The user id of the token, or the refusal: 401 with the authentication code
// and message, or 500 INTERNAL_ERROR "服务内部错误" for any other failure. No
// log line holds the token: its text is masked in logged errors.
std::expected<std::string, HttpRefusal> CheckToken(const TokenVerifier& verify, std::string_view token,
                                                   const log::Logger& logger, AuthLog log_mode);

// text with every occurrence of secret replaced by "***" (secret not empty).
std::string MaskSecret(std::string text, std::string_view secret);

}  // namespace talveron::ws
