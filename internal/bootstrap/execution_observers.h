// The robot service's execution observers as the server wires them: the
// simulated robots' map checkpoint first, then the workflow service, so
// that a scene is checkpointed before the workflow goes on with its next
// subtask.
#pragma once

#include <memory>

#include "internal/app/robot_execution_observer.h"
#include "internal/bootstrap/robot_map_checkpoint.h"

namespace talveron::robot {
class Service;
}

namespace talveron::bootstrap {

class ExecutionObservers {
 public:
  // Gives robots the map checkpoint, then workflow (the workflow service,
  // installed alone before), as its observers. Everything named must
  // outlive this object.
  ExecutionObservers(robot::Service& robots, store::RobotPilots& pilots, store::Workflows& workflows,
                     store::RuntimeInstances& runtimes, SceneCheckpointTaker& scenes,
                     app::RobotExecutionObserver& workflow);
  // Leaves robots the workflow alone again and waits for the notices
  // already under way.
  ~ExecutionObservers();
  ExecutionObservers(const ExecutionObservers&) = delete;
  ExecutionObservers& operator=(const ExecutionObservers&) = delete;

 private:
  robot::Service& robots_;
  app::RobotExecutionObserver& workflow_;
  std::unique_ptr<RobotCheckpointRecords> records_;
  RobotMapCheckpointObserver checkpoints_;
};

}  // namespace talveron::bootstrap
