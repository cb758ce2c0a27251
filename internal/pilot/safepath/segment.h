// The one rule by which the pilot turns a name, version or id into a single
// folder or file name.
#pragma once

#include <string>
#include <string_view>

namespace talveron::pilot::safepath {

// value with every "/" and "\" replaced by "_"; a result of "." or ".."
// becomes "_" or "__", so that a segment never names the current or the
// parent folder. Other text (empty, blanks, ":") is kept; callers that need
// more check the result themselves.
std::string SafePilotSegment(std::string_view value);

}  // namespace talveron::pilot::safepath
