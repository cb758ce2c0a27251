// Status transitions of workflows, tasks and subtasks, and the attachment of
// a robot execution to a running subtask.
#include <string>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

// The end time a transition into target writes: now for a terminal status,
// none otherwise.
std::optional<core::Time> EndTimeFor(std::string_view target, core::Time now) {
  // Each status change writes the result to ended_at, so a target that is not terminal overwrites
  // whatever end time was there.
  if (IsTerminalWorkStatus(target)) return now;
  return std::nullopt;
}

}  // namespace

// Gives a paused workflow a new reason. The status stays the same, but the revision rises and a
// snapshot is saved, as in a real transition, so the caller must go on with the returned revision.
core::Result<Workflow> Workflows::RepauseWorkflow(const std::string& id, int64_t expected_revision,
                                                  const std::string& reason, core::Time now) {
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());
    auto wf = GetWorkflowTx(*tx, id);
    if (!wf) return core::Fail(wf.error());
    // Checked before the status, so a caller with an old revision hears of the conflict and not of
    // an invalid state.
    if (wf->revision != expected_revision) return core::Fail(ErrRevisionConflict);
    if (wf->status != kWorkStatusPaused) return core::Fail(ErrInvalidState);
    // A confirmation of the current revision moves along with it: revision 4 confirmed at 4
    // becomes 5 confirmed at 5. An older one stays behind: revision 4 confirmed at 3 becomes 5
    // still confirmed at 3.
    int64_t confirmed = wf->confirmed_revision == wf->revision ? expected_revision + 1 : wf->confirmed_revision;
    auto upd = tx->Exec(
        "UPDATE workflows SET reason = ?, revision = revision + 1, confirmed_revision = ?, updated_at = ? "
        "WHERE id = ? AND revision = ?",
        {reason, confirmed, now, id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);
    // Runs after the update and under the revision number just written, in the same transaction,
    // so the row and its snapshot are committed together.
    if (auto snap = SaveWorkflowRevisionTx(*tx, id, expected_revision + 1, now); !snap) {
      return core::Fail(snap.error());
    }
    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  // Read after the transaction's block has ended, so the result may already include a later change
  // by another caller.
  return GetWorkflow(id);
}

