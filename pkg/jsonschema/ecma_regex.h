// ECMA-262 regular expressions (the dialect of "pattern" and
// "patternProperties") rewritten for RE2.
//
// Patterns use Unicode semantics (as with the "u" flag) and are not
// anchored. RE2 has no backtracking, so backreferences and lookaround
// assertions are refused with an error; the rewrite keeps ECMA's meaning of
// ".", "\s", "\S", "\cX", "\uXXXX", "\u{…}", "\0", "[]", "[^]" and long
// Unicode property names ("\p{Letter}") where RE2 writes them differently.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::jsonschema {

core::Result<std::string> EcmaToRe2(std::string_view pattern);

}  // namespace talveron::jsonschema
