#include "internal/bootstrap/plan_entry.h"

#include <mutex>
#include <utility>

#include "internal/interaction/service.h"
#include "internal/store/errors.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/proposal_intake.h"

namespace talveron::bootstrap {

void PlanEntry::SetWorkflow(workflow::ProposalIntake* workflows) {
  std::unique_lock lock(mu_);
  workflows_ = workflows;
}

void PlanEntry::SetInteractions(interaction::Service* interactions) {
  std::unique_lock lock(mu_);
  interactions_ = interactions;
}

core::Result<store::Interaction> PlanEntry::CreateAgentQuestion(const core::Context& ctx,
                                                                const interaction::AgentQuestionRequest& request) {
  workflow::ProposalIntake* workflows;
  interaction::Service* interactions;
  {
    std::shared_lock lock(mu_);
    workflows = workflows_;
    interactions = interactions_;
  }
  if (!request.task_id.empty()) {
    if (workflows == nullptr) return core::Fail(workflow::ErrPlannerUnavailable);
    // A task would have to pause for the question; the workflow service
    // cannot pause tasks for questions yet.
    return core::Fail(core::Error::Wrap("Task 内的结构化问题尚不可用", store::ErrInvalidState));
  }
  if (interactions == nullptr) return core::Fail("Interaction 服务未装配");
  return interactions->CreateAgentQuestion(ctx, request);
}

core::Result<store::PlanProposal> PlanEntry::SubmitPlanProposal(const core::Context& ctx,
                                                                const agent::builtin::PlanSuggestionRequest& request) {
  workflow::ProposalIntake* workflows;
  {
    std::shared_lock lock(mu_);
    workflows = workflows_;
  }
  if (workflows == nullptr) return core::Fail(workflow::ErrPlannerUnavailable);
  store::WorkflowDraft draft;
  draft.goal = request.goal;
  draft.constraints = request.constraints;
  draft.completion_criteria = request.completion_criteria;
  draft.map_scope = request.map_binding;
  draft.tasks = request.tasks;
  draft.dependencies = request.dependencies;
  return workflows->SubmitPlanProposal(ctx, request.user_id, request.project_id, request.session_id, std::move(draft),
                                       request.summary, request.approved_scope);
}

}  // namespace talveron::bootstrap
