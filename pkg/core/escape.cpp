/*
 * Turns bytes into code points and code points into short escapes without keeping any state. A
 * caller sees failure as -1 or an empty view and picks its own fallback.
 */
#include "pkg/core/escape.h"

namespace talveron::core {

int32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  // The last byte needed is s[i + need], so a cut-off sequence fails here before the loop can read
  // past the end.
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches over-long forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

std::string_view ShortEscape(char32_t c, EscapeStyle style) {
  switch (c) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\b':
      return "\\b";
    case U'\f':
      return "\\f";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\a':
      return style == EscapeStyle::kC ? "\\a" : "";
    case U'\v':
      return style == EscapeStyle::kC ? "\\v" : "";
    default:
      return "";
  }
}

}  // namespace talveron::core
