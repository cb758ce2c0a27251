/*
 * Rewrites a tool name so that only ASCII letters, digits, '-' and '_' remain. SafeToolName copies
 * those bytes and puts one '_' for each other character, using SequenceLength to step over a
 * multi-byte character as a whole.
 */
#include "internal/agent/kernel/safe_tool_name.h"

namespace talveron::agent::kernel {
namespace {

bool Kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Bytes of the well-formed UTF-8 sequence starting at s[i]; 1 for a byte
// that starts none.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  // Bounds for the second byte only; the narrower ones below rule out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 1;
  }
  return n;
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
    // The bytes E4 BD A0 give one '_', while a cut-off E4 BD gives two, one per byte.
    i += SequenceLength(name, i);
  }
  return out;
}

}  // namespace talveron::agent::kernel
