/*
 * Measures and cuts text by stepping from its start in CharLength strides; the cuts are views into
 * the caller's text, which must outlive them.
 */
#include "internal/agent/framework/text_cut.h"

#include "pkg/core/escape.h"

namespace talveron::agent::framework {

std::size_t CharLength(std::string_view s, std::size_t i) {
  std::size_t len = 1;
  core::DecodeUtf8(s, i, len);
  return len;
}

std::string_view PrefixWithinBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + CharLength(s, end);
    // With max_bytes 4 and two 3-byte characters, the first ends at 3 and the second would end at
    // 6, so the cut stays at 3.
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
