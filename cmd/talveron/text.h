// Small text helpers of the talveron program.
#pragma once

#include <string>
#include <string_view>

namespace talveron::cli {

// ASCII letters lowered, every other byte kept (schemes, y/n answers).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace talveron::cli
