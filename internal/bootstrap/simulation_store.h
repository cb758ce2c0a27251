// The store-backed answers of the simulation routes' consumer-owned
// interfaces: the project checks and the project records they read and
// change.
#pragma once

#include <memory>

#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/project_store.h"

namespace talveron::store {
class ProjectAccess;
class ProjectSimulation;
class Projects;
}  // namespace talveron::store

namespace talveron::bootstrap {

// A project is owned when it belongs to the user and is not archived, and
// writable when it is also the user's active project. access must
// outlive the checker.
std::unique_ptr<server::simapi::SimulationAccess> NewStoreSimulationAccess(store::ProjectAccess& access);
// projects and simulation must outlive the result.
std::unique_ptr<server::simapi::SimulationProjectStore> NewSimulationProjectStore(store::Projects& projects,
                                                                                  store::ProjectSimulation& simulation);

}  // namespace talveron::bootstrap
