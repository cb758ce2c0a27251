// The managed robot runtime of the server: the bundle catalog and the
// orchestrator of managed robot instances, made only when the
// configuration's robot_runtime section is enabled.
#pragma once

#include <memory>

#include "pkg/config/config.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RuntimeInstances;
}
namespace talveron::robotruntime {
class Catalog;
class EventSink;
class InstanceLauncher;
class Orchestrator;
}  // namespace talveron::robotruntime

namespace talveron::bootstrap {

class ManagedRobotRuntime {
 public:
  // Nothing (a null pointer) when cfg.Enabled is false. Otherwise loads the
  // bundle catalog from cfg.BundlesDir and builds the orchestrator over the
  // store's runtime instances and port leases (instances), the launcher,
  // the event sink (the robot service) and cfg's data root and port range.
  // A failure of either is "装配受管 Robot Runtime 失败: …". instances and
  // events must outlive the result.
  static core::Result<std::unique_ptr<ManagedRobotRuntime>> New(
      const config::RobotRuntimeConfig& cfg, store::RuntimeInstances& instances, robotruntime::EventSink& events,
      std::shared_ptr<robotruntime::InstanceLauncher> launcher);

  ~ManagedRobotRuntime();
  ManagedRobotRuntime(const ManagedRobotRuntime&) = delete;
  ManagedRobotRuntime& operator=(const ManagedRobotRuntime&) = delete;

  robotruntime::Orchestrator& Orchestrator();
  const robotruntime::Catalog& Catalog() const;

 private:
  struct Parts;
  explicit ManagedRobotRuntime(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