// Checks, status change, project update and snapshot share one transaction; an early return on
// failure never reaches Commit.
core::Result<Workflow> Workflows::TransitionWorkflowWithReason(const std::string& id, int64_t expected_revision,
                                                               const std::string& target, const std::string& reason,
                                                               core::Time now) {
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    auto wf = GetWorkflowTx(*tx, id);
    if (!wf) return core::Fail(wf.error());
    if (wf->revision != expected_revision) return core::Fail(ErrRevisionConflict);
    if (!WorkflowTransitionAllowed(wf->status, target)) return core::Fail(ErrInvalidState);
    // Running needs a confirmation of exactly the current revision: revision 4 confirmed at 3 is
    // refused. The error is the same as for an outdated expected_revision, although that one
    // matched.
    if (target == kWorkStatusRunning && wf->confirmed_revision != wf->revision) {
      return core::Fail(ErrRevisionConflict);
    }
    // Carrying the confirmation along lets a workflow confirmed at 4 start as 5, pause as 6 and
    // resume without being confirmed again.
    int64_t confirmed = wf->confirmed_revision == wf->revision ? expected_revision + 1 : wf->confirmed_revision;

    auto upd = tx->Exec(
        "UPDATE workflows SET status = ?, reason = ?, revision = revision + 1, confirmed_revision = ?, "
        "updated_at = ?, ended_at = ? WHERE id = ? AND revision = ?",
        {target, reason, confirmed, now, EndTimeFor(target, now), id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);

    // The end of a workflow hands its project back to development.
    if (IsTerminalWorkStatus(target)) {
      // The project is changed by id alone, with no expected revision to match, and its own
      // revision rises by one.
      auto proj =
          tx->Exec("UPDATE projects SET mode = 'development', revision = revision + 1, updated_at = ? WHERE id = ?",
                   {now, wf->project_id});
      if (!proj) return core::Fail(proj.error());
    }

    if (auto snap = SaveWorkflowRevisionTx(*tx, id, expected_revision + 1, now); !snap) {
      return core::Fail(snap.error());
    }
    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  return GetWorkflow(id);
}

core::Result<Workflow> Workflows::TransitionWorkflow(const std::string& id, int64_t expected_revision,
                                                     const std::string& target, core::Time now) {
  // The empty reason is written too and clears the one stored before.
  return TransitionWorkflowWithReason(id, expected_revision, target, "", now);
}

// Works without a transaction: the task is read and checked first, then updated under a separate
// lease of the connection. The revision in the WHERE clause joins the two steps.
core::Result<Task> Workflows::TransitionTask(const std::string& id, int64_t expected_revision,
                                             const std::string& target, const std::string& reason,
                                             const std::string& result_summary, const core::Json& evidence,
                                             core::Time now) {
  auto task = GetTask(id);
  if (!task) return core::Fail(task.error());
  if (task->revision != expected_revision) return core::Fail(ErrRevisionConflict);
  // This verdict still holds at the update, because a transition made in between raises the
  // revision: if 7 was read and the row is now at 8, no row matches and the caller gets
  // ErrRevisionConflict.
  if (!TaskTransitionAllowed(task->status, target)) return core::Fail(ErrInvalidState);
  {
    auto s = store_.db().Acquire();
    // Reason, summary and evidence are replaced on each transition, so a caller that wants to keep
    // earlier values must pass them again.
    auto upd = s.Exec(
        "UPDATE tasks SET status = ?, waiting_reason = ?, result_summary = ?, evidence_json = ?, "
        "revision = revision + 1, updated_at = ?, ended_at = ? WHERE id = ? AND revision = ?",
        {target, reason, result_summary, RawOr(evidence, "[]"), now, EndTimeFor(target, now), id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);
  }
  return GetTask(id);
}

// Follows the scheme of TransitionTask, with the revision in the WHERE clause guarding the gap
// between read and write. The parent task's row is not touched.
core::Result<SubTask> Workflows::TransitionSubTask(const std::string& id, int64_t expected_revision,
                                                   const std::string& target, const std::string& reason,
                                                   const core::Json& result, core::Time now) {
  auto sub = GetSubTask(id);
  if (!sub) return core::Fail(sub.error());
  if (sub->revision != expected_revision) return core::Fail(ErrRevisionConflict);
  if (!TaskTransitionAllowed(sub->status, target)) return core::Fail(ErrInvalidState);
  {
    auto s = store_.db().Acquire();
    auto upd = s.Exec(
        "UPDATE subtasks SET status = ?, waiting_reason = ?, result_json = ?, revision = revision + 1, "
        "updated_at = ?, ended_at = ? WHERE id = ? AND revision = ?",
        {target, reason, RawOr(result, "{}"), now, EndTimeFor(target, now), id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);
  }
  return GetSubTask(id);
}

// Makes no read beforehand; the conditions all stand in the one UPDATE, so they are tested and
// acted on in a single step.
core::Result<SubTask> Workflows::AttachSubTaskExecution(const std::string& id, int64_t expected_revision,
                                                        const std::string& execution_id, core::Time now) {
  std::string ref(core::TrimSpace(execution_id));
  // An empty execution_ref marks a subtask with nothing attached, so a blank id must not be stored
  // as an attachment.
  if (ref.empty()) return core::Fail(ErrInvalidState);
  {
    auto s = store_.db().Acquire();
    // The test for an empty execution_ref allows one attachment only: after revision 3 became 4 by
    // attaching, a second call with revision 4 still matches no row.
    auto upd = s.Exec(
        "UPDATE subtasks SET execution_ref = ?, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status IN ('running', 'paused') AND execution_ref = ''",
        {ref, now, id, expected_revision});
    if (!upd) return core::Fail(upd.error());
    // An unknown id, an old revision, a status other than running or paused and an existing
    // attachment all end here with the same error.
    if (*upd == 0) return core::Fail(ErrRevisionConflict);
  }
  return GetSubTask(id);
}

}  // namespace talveron::store
