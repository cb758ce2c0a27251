/*
 * Returns the version text compiled in through a macro, with a default.
 */
#include "pkg/version/version.h"

#ifndef TALVERON_VERSION_STRING
#define TALVERON_VERSION_STRING "0.5.0-dev"
#endif

namespace talveron::version {

std::string String() { return TALVERON_VERSION_STRING; }

}  // namespace talveron::version
