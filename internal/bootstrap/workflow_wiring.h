// The workflow service of the server: built with the store areas, the
// event bus, the robot service as its reply sink, execution stopper and the
// source of robot availability and execution changes, and the agent
// runtime's task runs (agent::tasks::TaskRuns) as its planner, assignment
// resolver, plan result provider and task executor.
// The leader's summary of an ended workflow is started by the same task
// runs, reached through the interaction routing that the service knows as
// its conversation resumer (interaction_routing.h).
#pragma once

#include <memory>

#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::robot {
class Service;
}  // namespace talveron::robot
namespace talveron::workflow {
class Service;
}
namespace talveron::agent::runtime {
class Service;
}
namespace talveron::agent::tasks {
class TaskRuns;
}
namespace talveron::server::projectapi {
class WorkflowApplication;
}

namespace talveron::bootstrap {

struct StoreAreas;

class WorkflowWiring {
 public:
  // Builds the task runs and the service and registers the service as the
  // robot service's availability and execution observer; a failure is
  // "装配 Workflow 服务失败: …". areas, bus, robots and runtime must outlive
  // the wiring.
  static core::Result<std::unique_ptr<WorkflowWiring>> New(StoreAreas& areas, event::Bus& bus, robot::Service& robots,
                                                           agent::runtime::Service& runtime, log::Logger logger);
  // Takes the observers back from the robot service and waits for the
  // notices already under way; the robot service must still exist. The
  // service goes first (waiting for its task jobs), then the task runs
  // (waiting for the summaries under way): the runtime must still exist.
  ~WorkflowWiring();
  WorkflowWiring(const WorkflowWiring&) = delete;
  WorkflowWiring& operator=(const WorkflowWiring&) = delete;

  workflow::Service& Service();
  // The agent runtime's side of the workflow's tasks and summaries.
  agent::tasks::TaskRuns& Tasks();
  // The service as the plan proposal and workflow routes see it.
  server::projectapi::WorkflowApplication& Application();
  // Stops the rescheduling on robot availability.
  void Shutdown();
  // Waits for the service's task jobs (preparation, runs) started so far;
  // they end with their agent runs.
  void WaitTasks();
  // Waits for the leader's summaries started so far.
  void WaitSummaries();

 private:
  struct Parts;
  explicit WorkflowWiring(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
