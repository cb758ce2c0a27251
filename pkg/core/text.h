// Plain text forms shared by messages and logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talveron::core {

// A double-quoted string with C-style escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for invalid UTF-8 bytes and single-byte controls, \uNNNN / \UNNNNNNNN
// for other non-printable characters. Printable Unicode (Chinese text) is
// kept as it is.
std::string Quote(std::string_view s);

// The plain list form "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Valid UTF-8 check.
bool IsValidUTF8(std::string_view s);

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a new string.
std::string Trimmed(std::string_view s);

// Unicode white space: the ASCII white space, U+0085, U+00A0, and the
// separators U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 (the ideographic space of Chinese text).
bool IsUnicodeSpace(char32_t c);
// Trims Unicode white space at both ends. A byte that is not part of valid
// UTF-8 is not white space; a byte order mark (U+FEFF) is not either.
std::string_view TrimUnicodeSpace(std::string_view s);
// The pieces of s between runs of Unicode white space, without empty ones.
std::vector<std::string_view> SplitUnicodeSpace(std::string_view s);

// Lower-case hexadecimal text of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace talveron::core
