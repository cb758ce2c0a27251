// Unicode simple case folding (the C and S mappings of the Unicode
// Character Database's CaseFolding.txt, Unicode 15): names that differ only
// in letter case compare equal, without the length-changing full foldings
// ("ß" stays "ß"; "ẞ" folds to it).
#pragma once

#include <string>
#include <string_view>

namespace talveron::core {

// The simple case fold of one code point; itself when it has none.
char32_t SimpleFold(char32_t c);

// a and b are equal once every code point is folded. Bytes that are not
// valid UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace talveron::core
