/*
 * Decides which header fields cross the relay and whether a request asks for a WebSocket, keeping
 * no state between calls. Both decisions read Connection through ListValues, which merges repeated
 * fields into one list of trimmed items, and match names through SameName.
 */
#include "internal/webhost/forward_headers.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace talveron::webhost {

namespace {

constexpr std::array<std::string_view, 10> kHopByHop = {
    "Connection", "Keep-Alive",        "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",          "Content-Length",
};

// The result is a view into s, valid only as long as the text behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  // Sizes go first: std::equal reads a.size() characters of b without checking its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep bytes above 0x7F from reaching tolower as negative values, which is
           // undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> ListValues(const Fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [field, value] : fields) {
    if (!SameName(field, name)) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      // Must leave before the step below: npos + 1 wraps to 0, so the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool WantsWebSocket(const Fields& fields) {
  const auto connection = ListValues(fields, "Connection");
  const bool upgrade = std::any_of(connection.begin(), connection.end(),
                                   [](const std::string& token) { return SameName(token, "upgrade"); });
  if (!upgrade) return false;
  const auto protocols = ListValues(fields, "Upgrade");
  // "websocket, h2c" gives two items and is refused.
  return protocols.size() == 1 && SameName(protocols.front(), "websocket");
}

Fields EndToEndFields(const Fields& fields) {
  const auto named = ListValues(fields, "Connection");
  Fields out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    const auto same = [&](std::string_view name) { return SameName(field.first, name); };
    if (std::any_of(kHopByHop.begin(), kHopByHop.end(), same)) continue;
    // With "Connection: close, X-Trace", X-Trace is dropped too.
    if (std::any_of(named.begin(), named.end(), same)) continue;
    out.push_back(field);
  }
  return out;
}

}  // namespace talveron::webhost
