// Writing to the program's standard output and standard error.
#pragma once

#include <string_view>

namespace talveron::cli {

// Writes text whole to the descriptor (retrying short writes and
// interruptions); standard output's stdio buffer is flushed first, so that
// text written through stdio (the line editor's) keeps its place.
void WriteFd(int fd, std::string_view text);
inline void Out(std::string_view text) { WriteFd(1, text); }
inline void Err(std::string_view text) { WriteFd(2, text); }

}  // namespace talveron::cli
