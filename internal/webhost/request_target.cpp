/*
 * Splits a request target into path and query and turns decoded paths back into Location text. The
 * split comes before the decoding, so an escaped "?" stays part of the path. ParseRequestTarget
 * leaves ".." segments in the decoded path; CleanRequestPath is the separate step that resolves
 * them.
 */
#include "internal/webhost/request_target.h"

#include <cctype>

#include "internal/server/http/request.h"
#include "pkg/core/paths.h"

namespace talveron::webhost {

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : target.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    const size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  // The fragment is cut before the query is looked for: "/a#b?c" gives the path "/a" and no query.
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  RequestTarget out;
  const size_t q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
  if (out.raw_path.empty()) out.raw_path = "/";
  if (!server::http::PercentDecode(out.raw_path, false, &out.path)) return std::nullopt;
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = core::CleanPath(rooted);
  // The second test keeps "/" from becoming "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' ||
                      c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=';
    // isalnum follows the C locale, which may count high bytes as letters; the bound has them
    // escaped regardless, so 0xE4 becomes "%E4".
    if (keep && c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string RedirectTarget(std::string_view path, std::string_view raw_query) {
  std::string out = EscapePath(path);
  // The query is still in its sent form; escaping it again would turn "%20" into "%2520".
  if (!raw_query.empty()) out += "?" + std::string(raw_query);
  return out;
}

}  // namespace talveron::webhost
