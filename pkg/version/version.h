// The program's version text.
#pragma once

#include <string>

namespace talveron::version {

// Fixed when the program is built: "0.5.0-dev" unless the build sets
// another (cmake -DTALVERON_VERSION=...).
std::string String();

}  // namespace talveron::version
