// Managed robot runtime instances and their ability-framework port leases.
//
// The records are the robot runtime's own (internal/robotruntime/types.h).
// Store satisfies the runtime's instance store and port leaser through
// RuntimeInstanceStore, a thin view that forwards to the Store methods.
#pragma once

#include <string>
#include <vector>

#include "internal/robotruntime/records/types.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// The store as the robot runtime orchestrator sees it. It does not own the
// store, which must outlive it.
class RuntimeInstanceStore final : public robotruntime::Store, public robotruntime::PortLeaser {
 public:
  explicit RuntimeInstanceStore(store::Store& store) : store_(store) {}

  core::Result<robotruntime::RuntimeInstance> GetActiveRuntimeByRobot(const core::Context& ctx,
                                                                      const std::string& robot_id) override;
  core::Result<robotruntime::RuntimeInstance> GetRuntimeInstance(const core::Context& ctx,
                                                                 const std::string& instance_id) override;
  core::Result<std::vector<robotruntime::RuntimeInstance>> ListRuntimeInstances(const core::Context& ctx) override;
  core::Status SaveRuntimeInstance(const core::Context& ctx, const robotruntime::RuntimeInstance& inst) override;

  core::Result<int> AcquireAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id,
                                                int first_port, int last_port) override;
  core::Status ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id) override;

 private:
  store::Store& store_;
};

}  // namespace talveron::store
