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
#include "pkg/core/fields.h"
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
  std::string id;  // "plan-" + UUID
  std::string project_id;
  std::string conversation_id;  // the conversation in which it was proposed
  int64_t revision = 0;         // 1 at creation, +1 at every revision, discard and approval
  std::string status;           // "ready", "approved" or "discarded"
  std::string goal;             // trimmed
  std::string summary;          // trimmed
  core::Json approved_scope;    // raw JSON, "{}" when none was given
  core::Json structured_plan;   // raw JSON: the validated WorkflowDraft
  std::string document_markdown;
  core::Time created_at;
  core::Time updated_at;
};

// The JSON keys and columns, in this order; the two raw fields are nested
// JSON values in the JSON form and their stored text in a row.
inline constexpr auto kPlanProposalFields = core::Fields<PlanProposal>(
    "PlanProposal", core::Field("id", &PlanProposal::id), core::Field("project_id", &PlanProposal::project_id),
    core::Field("conversation_id", &PlanProposal::conversation_id), core::Field("revision", &PlanProposal::revision),
    core::Field("status", &PlanProposal::status), core::Field("goal", &PlanProposal::goal),
    core::Field("summary", &PlanProposal::summary),
    core::Field("approved_scope", &PlanProposal::approved_scope).Column("approved_scope_json"),
    core::Field("structured_plan", &PlanProposal::structured_plan).Column("structured_plan_json"),
    core::Field("document_markdown", &PlanProposal::document_markdown),
    core::Field("created_at", &PlanProposal::created_at), core::Field("updated_at", &PlanProposal::updated_at));

core::Json ToJson(const PlanProposal& proposal);

// Plan proposals and their approval into a workflow.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class PlanProposals {
 public:
  explicit PlanProposals(Store& store) : store_(store) {}

  // Stores the validated draft as the project's ready proposal, revising
  // the ready one in place when it came from the same conversation. The
  // approved scope and the draft's raw values are stored with the bytes
  // they were given. ErrWorkflowExists while the project has an open
  // workflow or a ready proposal of another conversation.
  core::Result<PlanProposal> SubmitPlanProposal(const std::string& project_id, const std::string& conversation_id,
                                                WorkflowDraft draft, const std::string& summary,
                                                const core::Json& approved_scope, const std::string& document_markdown,
                                                core::Time now);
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
