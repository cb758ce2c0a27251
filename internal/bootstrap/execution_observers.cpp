#include "internal/bootstrap/execution_observers.h"

#include <utility>

#include "internal/robot/service.h"

namespace talveron::bootstrap {

ExecutionObservers::ExecutionObservers(robot::Service& robots, store::RobotPilots& pilots, store::Workflows& workflows,
                                       store::RuntimeInstances& runtimes, SceneCheckpointTaker& scenes,
                                       robot::ExecutionObserver& workflow, log::Logger logger)
    : robots_(robots),
      workflow_(workflow),
      records_(NewStoreCheckpointRecords(pilots, workflows, runtimes)),
      checkpoints_(*records_, scenes),
      chain_({&checkpoints_, &workflow}, std::move(logger)) {
  robots_.SetExecutionObserver(&chain_);
}

ExecutionObservers::~ExecutionObservers() {
  robots_.SetExecutionObserver(&workflow_);
  robots_.WaitBackgroundTasks();
}

}  // namespace talveron::bootstrap
