// The character level of string escaping, shared by the JSON writer
// (core::Marshal) and core::Quote: reading one UTF-8 sequence and the short
// backslash escapes. Each caller decides what to do with the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talveron::core {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Returns the
// code point and sets len to its length in bytes; returns -1 and sets len to
// 1 for a byte that does not start a valid sequence (a stray continuation
// byte, a truncated or over-long sequence, a surrogate, or a code point above
// U+10FFFF).
int32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

enum class EscapeStyle {
  kJson,  // \" \\ \b \f \n \r \t
  kC,     // the same and \a \v
};

// The two-character backslash escape of c in the given style ("\\n" for a
// line feed), or an empty view when the style has none for c.
std::string_view ShortEscape(char32_t c, EscapeStyle style);

}  // namespace talveron::core
