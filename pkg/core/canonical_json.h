// The canonical JSON text of a value, for digests that are stored and
// compared across restarts: compact, object keys sorted in byte order at
// every level, every number written as a double (shortest round-trip form;
// an exponent below 1e-6 and from 1e21 on, as 1e-7 and 1e+21), and <, >, &,
// U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029.
#pragma once

#include <string>

#include "pkg/core/json_fwd.h"

namespace talveron::core {

std::string MarshalCanonical(const Json& value);

}  // namespace talveron::core
