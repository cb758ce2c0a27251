// ECMA-262 regular expressions (the dialect of "pattern" and
// "patternProperties") rewritten for RE2.
//
// Patterns use Unicode semantics (as with the "u" flag) and are not
// anchored. The rewrite keeps ECMA's meaning where RE2 writes it
// differently: "." stops at every line terminator (\n, \r, U+2028, U+2029);
// "\s"/"\S" cover ECMA's white space and line terminators (RE2's \s is
// ASCII only and lacks \v); "\cX", "\uXXXX" (surrogate pairs joined),
// "\u{…}", "\0", "[]" (matches nothing), "[^]" (matches anything), "\b" in
// a class (backspace), "(?<name>…)", and long Unicode property names
// ("\p{Letter}", "\p{gc=Lu}", "\p{Script=Greek}").
//
// What RE2 cannot do is refused with an error, so a schema using it does
// not compile: backreferences ("\1", "\k<name>"), lookahead and lookbehind,
// "\S" and "\B" inside a class, lone surrogates, Unicode properties RE2
// lacks (binary properties such as White_Space, Script_Extensions),
// repetition counts above 1000, and escapes of other letters. Patterns are
// always matched by code point, never by UTF-16 unit.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::jsonschema {

core::Result<std::string> EcmaToRe2(std::string_view pattern);

}  // namespace talveron::jsonschema
