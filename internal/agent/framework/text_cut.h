// Cutting text at character boundaries.
//
// A character is a well-formed UTF-8 sequence (a code point); a byte that
// starts none counts as one character of its own, so text that is not valid
// UTF-8 can be cut as well. A cut never falls inside a well-formed sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace talveron::agent::framework {

// Bytes of the character starting at s[i] (i < s.size()): 1 to 4.
std::size_t CharLength(std::string_view s, std::size_t i);

// The longest prefix of s of at most max_bytes bytes that ends at a
// character boundary.
std::string_view PrefixWithinBytes(std::string_view s, std::size_t max_bytes);

// The prefix of s holding its first max_chars characters (all of s when it
// has no more).
std::string_view PrefixOfChars(std::string_view s, std::size_t max_chars);

// The number of characters of s.
std::size_t CharCount(std::string_view s);

}  // namespace talveron::agent::framework
