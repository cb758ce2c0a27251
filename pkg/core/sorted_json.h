// Object keys in byte order, for documents written the way a reader expects
// sorted keys (summaries, result documents, event lines).
#pragma once

#include "pkg/core/json_fwd.h"

namespace talveron::core {

// A copy of value whose objects, at every level, hold their keys in byte
// order; arrays keep their order.
Json SortKeys(const Json& value);

}  // namespace talveron::core
