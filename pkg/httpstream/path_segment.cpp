/*
 * Percent-encodes text for a URL path one byte at a time, so a multi-byte UTF-8 character becomes
 * several %XX groups.
 */
#include "pkg/httpstream/path_segment.h"

#include <cctype>

namespace talveron::httpstream {

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, since std::isalnum is undefined for negative values and c >> 4 must stay within 0 to
  // 15.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace talveron::httpstream
