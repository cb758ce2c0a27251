// The run record the use cases hand to the transports, named here so that
// the HTTP routes and the gateways need no store name.
#pragma once

#include "internal/store/runs.h"

namespace talveron::app {

using RunSession = store::RunSession;

}  // namespace talveron::app
