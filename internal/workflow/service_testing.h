// Test access to the private steps of the workflow service: preparation
// and launch, execution and completion of tasks.
#pragma once

#include <optional>
#include <string>

#include "internal/workflow/service.h"

namespace talveron::workflow {

class ServiceTestAccess {
 public:
  static void PrepareAndLaunchTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                   const store::Workflow& workflow, const store::Task& task,
                                   const std::optional<store::Interaction>& planning_answer = std::nullopt) {
    service.prepareAndLaunchTask(ctx, user_id, workflow, task, planning_answer);
  }
  static core::Result<store::Task> PrepareRunnableTask(
      Service& service, const core::Context& ctx, const std::string& user_id, const store::Workflow& workflow,
      const store::Task& task, const std::optional<store::Interaction>& planning_answer = std::nullopt) {
    return service.prepareRunnableTask(ctx, user_id, workflow, task, planning_answer);
  }
  static core::Status LaunchReservedTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                         const store::Workflow& workflow, const store::Task& task,
                                         const std::optional<store::Interaction>& answer = std::nullopt,
                                         bool allow_interrupted_retry = false) {
    return service.launchReservedTask(ctx, user_id, workflow, task, answer, allow_interrupted_retry);
  }
  static core::Status LaunchRunningTask(Service& service, const core::Context& ctx, const std::string& user_id,
                                        const store::Workflow& workflow, const store::Task& task) {
    return service.launchRunningTask(ctx, user_id, workflow, task);
  }
  static bool ClaimTaskResources(Service& service, const store::Workflow& workflow, const store::Task& task) {
    return service.claimTaskResources(workflow, task);
  }

  static void ExecuteTask(Service& service, const core::Context& run_ctx, const std::string& user_id,
                          const std::optional<store::Interaction>& answer, const store::Workflow& workflow,
                          const store::Task& task, const store::RunSession& run) {
    service.executeTask(run_ctx, user_id, answer, workflow, task, run);
  }
  static core::Status ContinueOrFinishTask(Service& service, const core::Context& ctx, const std::string& task_id) {
    return service.continueOrFinishTask(ctx, task_id);
  }
  static void FailTask(Service& service, const std::string& task_id, const core::Error& cause) {
    service.failTask(task_id, cause);
  }
  static void FinishOrSchedule(Service& service, const core::Context& ctx, const std::string& user_id,
                               const std::string& workflow_id) {
    service.finishOrSchedule(ctx, user_id, workflow_id);
  }
};

}  // namespace talveron::workflow
