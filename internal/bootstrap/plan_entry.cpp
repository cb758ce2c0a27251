/*
 * Passes agent questions and plan suggestions on to two services that are attached after the entry
 * is constructed. The setters and both forwarding methods share the pointers under one mutex; each
 * forwarding method copies what it needs under a reader lock, then works on the copies. A question
 * without a task id goes straight to the interaction service, while one with a task id reads the
 * task, pauses it, stores the question and takes the pause back if storing fails. A plan
 * suggestion is repacked as a workflow draft and handed over.
 */
#include "internal/bootstrap/plan_entry.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/interaction/service.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/proposal_intake.h"
#include "pkg/core/mutex.h"

namespace talveron::bootstrap {
namespace {

constexpr std::string_view kInteractionsMissing = "Interaction 服务未装配";

}  // namespace

void PlanEntry::SetWorkflow(workflow::ProposalIntake* workflows) {
  core::MutexLock lock(mu_);
  workflows_ = workflows;
}

void PlanEntry::SetInteractions(interaction::Service* interactions) {
  core::MutexLock lock(mu_);
  interactions_ = interactions;
}

core::Result<store::Interaction> PlanEntry::CreateAgentQuestion(const core::Context& ctx,
                                                                const interaction::AgentQuestionRequest& request) {
  workflow::ProposalIntake* workflows;
  interaction::Service* interactions;
  {
    // The lock covers only the two copies, so no service call runs while mu_ is held. The copied
    // pointers stay usable because both services must outlive the entry.
    core::ReaderLock lock(mu_);
    workflows = workflows_;
    interactions = interactions_;
  }
  if (request.task_id.empty()) {
    if (interactions == nullptr) return core::Fail(std::string(kInteractionsMissing));
    return interactions->CreateAgentQuestion(ctx, request);
  }
  if (workflows == nullptr) return core::Fail(workflow::ErrPlannerUnavailable);
  auto task = stored_workflows_.GetTask(request.task_id);
  if (!task) return core::Fail(task.error());
  // Nothing is paused for a question that has nowhere to go.
  if (interactions == nullptr) return core::Fail(std::string(kInteractionsMissing));

  auto paused = workflows->PauseTaskForInteraction(request.user_id, request.project_id, request.workflow_id,
                                                   request.task_id, task->revision);
  if (!paused) return core::Fail(paused.error());
  auto question = interactions->CreateAgentQuestion(ctx, request);
  if (question) return question;
  // Uses the revision the pause returned, not the one read earlier: a task read at 3 and paused to
  // 4 is resumed at 4.
  auto resumed = workflows->ResumeTaskAfterInteractionFailure(request.user_id, request.project_id, request.workflow_id,
                                                              request.task_id, paused->revision);
  // A successful undo still reports failure, since the question was not stored.
  if (resumed) return core::Fail(question.error());
  return core::Fail(core::Error::Join({question.error(), resumed.error()}));
}

core::Result<store::PlanProposal> PlanEntry::SubmitPlanProposal(const core::Context& ctx,
                                                                const agent::builtin::PlanSuggestionRequest& request) {
  workflow::ProposalIntake* workflows;
  {
    core::ReaderLock lock(mu_);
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
