// The workflow service as the plan proposal and workflow routes see it:
// every change goes through it, and it publishes the events of the change.
#pragma once

#include <cstdint>
#include <string>

#include "internal/app/workflows.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::server::projectapi {

class WorkflowApplication {
 public:
  virtual ~WorkflowApplication() = default;

  // Approves the user's ready proposal of the project at expected_revision
  // into a workflow; its view after the change.
  virtual core::Result<app::WorkflowView> ApprovePlanProposal(const core::Context& ctx, const std::string& user_id,
                                                              const std::string& project_id,
                                                              const std::string& proposal_id,
                                                              int64_t expected_revision) = 0;
  // Discards the user's ready proposal of the project at
  // expected_revision; the proposal after the change.
  virtual core::Result<app::PlanProposal> DiscardPlanProposal(const std::string& user_id, const std::string& project_id,
                                                              const std::string& proposal_id,
                                                              int64_t expected_revision) = 0;
  // Stops the user's workflow of the project: at expected_revision when it
  // is running or paused, at any revision when it is already stopping or
  // stopped; its view after the change.
  virtual core::Result<app::WorkflowView> StopWorkflow(const core::Context& ctx, const std::string& user_id,
                                                       const std::string& project_id, const std::string& workflow_id,
                                                       int64_t expected_revision) = 0;
  // An operator's confirmation that the robots of the user's stopping
  // workflow, or of one paused with an unknown execution state, are
  // physically safe, so that its stop can finish; its view after the change.
  virtual core::Result<app::WorkflowView> ConfirmWorkflowStop(const core::Context& ctx, const std::string& user_id,
                                                              const std::string& project_id,
                                                              const std::string& workflow_id, int64_t expected_revision,
                                                              bool physical_state_confirmed,
                                                              const std::string& reason) = 0;
  // Pauses the user's running workflow at expected_revision: running work
  // goes on, no new task starts; its view after the change.
  virtual core::Result<app::WorkflowView> PauseWorkflow(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision) = 0;
  // Lifts the user's or a restart's pause of the workflow at
  // expected_revision; its view after the change.
  virtual core::Result<app::WorkflowView> ResumeWorkflow(const core::Context& ctx, const std::string& user_id,
                                                         const std::string& project_id, const std::string& workflow_id,
                                                         int64_t expected_revision) = 0;
  // Runs the failed robot decision that paused the workflow again, at
  // expected_revision; its view after the change.
  virtual core::Result<app::WorkflowView> RetryRobotAgentDecision(const core::Context& ctx, const std::string& user_id,
                                                                  const std::string& project_id,
                                                                  const std::string& workflow_id,
                                                                  int64_t expected_revision) = 0;
};

}  // namespace talveron::server::projectapi
