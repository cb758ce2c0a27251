// Plan proposals: plans an agent proposed for a project inside one of its
// conversations, kept until the user approves or discards them.
//
// A project has at most one proposal waiting for a decision ("ready").
// Approval turns it into a running workflow in the same transaction;
// "approved" and "discarded" are final. The structured plan is the JSON form
// of the validated WorkflowDraft, so it carries fixed task and subtask
// identifiers that the approved workflow uses where they are still free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;
struct WorkflowDraft;
struct WorkflowView;

inline constexpr std::string_view kPlanProposalStatusReady = "ready";
inline constexpr std::string_view kPlanProposalStatusApproved = "approved";
inline constexpr std::string_view kPlanProposalStatusDiscarded = "discarded";

inline constexpr std::string_view kPlanProposalIDPrefix = "plan-";

// One row of plan_proposals.
struct PlanProposal {
  std::string id;              // "plan-" + UUID
  std::string project_id;
  std::string conversation_id;  // the conversation in which it was proposed
  int64_t revision = 0;        // 1 at creation, +1 at every revision, discard and approval
  std::string status;          // "ready", "approved" or "discarded"
  std::string goal;            // trimmed
  std::string summary;         // trimmed
  core::Json approved_scope;    // raw JSON, "{}" when none was given
  core::Json structured_plan;   // raw JSON: the validated WorkflowDraft
  std::string document_markdown;
  core::Time created_at;
  core::Time updated_at;
};

// {"id", "project_id", "conversation_id", "revision", "status", "goal",
// "summary", "approved_scope", "structured_plan", "document_markdown",
// "created_at", "updated_at"}; the two raw fields are nested JSON values.
core::Json ToJson(const PlanProposal& proposal);

// The select list of a proposal row in the order scanPlanProposal reads it.
inline constexpr std::string_view kPlanProposalColumns =
    "id, project_id, conversation_id, revision, status, goal, summary, approved_scope_json, "
    "structured_plan_json, document_markdown, created_at, updated_at";

// Reads a proposal from a row selected with kPlanProposalColumns; the JSON
// texts are kept as stored.
PlanProposal scanPlanProposal(const Row& row);

// Plan proposals and their approval into a workflow.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class PlanProposals {
 public:
  explicit PlanProposals(Store& store) : store_(store) {}

  // Stores the validated draft as the project's ready proposal, revising
  // the ready one in place when it came from the same conversation.
  // ErrWorkflowExists while the project has an open workflow or a ready
  // proposal of another conversation.
  core::Result<PlanProposal> SubmitPlanProposal(const std::string& project_id, const std::string& conversation_id,
                                                WorkflowDraft draft, const std::string& summary,
                                                const core::Json& approved_scope,
                                                const std::string& document_markdown, core::Time now);
  // ErrNotFound when no row has this id.
  core::Result<PlanProposal> GetPlanProposal(const std::string& proposal_id);
  // The project's ready proposal (the one updated last), or ErrNotFound.
  core::Result<PlanProposal> GetActivePlanProposal(const std::string& project_id);
  // Ready -> discarded; ErrRevisionConflict otherwise (an unknown id too).
  core::Result<PlanProposal> DiscardPlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                 core::Time now);
  // Ready -> approved, creating the running workflow with its tasks and
  // subtasks and putting the project in mode "running", all in one
  // transaction.
  core::Result<WorkflowView> ApprovePlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                 core::Time now);

 private:
  Store& store_;
};

}  // namespace talveron::store
