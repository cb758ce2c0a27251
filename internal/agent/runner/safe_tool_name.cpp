/*
 * Copies a name from front to back, keeping the bytes Kept accepts and writing an underscore in
 * place of any other character.
 */
#include "internal/agent/runner/safe_tool_name.h"

#include "internal/agent/framework/text_cut.h"

namespace talveron::agent::runner {
namespace {

bool Kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string SafeToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (Kept(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // Steps over the whole character, so a three-byte one leaves one underscore, not three.
    i += framework::CharLength(name, i);
  }
  return out;
}

}  // namespace talveron::agent::runner
