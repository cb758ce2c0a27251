// A caller's name (an id, an ability name, a version) as one segment of a
// request URL's path.
#pragma once

#include <string>
#include <string_view>

namespace talveron::httpstream {

// Letters, digits and - . _ ~ $ & + : = @ stay; every other byte (the "/"
// included, so the text stays one segment) becomes %XX in upper-case hex.
std::string EscapePathSegment(std::string_view segment);

}  // namespace talveron::httpstream
