// Handlers and middlewares of the HTTP API.
//
// A handler runs once per request, on a worker thread where it may block on
// the store or a service, unless its route was registered as inline (see
// router.h). Several handlers run at the same time: a handler does its own
// locking.
#pragma once

#include <functional>

#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::server::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Takes the next handler and returns the handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace talveron::server::http
