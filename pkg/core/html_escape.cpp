/*
 * Escapes in a single pass over the bytes, so references already in the text are escaped again and
 * UTF-8 sequences, which contain none of the five characters, stay whole.
 */
#include "pkg/core/html_escape.h"

namespace talveron::core {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace talveron::core
