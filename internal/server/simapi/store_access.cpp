/*
 * Adapts store::ProjectAccess to the SimulationAccess interface: both checks build a ProjectAccess
 * over the held store, forward the ids and hand its status back unchanged.
 */
#include "internal/server/simapi/store_access.h"

#include "internal/store/project_access.h"

namespace talveron::server::simapi {

namespace {

class StoreSimulationAccess final : public SimulationAccess {
 public:
  explicit StoreSimulationAccess(store::Store& store) : store_(store) {}
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) override {
    return store::ProjectAccess(store_).ProjectOwnedByUser(user_id, project_id);
  }
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) override {
    return store::ProjectAccess(store_).ProjectWritableByUser(user_id, project_id);
  }

 private:
  // Borrowed from the factory's caller; a checker keeps nothing else, so no answer is cached
  // between checks.
  store::Store& store_;
};

}  // namespace

std::unique_ptr<SimulationAccess> NewStoreSimulationAccess(store::Store& store) {
  return std::make_unique<StoreSimulationAccess>(store);
}

}  // namespace talveron::server::simapi
