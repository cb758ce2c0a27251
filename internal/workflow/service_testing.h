// Tests reach the private steps of the workflow service through this
// friend of Service; each forwards its arguments unchanged.
#pragma once

#include <string>
#include <utility>

#include "internal/workflow/service.h"

namespace talveron::workflow {

class ServiceTestAccess {
 public:
  explicit ServiceTestAccess(Service& service) : service_(service) {}

  // Robot execution reactions.
  core::Status CompleteRobotSubTask(const store::SubTask& subtask, const store::RobotExecution& execution) {
    return service_.completeRobotSubTask(subtask, execution);
  }
  core::Status PauseRobotSubTask(const std::string& reason, const core::Json& result, const store::Task& task,
                                 const store::SubTask& subtask) {
    return service_.pauseRobotSubTask(reason, result, task, subtask);
  }

  // Stop steps.
  core::Status StopWorkflowTasks(const std::string& project_id, const std::string& workflow_id) {
    return service_.stopWorkflowTasks(core::Context::Background(), project_id, workflow_id);
  }
  core::Result<store::Task> MoveTaskTowardStop(const store::Task& task) { return service_.moveTaskTowardStop(task); }
  core::Result<store::SubTask> MoveSubTaskTowardStop(const store::SubTask& subtask) {
    return service_.moveSubTaskTowardStop(subtask);
  }
  core::Status StopTaskSubTasks(const std::string& project_id, const store::Task& task) {
    return service_.stopTaskSubTasks(core::Context::Background(), project_id, task);
  }
  core::Result<bool> SettleTerminalExecutionForStop(const std::string& task_id, const store::SubTask& subtask,
                                                    const store::RobotExecution& execution) {
    return service_.settleTerminalExecutionForStop(task_id, subtask, execution);
  }
  core::Status ConvergeStoppedWorkflow(const std::string& workflow_id) {
    return service_.convergeStoppedWorkflow(core::Context::Background(), workflow_id);
  }
  core::Result<bool> StartedPhysicalAction(const std::string& execution_id) {
    return service_.robotExecutionStartedPhysicalAction(execution_id);
  }
  core::Result<bool> MayHavePhysicalAction(const std::string& execution_id) {
    return service_.robotExecutionMayHavePhysicalAction(execution_id);
  }

 private:
  Service& service_;
};

}  // namespace talveron::workflow
