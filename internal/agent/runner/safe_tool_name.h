// The model-side name of a tool.
#pragma once

#include <string>
#include <string_view>

namespace talveron::agent::runner {

// Every code point of the dotted name that is not an ASCII letter, an ASCII
// digit, "-" or "_" becomes one "_" ("robot.run" -> "robot_run"). A byte
// that does not start a well-formed UTF-8 sequence counts as one code
// point.
std::string SafeToolName(std::string_view name);

}  // namespace talveron::agent::runner
