// The workflow reads the HTTP routes share: a project's workflows, their
// views and plan proposals. The workflow actions go through the workflow
// service.
#pragma once

#include <string>
#include <vector>

#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"

namespace talveron::app {

using Workflow = store::Workflow;
using WorkflowView = store::WorkflowView;
using PlanProposal = store::PlanProposal;

class Workflows {
 public:
  // The store areas must outlive the service.
  Workflows(store::Workflows& rows, store::PlanProposals& proposals) : rows_(rows), proposals_(proposals) {}

  core::Result<Workflow> Get(const std::string& workflow_id) { return rows_.GetWorkflow(workflow_id); }
  core::Result<std::vector<Workflow>> List(const std::string& project_id, bool include_ended) {
    return rows_.ListWorkflows(project_id, include_ended);
  }
  core::Result<WorkflowView> View(const std::string& workflow_id) { return rows_.GetWorkflowView(workflow_id); }

  core::Result<PlanProposal> Proposal(const std::string& proposal_id) {
    return proposals_.GetPlanProposal(proposal_id);
  }
  // The project's ready proposal, or ErrNotFound.
  core::Result<PlanProposal> ActiveProposal(const std::string& project_id) {
    return proposals_.GetActivePlanProposal(project_id);
  }

 private:
  store::Workflows& rows_;
  store::PlanProposals& proposals_;
};

}  // namespace talveron::app
