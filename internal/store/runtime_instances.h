// Managed robot runtime instances and their ability-framework port leases.
//
// The records are the robot runtime's own (internal/robotruntime/records/types.h).
// RuntimeInstances is the runtime's instance store and port leaser.
#pragma once

#include <string>
#include <vector>

#include "internal/robotruntime/records/types.h"
#include "internal/store/db.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// Runtime instances and port leases, as the robot runtime orchestrator sees them.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class RuntimeInstances final : public robotruntime::Store, public robotruntime::PortLeaser {
 public:
  explicit RuntimeInstances(store::Store& store) : store_(store) {}

  // These take the caller's context: a cancelled or expired context ends
  // the call with the context's error. Single-instance reads fail with
  // robotruntime::ErrInstanceNotFound when no row matches.
  // Inserts, or replaces robot_id, status, revision, updated_at and the body of the same instance.
  core::Status SaveRuntimeInstance(const core::Context& ctx, const robotruntime::RuntimeInstance& inst) override;
  core::Result<robotruntime::RuntimeInstance> GetRuntimeInstance(const core::Context& ctx,
                                                                 const std::string& instance_id) override;
  // The robot's active instance updated last.
  core::Result<robotruntime::RuntimeInstance> GetActiveRuntimeByRobot(const core::Context& ctx,
                                                                      const std::string& robot_id) override;
  // The robot's instance updated last, whatever its status.
  core::Result<robotruntime::RuntimeInstance> GetLatestRuntimeByRobot(const core::Context& ctx,
                                                                      const std::string& robot_id);
  // Latest updated_at first, ties by instance_id.
  core::Result<std::vector<robotruntime::RuntimeInstance>> ListRuntimeInstances(const core::Context& ctx) override;
  // The instance's leased port (kept even outside the range), else the
  // lowest free port of [first_port, last_port], leased to it.
  // robotruntime::ErrPortUnavailable for an empty id, first_port <= 0,
  // last_port < first_port (nothing touched) or a fully leased range.
  core::Result<int> AcquireAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id,
                                                int first_port, int last_port) override;
  // Removes the instance's lease; no lease is no error.
  core::Status ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id) override;

 private:
  // The robot's instance with the latest updated_at; robotruntime::ErrInstanceNotFound when none.
  core::Result<robotruntime::RuntimeInstance> ReadLatestRuntimeByRobot(Conn& s, const std::string& robot_id);

  store::Store& store_;
};

}  // namespace talveron::store
