// Reading JSON request bodies the way every API handler does.
#pragma once

#include "internal/server/http/request.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::server::http {

// The first JSON value of the body; anything after it is ignored. An empty
// body or one that does not begin with a JSON value fails.
core::Result<core::Json> ReadJSONBody(const Request& r);

}  // namespace talveron::server::http
