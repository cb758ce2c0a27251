// The project records the simulation routes change: a project's runtime
// preference, set by its owner.
#pragma once

#include <memory>
#include <string>

#include "internal/store/projects.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Store;
}

namespace talveron::server::simapi {

class SimulationProjectStore {
 public:
  virtual ~SimulationProjectStore() = default;
  // Stores the owner's project's runtime profile and preferred installation
  // and returns the project as it is then (its revision raised when
  // something changed).
  virtual core::Result<store::Project> SetProjectRuntimePreference(const std::string& user_id,
                                                                   const std::string& project_id,
                                                                   const std::string& runtime_profile_id,
                                                                   const std::string& installation_id) = 0;
};

// The store must outlive the result.
std::unique_ptr<SimulationProjectStore> NewSimulationProjectStore(store::Store& store);

}  // namespace talveron::server::simapi
