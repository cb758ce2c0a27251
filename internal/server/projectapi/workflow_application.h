// The workflow service as the plan proposal and workflow routes see it:
// every change goes through it, and it publishes the events of the change.
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::server::projectapi {

class WorkflowApplication {
 public:
  virtual ~WorkflowApplication() = default;

  // Approves the user's ready proposal of the project at expected_revision
  // into a workflow; its view after the change.
  virtual core::Result<store::WorkflowView> ApprovePlanProposal(const core::Context& ctx, const std::string& user_id,
                                                                const std::string& project_id,
                                                                const std::string& proposal_id,
                                                                int64_t expected_revision) = 0;
  // Discards the user's ready proposal of the project at
  // expected_revision; the proposal after the change.
  virtual core::Result<store::PlanProposal> DiscardPlanProposal(const std::string& user_id,
                                                                const std::string& project_id,
                                                                const std::string& proposal_id,
                                                                int64_t expected_revision) = 0;
};

}  // namespace talveron::server::projectapi
