#include "pkg/core/text.h"

#include "pkg/core/escape.h"

#include <fmt/format.h>

namespace talveron::core {
namespace {

bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeUtf8(s, i, len);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (auto e = ShortEscape(static_cast<char32_t>(r), EscapeStyle::kC); !e.empty()) {
      out += e;
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The length of the white space rune at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  size_t len;
  int32_t r = DecodeUtf8(s, i, len);
  return r >= 0 && IsUnicodeSpace(static_cast<char32_t>(r)) ? len : 0;
}

// The length of the white space rune that ends s, or 0 when there is none.
size_t SpaceBefore(std::string_view s) {
  // A rune is at most four bytes long; find where the last one starts.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    size_t start = s.size() - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // a continuation byte
    size_t len;
    int32_t r = DecodeUtf8(s, start, len);
    if (r < 0 || len != back) return 0;
    return IsUnicodeSpace(static_cast<char32_t>(r)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> SplitUnicodeSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = SpaceAt(s, i); n > 0) {
      if (i > start) out.push_back(s.substr(start, i - start));
      i += n;
      start = i;
      continue;
    }
    size_t len;
    (void)DecodeUtf8(s, i, len);  // invalid bytes count as one byte of a piece
    i += len;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace talveron::core
