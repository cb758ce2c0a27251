// The project checks of the simulation routes, answered by the store: a
// project is owned when it belongs to the user and is not archived, and
// writable when it is also the user's active project.
#pragma once

#include <memory>

#include "internal/server/simapi/handler.h"

namespace talveron::store {
class Store;
}

namespace talveron::server::simapi {

// The store must outlive the checker.
std::unique_ptr<SimulationAccess> NewStoreSimulationAccess(store::Store& store);

}  // namespace talveron::server::simapi
