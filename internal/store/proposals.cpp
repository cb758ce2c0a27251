// Plan proposals: submission (and revision in place), discarding, approval
// into a running workflow, and reading.
#include "internal/store/proposals.h"

#include <string>
#include <utility>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

// Recognises the failure by SQLite's message text, so it does not tell which constraint was hit.
// Both callers, the proposal insert and the workflow insert, turn a match into ErrWorkflowExists
// and pass other errors on unchanged.
bool IsUniqueViolation(const core::Error& err) {
  return err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

// The proposal's columns followed by the stored texts of its scope and plan.
std::string SelectProposals(std::string_view where) {
  // The where text is spliced into the SQL as it stands, so callers pass fixed clauses and bind
  // values through "?". The scope and plan columns are selected twice, once among the record's
  // fields and once at the end as plain text.
  std::string sql = "SELECT ";
  sql += ColumnList(kPlanProposalFields);
  sql += ", approved_scope_json, structured_plan_json FROM plan_proposals ";
  sql += where;
  return sql;
}

// One proposal with the stored text of its structured plan.
struct StoredProposal {
  PlanProposal proposal;
  // Approval parses this text back into a WorkflowDraft and copies scope_text into the new
  // workflow. The plain readers drop both and return only the proposal.
  std::string plan_text;
  std::string scope_text;
};

// Reads the one proposal selected by where; ErrNotFound when none.
core::Result<StoredProposal> ReadProposal(Conn& s, std::string_view where, const std::vector<Arg>& args) {
  StoredProposal out;
  auto found = s.QueryRow(SelectProposals(where), args, [&](const Row& r) {
    // ScanInto returns the index of the first column after the record's fields. With twelve fields
    // read from column 0 that is 12, so the scope text is column 12 and the plan text column 13.
    // Changing the order in SelectProposals would swap the two without an error.
    const int texts = ScanInto(kPlanProposalFields, r, 0, out.proposal);
    out.scope_text = r.Text(texts);
    out.plan_text = r.Text(texts + 1);
    return core::Ok();
  });
  // A failed query and an empty result are separate cases: the first keeps its own error, the
  // second becomes ErrNotFound.
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return out;
}

// Takes the caller's connection, so that submission and approval count inside the same transaction
// in which they then write. COUNT(*) yields a row even for a project without workflows, which
// gives 0.
core::Result<int64_t> CountOpenWorkflows(Conn& tx, const std::string& project_id) {
  std::string sql = "SELECT COUNT(*) FROM workflows WHERE project_id = ? AND status IN ";
  sql += kOpenWorkStatusesSQL;
  int64_t n = 0;
  auto found = tx.QueryRow(sql, {project_id}, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  return n;
}

}  // namespace

// ---- records ----

core::Json ToJson(const PlanProposal& p) { return kPlanProposalFields.ToJson(p); }

// ---- reading ----

core::Result<PlanProposal> PlanProposals::GetPlanProposal(const std::string& proposal_id) {
  auto s = store_.db().Acquire();
  auto stored = ReadProposal(s, "WHERE id = ?", {proposal_id});
  if (!stored) return core::Fail(stored.error());
  return std::move(stored->proposal);
}

core::Result<PlanProposal> PlanProposals::GetActivePlanProposal(const std::string& project_id) {
  auto s = store_.db().Acquire();
  // The id breaks ties between equal updated_at values, so the choice is deterministic.
  // SubmitPlanProposal selects with the same condition and order and so picks the same row.
  auto stored = ReadProposal(s, "WHERE project_id = ? AND status = 'ready' ORDER BY updated_at DESC, id DESC LIMIT 1",
                             {project_id});
  if (!stored) return core::Fail(stored.error());
  return std::move(stored->proposal);
}

// ---- submission ----

core::Result<PlanProposal> PlanProposals::SubmitPlanProposal(const std::string& project_id,
                                                             const std::string& conversation_id, WorkflowDraft draft,
                                                             const std::string& summary,
                                                             const core::Json& approved_scope,
                                                             const std::string& document_markdown, core::Time now) {
  // A goal made only of whitespace counts as empty. The check uses a trimmed view, and the goal
  // column later gets the trimmed text.
  if (core::TrimSpace(draft.goal).empty()) {
    return core::Fail(core::Error::Wrap("goal 不能为空", ErrInvalidState));
  }
  // Validation comes before the draft is serialised, so only a draft that passed it reaches
  // structured_plan_json. A draft without tasks is refused as well, and approval repeats both
  // checks on the stored text.
  if (auto v = validateDraft(draft); !v) return core::Fail(v.error());
  if (draft.tasks.empty()) return core::Fail(ErrInvalidState);

  // A conversation that cannot be read, belongs elsewhere or is archived is
  // not told apart from a missing one.
  auto conversation = Conversations(store_).GetChatSession(conversation_id);
  if (!conversation || conversation->project_id != project_id || conversation->archived_at) {
    return core::Fail(ErrNotFound);
  }

  auto project = Projects(store_).GetProject(project_id);
  if (!project) return core::Fail(project.error());
  if (project->archived_at) return core::Fail(ErrProjectArchived);
  if (!project->is_active) return core::Fail(ErrProjectInactive);

  // Declared outside the block because the id is needed after it. The block ends the transaction
  // object's lifetime before GetPlanProposal acquires a connection of its own.
  std::string proposal_id;
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    auto open = CountOpenWorkflows(*tx, project_id);
    if (!open) return core::Fail(open.error());
    if (*open > 0) return core::Fail(ErrWorkflowExists);

    // The raw values keep the bytes they were given, in the scope's column
    // and inside the stored plan.
    const std::string plan = core::MarshalKeepingRaw(ToJson(draft));
    const std::string goal = core::Trimmed(draft.goal);
    const std::string trimmed_summary = core::Trimmed(summary);
    // A missing scope is stored as an empty JSON object, so the column holds JSON text in either
    // case.
    const std::string scope = IsEmptyRaw(approved_scope) ? "{}" : core::RawVerbatim(approved_scope);

    std::string ready_id;
    std::string ready_conversation;
    int64_t ready_revision = 0;
    // The ready row decides between three outcomes. Without one, a new proposal is inserted; one
    // from the same conversation is revised in place; one from another conversation is left
    // untouched and the call fails with ErrWorkflowExists.
    auto found = tx->QueryRow(
        "SELECT id, conversation_id, revision FROM plan_proposals WHERE project_id = ? AND status = 'ready' "
        "ORDER BY updated_at DESC, id DESC LIMIT 1",
        {project_id}, [&](const Row& r) {
          ready_id = r.Text(0);
          ready_conversation = r.Text(1);
          ready_revision = r.Int(2);
          return core::Ok();
        });
    if (!found) return core::Fail(found.error());

    if (!*found) {
      proposal_id = core::NewID(kPlanProposalIDPrefix);
      PlanProposal row;
      row.id = proposal_id;
      row.project_id = project_id;
      row.conversation_id = conversation_id;
      row.revision = 1;
      row.status = std::string(kPlanProposalStatusReady);
      row.goal = goal;
      row.summary = trimmed_summary;
      row.document_markdown = document_markdown;
      row.created_at = now;
      row.updated_at = now;
      // The row leaves approved_scope and structured_plan unset, because Set supplies the text of
      // those two columns directly.
      const auto insert = Insert(kPlanProposalFields, "plan_proposals")
                              .Set("approved_scope_json", scope)
                              .Set("structured_plan_json", plan);
      auto ins = tx->Exec(insert.Sql(), insert.Args(row));
      if (!ins) {
        if (IsUniqueViolation(ins.error())) return core::Fail(ErrWorkflowExists);
        return core::Fail(ins.error());
      }
    } else if (ready_conversation == conversation_id) {
      proposal_id = ready_id;
      // The id, conversation and creation time stay as they were. If revision 3 was read above,
      // the update matches only while the row is still ready at 3 and leaves it at 4; no matching
      // row means a conflict.
      auto upd = tx->Exec(
          "UPDATE plan_proposals SET revision = revision + 1, goal = ?, summary = ?, approved_scope_json = ?, "
          "structured_plan_json = ?, document_markdown = ?, updated_at = ? "
          "WHERE id = ? AND revision = ? AND status = 'ready'",
          {goal, trimmed_summary, scope, plan, document_markdown, now, ready_id, ready_revision});
      if (!upd) return core::Fail(upd.error());
      if (*upd == 0) return core::Fail(ErrRevisionConflict);
    } else {
      return core::Fail(ErrWorkflowExists);
    }

    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  return GetPlanProposal(proposal_id);
}

// ---- decisions ----

core::Result<PlanProposal> PlanProposals::DiscardPlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                              core::Time now) {
  {
    auto s = store_.db().Acquire();
    // One statement both checks and changes the row, so no separate read is needed. With expected
    // revision 2, a ready row becomes discarded at revision 3, and repeating the call matches
    // nothing and reports a conflict.
    auto upd = s.Exec(
        "UPDATE plan_proposals SET status = 'discarded', revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = 'ready'",
        {now, proposal_id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);
  }
  return GetPlanProposal(proposal_id);
}

core::Result<WorkflowView> PlanProposals::ApprovePlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                              core::Time now) {
  // Lives outside the block because its id is used to read the view after the commit.
  Workflow wf;
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    auto stored = ReadProposal(*tx, "WHERE id = ?", {proposal_id});
    if (!stored) return core::Fail(stored.error());
    const PlanProposal& proposal = stored->proposal;
    if (proposal.revision != expected_revision || proposal.status != kPlanProposalStatusReady) {
      return core::Fail(ErrRevisionConflict);
    }

    // The plan comes from the stored text, not from the caller, so what is approved is exactly
    // what this revision holds. A parse failure keeps its cause under the message that the
    // proposal's structure is damaged.
    auto draft = ParseWorkflowDraft(stored->plan_text);
    if (!draft) return core::Fail(core::Error::Wrap("Plan Proposal 结构损坏", draft.error()));
    if (auto v = validateDraft(*draft); !v) return core::Fail(v.error());
    if (draft->tasks.empty()) return core::Fail(ErrInvalidState);

    Project project;
    auto found = tx->QueryRow(std::string("SELECT ") + std::string(kProjectColumns) + " FROM projects WHERE id = ?",
                              {proposal.project_id}, [&](const Row& r) {
                                project = scanProject(r);
                                return core::Ok();
                              });
    if (!found) return core::Fail(found.error());
    if (!*found) return core::Fail(ErrNoRows);
    if (project.archived_at) return core::Fail(ErrProjectArchived);
    if (!project.is_active) return core::Fail(ErrProjectInactive);

    auto open = CountOpenWorkflows(*tx, proposal.project_id);
    if (!open) return core::Fail(open.error());
    if (*open > 0) return core::Fail(ErrWorkflowExists);

    wf.id = core::NewID(kWorkflowIDPrefix);
    wf.project_id = proposal.project_id;
    wf.conversation_id = proposal.conversation_id;
    wf.goal = core::Trimmed(draft->goal);
    const std::string scope_text = stored->scope_text.empty() ? "{}" : stored->scope_text;
    wf.approved_scope = core::RawJSON(scope_text);
    // Each fallback matches the shape of its field: an array for the constraints and completion
    // criteria, an object for the map scope.
    wf.constraints = core::RawJSON(RawOr(draft->constraints, "[]"));
    wf.completion_criteria = core::RawJSON(RawOr(draft->completion_criteria, "[]"));
    wf.map_scope = core::RawJSON(RawOr(draft->map_scope, "{}"));
    wf.status = std::string(kWorkStatusRunning);
    // The workflow starts at revision 1, already confirmed, which matches the revision number
    // passed to SaveWorkflowRevisionTx below.
    wf.revision = 1;
    wf.confirmed_revision = 1;
    wf.created_at = now;
    wf.started_at = now;
    wf.updated_at = now;

    // The approved scope is stored with the text the proposal holds.
    const auto insert = Insert(kWorkflowFields, "workflows").Set("approved_scope_json", scope_text);
    auto ins = tx->Exec(insert.Sql(), insert.Args(wf));
    if (!ins) {
      if (IsUniqueViolation(ins.error())) return core::Fail(ErrWorkflowExists);
      return core::Fail(ins.error());
    }

    if (auto plan = ReplacePlanTx(*tx, wf, *draft, now); !plan) return core::Fail(plan.error());

    auto mode = tx->Exec(
        "UPDATE projects SET mode = ?, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND is_active = 1 AND archived_at IS NULL",
        {kProjectModeRunning, now, proposal.project_id});
    if (!mode) return core::Fail(mode.error());

    // Repeats the revision and status check as part of the write. If no row matches, the function
    // returns before Commit, so the workflow, its plan and the project's mode change are not
    // committed either.
    auto approve = tx->Exec(
        "UPDATE plan_proposals SET status = 'approved', revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = 'ready'",
        {now, proposal_id, expected_revision});
    if (!approve) return core::Fail(approve.error());
    if (*approve == 0) return core::Fail(ErrRevisionConflict);

    // The snapshot comes after the workflow row and its plan have been written in this
    // transaction, so revision 1 can be recorded with its tasks in place.
    if (auto snap = SaveWorkflowRevisionTx(*tx, wf.id, 1, now); !snap) return core::Fail(snap.error());
    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  return Workflows(store_).GetWorkflowView(wf.id);
}

}  // namespace talveron::store
