// The robot service's execution observer as the server wires it: the
// chain of the simulated robots' map checkpoint observer, then the
// workflow service's observer.
#pragma once

#include <memory>

#include "internal/bootstrap/execution_observer_chain.h"
#include "internal/bootstrap/robot_map_checkpoint.h"
#include "pkg/log/log.h"

namespace talveron::robot {
class Service;
}

namespace talveron::bootstrap {

class ExecutionObservers {
 public:
  // Installs the chain as robots' execution observer, replacing workflow
  // (the workflow service's observer, installed before). Everything named
  // must outlive this object.
  ExecutionObservers(robot::Service& robots, store::RobotPilots& pilots, store::Workflows& workflows,
                     store::RuntimeInstances& runtimes, SceneCheckpointTaker& scenes,
                     robot::ExecutionObserver& workflow, log::Logger logger);
  // Gives robots the workflow's observer back and waits for the notices
  // already under way.
  ~ExecutionObservers();
  ExecutionObservers(const ExecutionObservers&) = delete;
  ExecutionObservers& operator=(const ExecutionObservers&) = delete;

 private:
  robot::Service& robots_;
  robot::ExecutionObserver& workflow_;
  std::unique_ptr<RobotCheckpointRecords> records_;
  RobotMapCheckpointObserver checkpoints_;
  ExecutionObserverChain chain_;
};

}  // namespace talveron::bootstrap
