/*
 * Holds the parts of the upgrade checks that need only strings: finding the token, comparing
 * origin with host, and turning a verifier's result into a user or a refusal. Text from the
 * verifier passes through MaskSecret before it reaches a client or the log, so the token is not
 * repeated there.
 */
#include "internal/ws/upgrade_request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::ws {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns the decoded value of the first match. An unparsable target, a missing key and a key
// without "=" all give an empty string.
std::string QueryParam(std::string_view target, std::string_view key) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) return "";
  }
  auto params = parsed->params();
  auto it = params.find(key);
  if (it == params.end() || !(*it).has_value) return "";
  return std::string((*it).value);
}

// The query wins over the header. For "chat, bearer.abc" the loop skips "chat" and returns token
// "abc" with subprotocol "bearer.abc", the full entry that the handshake must echo.
TokenSource ExtractToken(std::string_view target, std::string_view protocol_header) {
  if (auto token = QueryParam(target, "token"); !token.empty()) return {std::move(token), ""};
  constexpr std::string_view kPrefix = "bearer.";
  while (!protocol_header.empty()) {
    auto comma = protocol_header.find(',');
    auto entry = Trim(protocol_header.substr(0, comma));
    // Without the npos case, npos + 1 would wrap to 0 and the last entry would be read forever.
    protocol_header = comma == std::string_view::npos ? std::string_view() : protocol_header.substr(comma + 1);
    if (entry.starts_with(kPrefix)) return {std::string(entry.substr(kPrefix.size())), std::string(entry)};
  }
  return {};
}

bool OriginAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  return EqualFold(parsed->encoded_host_and_port(), host);
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  core::Json body = core::Json::object();
  body["error"] = core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
  return core::Marshal(body) + "\n";
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Resuming at + 3 steps over the mask just written; otherwise a secret of "*" would match inside
  // it endlessly.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// An AuthRefusal becomes a 401 with its own code and message. Any other error becomes a generic
// 500, whose cause appears only in the log, and only under kLogInternal.
std::expected<std::string, HttpRefusal> CheckToken(const TokenVerifier& verify, std::string_view token,
                                                   const log::Logger& logger, AuthLog log_mode) {
  auto user = verify(token);
  if (user) return *user;
  if (const auto* refusal = user.error().As<AuthRefusal>()) {
    return std::unexpected(HttpRefusal{401, refusal->code, MaskSecret(refusal->message, token)});
  }
  if (log_mode == AuthLog::kLogInternal) {
    logger.Error("WS 鉴权内部错误", {{"error", MaskSecret(user.error().Message(), token)}});
  }
  return std::unexpected(HttpRefusal{500, "INTERNAL_ERROR", "服务内部错误"});
}

}  // namespace talveron::ws
