/*
 * Changes the robot service's observer list for as long as the object lives, with a checkpoint
 * observer that reads its records from the given stores.
 */
#include "internal/bootstrap/execution_observers.h"

#include "internal/robot/service.h"

namespace talveron::bootstrap {

ExecutionObservers::ExecutionObservers(robot::Service& robots, store::RobotPilots& pilots, store::Workflows& workflows,
                                       store::RuntimeInstances& runtimes, SceneCheckpointTaker& scenes,
                                       app::RobotExecutionObserver& workflow)
    : robots_(robots),
      workflow_(workflow),
      records_(NewStoreCheckpointRecords(pilots, workflows, runtimes)),
      checkpoints_(*records_, scenes) {
  robots_.SetExecutionObservers({&checkpoints_, &workflow_});
}

ExecutionObservers::~ExecutionObservers() {
  // Replaced before the wait, so that later changes no longer reach checkpoints_, which is
  // destroyed right after this body.
  robots_.SetExecutionObservers({&workflow_});
  robots_.WaitBackgroundTasks();
}

}  // namespace talveron::bootstrap
