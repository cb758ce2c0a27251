#include "internal/simulation/scene_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/core/json.h"
#include "pkg/core/raw_json.h"

namespace talveron::simulation {

namespace {
namespace scene_json_detail {

// Stand-ins for numbers beyond the range of a double while the parser
// (which refuses them) reads the text. A NUL character cannot stand
// unescaped in JSON text, so no text of the client reads as one by chance
// unless it spells the escape out.
constexpr std::string_view kPositiveMarker = "\\u0000talveron:+inf";
constexpr std::string_view kNegativeMarker = "\\u0000talveron:-inf";

bool NumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text with every number that overflows a double replaced by a marker
// string; nothing is replaced inside strings.
std::string MarkOverflows(std::string_view text, bool& marked) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && NumberChar(text[j])) ++j;
      const std::string token(text.substr(i, j - i));
      errno = 0;
      const double value = std::strtod(token.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(value)) {
        out += '"';
        out += value > 0 ? kPositiveMarker : kNegativeMarker;
        out += '"';
        marked = true;
      } else {
        out += token;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

void RestoreOverflows(core::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Assigning ends the string text refers to: decide first.
    if (text == std::string_view("\0talveron:+inf", 14)) {
      value = std::numeric_limits<double>::infinity();
    } else if (text == std::string_view("\0talveron:-inf", 14)) {
      value = -std::numeric_limits<double>::infinity();
    }
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) RestoreOverflows(item);
  }
}

}  // namespace scene_json_detail
}  // namespace

core::Result<core::Json> ParseSceneJson(std::string_view text) {
  using namespace scene_json_detail;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return core::Fail(core::Error::New("没有 JSON 内容"));
  const std::string_view first = text.substr(start, core::RawValueEnd(text, start) - start);
  // Read in place; only a text the parser refuses is copied, with its
  // overflowing numbers marked.
  auto value = core::Parse(first);
  if (value) return std::move(*value);
  bool marked = false;
  const std::string marked_text = MarkOverflows(first, marked);
  if (!marked) return core::Fail(value.error());
  auto restored = core::Parse(marked_text);
  if (!restored) return core::Fail(restored.error());
  RestoreOverflows(*restored);
  return std::move(*restored);
}

}  // namespace talveron::simulation
