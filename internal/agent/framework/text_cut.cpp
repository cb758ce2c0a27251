#include "internal/agent/framework/text_cut.h"

namespace talveron::agent::framework {

std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 1;
  }
  return n;
}

std::string_view PrefixWithinBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + CharLength(s, end);
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string_view PrefixOfChars(std::string_view s, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < s.size(); ++n) end += CharLength(s, end);
  return s.substr(0, end);
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += CharLength(s, i)) ++n;
  return n;
}

}  // namespace talveron::agent::framework
