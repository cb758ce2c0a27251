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
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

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

}  // namespace talveron::store
