// Text placed in HTML or SVG markup, as element content or as a quoted
// attribute value.
#pragma once

#include <string>
#include <string_view>

namespace talveron::core {

// The text with "&", "'", "<", ">" and the double quote replaced by their
// character references ("&amp;", "&#39;", "&lt;", "&gt;", "&#34;");
// every other byte is kept as it is.
std::string EscapeHTML(std::string_view text);

}  // namespace talveron::core
