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

// Lower-case hexadecimal text of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace talveron::core
