// Plan proposals: submission, approval and discarding.
#include <utility>

#include "internal/store/errors.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/plan_document.h"
#include "internal/workflow/service.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

// Main tasks only, each with an identifier: subtasks are planned per task
// when the task is prepared.
core::Status PrepareTaskIDs(store::WorkflowDraft& draft) {
  // SubmitPlanProposal refuses an empty draft with its own message before it calls this, so the
  // check does not fire from there. It keeps the rule for the helper itself.
  if (draft.tasks.empty()) return core::Fail(core::Error::Wrap("Leader 未生成 Task", store::ErrInvalidState));
  for (auto& task : draft.tasks) {
    // An id of nothing but whitespace counts as missing and is replaced. Any other id is kept
    // exactly as it came, surrounding spaces included, and draft.dependencies is not touched.
    if (core::TrimSpace(task.id).empty()) task.id = core::NewID(store::kTaskIDPrefix);
    task.subtasks.clear();
  }
  return core::Ok();
}

}  // namespace

// Runs the checks first, so nothing is rendered, stored or published for a draft that fails one.
// The context is not used.
core::Result<store::PlanProposal> Service::SubmitPlanProposal(const core::Context& /*ctx*/, const std::string& user_id,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id,
                                                              store::WorkflowDraft draft, const std::string& summary,
                                                              const core::Json& approved_scope) {
  if (auto writable = RequireWritableConversation(user_id, project_id, conversation_id); !writable) {
    return core::Fail(writable.error());
  }
  if (draft.tasks.empty()) {
    return core::Fail(core::Error::Wrap("Plan Proposal 至少需要一个主要 Task", store::ErrInvalidState));
  }
  // The ids are filled in and the subtasks dropped before rendering, so the document and the
  // stored plan are made from the same draft.
  if (auto prepared = PrepareTaskIDs(draft); !prepared) return core::Fail(prepared.error());
  if (auto scope = map_scopes_.ValidateMapScope(project_id, draft.map_scope); !scope) {
    return core::Fail(scope.error());
  }
  std::string document = RenderPlanDocument(summary, approved_scope, draft);
  // Both counts are taken now because the store call moves the draft away, and the failure message
  // below still needs them.
  const size_t tasks = draft.tasks.size();
  const size_t dependencies = draft.dependencies.size();
  auto stored = proposals_.SubmitPlanProposal(project_id, conversation_id, std::move(draft), summary, approved_scope,
                                              document, clock_.Now());
  if (!stored) {
    return core::Fail(core::Error::Wrap("保存 Plan Proposal 失败（tasks=" + std::to_string(tasks) +
                                            ", dependencies=" + std::to_string(dependencies) + "）",
                                        stored.error()));
  }
  // Reached only once the store has accepted the proposal, and the event carries the stored
  // version, not the draft that came in.
  events_.PublishPlanProposal(kEventPlanProposalReady, *stored);
  return stored;
}

// Follows the chain from project to proposal to conversation and checks that each belongs to the
// one before and to the user. Every failure, a failed read included, comes back as ErrNotFound, so
// a caller cannot tell someone else's proposal from one that does not exist.
core::Result<store::PlanProposal> Service::RequirePlanProposal(const std::string& user_id,
                                                               const std::string& project_id,
                                                               const std::string& proposal_id) {
  auto project = projects_.GetProject(project_id);
  if (!project || project->owner_id != user_id) return core::Fail(store::ErrNotFound);
  auto proposal = proposals_.GetPlanProposal(proposal_id);
  if (!proposal || proposal->project_id != project_id) return core::Fail(store::ErrNotFound);
  auto conversation = conversations_.GetChatSession(proposal->conversation_id);
  // The project's owner is still refused when the proposal's conversation belongs to another user.
  if (!conversation || conversation->project_id != project_id || conversation->user_id != user_id) {
    return core::Fail(store::ErrNotFound);
  }
  return proposal;
}

core::Result<store::WorkflowView> Service::ApprovePlanProposal(const core::Context& ctx, const std::string& user_id,
                                                               const std::string& project_id,
                                                               const std::string& proposal_id,
                                                               int64_t expected_revision) {
  // Asked before anything changes: approval goes straight on to scheduling, so without an executor
  // the proposal stays as it is.
  if (deps_.executor == nullptr) return core::Fail(ErrExecutorUnavailable);
  auto proposal = RequirePlanProposal(user_id, project_id, proposal_id);
  if (!proposal) return core::Fail(proposal.error());
  // If the user approves revision 2 while the proposal already stands at 3, the approval fails
  // here. The store gets the expected revision as well, because the proposal can change between
  // this read and the approval.
  if (proposal->revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
  // The plan is parsed only to check its map scope again, since time may have passed since
  // submission. The approval itself works from the proposal's id.
  auto draft = store::ParseWorkflowDraft(core::RawText(proposal->structured_plan));
  if (!draft) return core::Fail(draft.error());
  if (auto scope = map_scopes_.ValidateMapScope(project_id, draft->map_scope); !scope) {
    return core::Fail(scope.error());
  }
  auto view = proposals_.ApprovePlanProposal(proposal_id, expected_revision, clock_.Now());
  if (!view) return core::Fail(view.error());

  // The approval stands from here on. No result of the steps below is looked at, so the view is
  // returned whatever becomes of the message or the scheduling.
  events_.PublishPlanProposalAfterApproval(proposal_id);
  events_.PublishView(kEventWorkflowApproved, *view);
  PostWorkflowStarted(*proposal, expected_revision, view->workflow);
  Schedule(ctx, user_id, view->workflow.id);
  return view;
}

// Builds the metadata once and uses it twice: as text in the stored chat message and as JSON in
// the published event.
void Service::PostWorkflowStarted(const store::PlanProposal& proposal, int64_t revision,
                                  const store::Workflow& workflow) {
  core::Json metadata = core::Json::object();
  metadata["message_kind"] = "workflow_started";
  metadata["workflow_id"] = workflow.id;
  metadata["proposal_id"] = proposal.id;
  metadata["proposal_revision"] = revision;
  metadata["status"] = workflow.status;
  metadata["message_type"] = "activity";
  metadata["agent_role"] = "leader";
  store::ChatMessage message;
  message.id = store::NewChatMessageID();
  message.session_id = proposal.conversation_id;
  message.agent_id = "leader";
  message.message = core::Json{
      {"role", "assistant"},
      {"content", "Plan revision " + std::to_string(revision) + " 已批准，Workflow " + workflow.id + " 已开始"}};
  message.metadata = core::Marshal(metadata);
  message.created_at = clock_.Now();
  // A message that could not be stored is not published either, and the approval does not hear of
  // it.
  if (!conversations_.AppendChatMessage(message)) return;
  events_.PublishConversationMessage(metadata, workflow, message);
}

// Makes the same ownership and revision checks as an approval but needs neither an executor nor a
// valid map scope, so a plan that can no longer be approved can still be discarded.
core::Result<store::PlanProposal> Service::DiscardPlanProposal(const std::string& user_id,
                                                               const std::string& project_id,
                                                               const std::string& proposal_id,
                                                               int64_t expected_revision) {
  auto proposal = RequirePlanProposal(user_id, project_id, proposal_id);
  if (!proposal) return core::Fail(proposal.error());
  if (proposal->revision != expected_revision) return core::Fail(store::ErrRevisionConflict);
  auto discarded = proposals_.DiscardPlanProposal(proposal_id, expected_revision, clock_.Now());
  if (!discarded) return core::Fail(discarded.error());
  events_.PublishPlanProposal(kEventPlanProposalDiscarded, *discarded);
  return discarded;
}

}  // namespace talveron::workflow
