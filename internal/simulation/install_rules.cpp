/*
 * Checks identifiers, pack versions and loopback addresses with free functions that share no
 * state. IsPackVersion cuts its text into pieces and puts each number through IsVersionNumber,
 * while IsLoopbackHTTP has ParseEndpointURL split the text and then compares the parts. Malformed
 * input gives false or an empty optional.
 */
#include "internal/simulation/install_rules.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace talveron::simulation {

namespace {

// A decimal number without leading zeros.
bool IsVersionNumber(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Lets "0" through but refuses "01", so a number has one spelling.
  return s == "0" || s[0] != '0';
}

}  // namespace

bool IsIdentifier(std::string_view s) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || !lower_or_digit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool IsPackVersion(std::string_view s) {
  std::string_view core_part = s;
  // The first hyphen splits: "1.2.3-A-b.0" gives "1.2.3" and "A-b.0", so later hyphens belong to
  // the suffix.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core_part = s.substr(0, dash);
    std::string_view suffix = s.substr(dash + 1);
    if (suffix.empty()) return false;
    bool ok = std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
    });
    if (!ok) return false;
  }
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = core_part.find('.', start);
    std::string_view piece =
        core_part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece fails here, which refuses "", "1..3" and "1.2.".
    if (!IsVersionNumber(piece)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::optional<EndpointURL> ParseEndpointURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return std::nullopt;
  EndpointURL out;
  out.scheme = std::string(r->scheme());
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.has_authority = r->has_authority();
  if (out.has_authority) {
    out.host = std::string(r->host_address());
    out.port = std::string(r->port());
  }
  return out;
}

bool IsLoopbackHTTP(std::string_view endpoint) {
  auto u = ParseEndpointURL(endpoint);
  if (!u || u->scheme != "http" || u->host.empty() || u->port.empty()) return false;
  return u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1";
}

}  // namespace talveron::simulation
