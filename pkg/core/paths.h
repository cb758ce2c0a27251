// Lexical path handling shared by every package that names files.
#pragma once

#include <string>
#include <string_view>

namespace talveron::core {

// The lexically cleaned form of a "/"-separated path: doubled separators and
// "." parts removed, "name/.." pairs resolved, ".." at the root dropped and a
// trailing separator removed. "a//b/./c/.." becomes "a/b", "/.." becomes "/",
// and an empty result is ".". The file system is never consulted.
std::string CleanPath(std::string_view path);

}  // namespace talveron::core
