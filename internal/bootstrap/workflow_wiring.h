// The workflow service of the server: built with the store, the event bus,
// the robot service as its reply sink, execution stopper and availability
// source, and a task executor over the agent runtime. The agent runtime
// plans and runs no workflow task yet (see RuntimeTaskExecutor), so the
// service has no planner and no conversation resumer: it takes plan
// proposals and approves them into workflows whose tasks stay pending.
#pragma once

#include <memory>

#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::store {
class Store;
}
namespace talveron::robot {
class Service;
}
namespace talveron::workflow {
class Service;
}
namespace talveron::agent::runtime {
class Service;
}
namespace talveron::server::projectapi {
class WorkflowApplication;
}

namespace talveron::bootstrap {

class WorkflowWiring {
 public:
  // Builds the service and registers it as the robot service's
  // availability and execution observer; a failure is "装配 Workflow 服务失败: …". store,
  // bus, robots and runtime must outlive the wiring.
  static core::Result<std::unique_ptr<WorkflowWiring>> New(store::Store& store, event::Bus& bus, robot::Service& robots,
                                                           agent::runtime::Service& runtime, log::Logger logger);
  // Takes the observers back from the robot service and waits for the
  // notices already under way; the robot service must still exist.
  ~WorkflowWiring();
  WorkflowWiring(const WorkflowWiring&) = delete;
  WorkflowWiring& operator=(const WorkflowWiring&) = delete;

  workflow::Service& Service();
  // The service as the plan proposal and workflow routes see it.
  server::projectapi::WorkflowApplication& Application();
  // Stops the rescheduling on robot availability.
  void Shutdown();

 private:
  struct Parts;
  explicit WorkflowWiring(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
