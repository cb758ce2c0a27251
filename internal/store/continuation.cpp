// Task continuation: one transaction that starts the run continuing a
// paused task after its question was answered or cancelled.
#include "internal/store/continuation.h"

#include <fmt/format.h>

#include <string>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/record_rows.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"

namespace talveron::store {
core::Result<TaskContinuation> TaskContinuations::StartTaskContinuation(const std::string& task_id,
                                                                        int64_t expected_revision,
                                                                        const RunSession& prepared,
                                                                        bool allow_interrupted_retry, core::Time now) {
  // 1. The prepared run must describe a continuation of this task.
  if (prepared.source_interaction_id.empty() || prepared.task_id != task_id || prepared.status != kRunQueued ||
      prepared.kind != kRunKindTaskExecution) {
    return core::Fail(ErrInvalidState);
  }

  RunSession run = prepared;
  std::optional<RunSession> going;  // a continuation already under way
  {
    // 2. Everything below until the commit runs in one transaction.
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    // 3-5. The task, its workflow, and the run agreeing with both.
    auto task = GetTaskTx(*tx, task_id);
    if (!task) return core::Fail(task.error());
    auto workflow = GetWorkflowTx(*tx, task->workflow_id);
    if (!workflow) {
      // A task whose workflow row is missing passes the no-row failure on.
      if (workflow.error().SameIdentity(ErrNotFound)) return core::Fail(ErrNoRows);
      return core::Fail(workflow.error());
    }
    if (workflow->status != kWorkStatusRunning || run.workflow_id != task->workflow_id ||
        run.context_id != task->context_id || run.agent_id != task->assigned_agent_id ||
        run.project_id != workflow->project_id || run.conversation_id != workflow->conversation_id) {
      return core::Fail(ErrInvalidState);
    }

    // 6. The interaction was this task's question and is closed.
    static const std::string interaction_sql =
        "SELECT " + ColumnList(kInteractionFields) + " FROM interactions WHERE id = ?";
    Interaction source;
    auto found = tx->QueryRow(interaction_sql, {run.source_interaction_id}, [&](const Row& r) {
      source = Scan(kInteractionFields, r);
      return core::Ok();
    });
    if (!found) return core::Fail(found.error());
    if (!*found) return core::Fail(ErrNotFound);
    if (source.project_id != workflow->project_id || source.workflow_id != task->workflow_id ||
        source.task_id != task_id ||
        (source.status != kInteractionAnswered && source.status != kInteractionCancelled)) {
      return core::Fail(ErrInvalidState);
    }

    // 7. The question was asked at a task revision the caller has seen.
    if (!allow_interrupted_retry && (source.source_revision <= 0 || source.source_revision > expected_revision)) {
      return core::Fail(ErrRevisionConflict);
    }

    // 8. The latest continuation of the interaction, active ones first.
    RunSession latest;
    auto has_latest =
        tx->QueryRow(fmt::format("SELECT {} FROM run_sessions WHERE source_interaction_id = ? "
                                 "ORDER BY CASE WHEN status IN ('queued', 'running', 'waiting_input', 'cancelling') "
                                 "THEN 0 ELSE 1 END, started_at DESC, id DESC LIMIT 1",
                                 ColumnList(kRunSessionFields)),
                     {run.source_interaction_id}, [&](const Row& r) {
                       latest = Scan(kRunSessionFields, r);
                       return core::Ok();
                     });
    if (!has_latest) return core::Fail(has_latest.error());

    // 9. A continuation under way is returned; an ended or stalled one is
    // resumed only on the user's explicit retry.
    if (*has_latest) {
      bool still_going =
          latest.status == kRunQueued || latest.status == kRunRunning || latest.status == kRunWaitingInput;
      if (still_going && task->status == kWorkStatusRunning) {
        going = std::move(latest);
      } else if (!allow_interrupted_retry) {
        return core::Fail(ErrContinuationInterrupted);
      } else if (!IsTerminalRunStatus(latest.status)) {
        return core::Fail(ErrRevisionConflict);
      }
    }

    if (!going) {
      // 10. The task is still paused at the revision the caller read.
      if (task->status != kWorkStatusPaused || task->revision != expected_revision) {
        return core::Fail(ErrRevisionConflict);
      }

      // 11-12. Complete and insert the run.
      if (run.id.empty()) run.id = core::NewID("run-");
      if (run.started_at.IsZero()) run.started_at = now;
      run.updated_at = now;
      static const auto insert = Insert(kRunSessionFields, "run_sessions")
                                     .Skip("robot_id")
                                     .Set("status", std::string(kRunQueued))
                                     .Set("error", "")
                                     .Set("revision", 1)
                                     .Set("ended_at", nullptr);
      auto inserted = tx->Exec(insert.Sql(), insert.Args(run));
      if (!inserted) {
        return core::Fail(core::Error::Wrap("预留 Interaction continuation Run 失败", inserted.error()));
      }

      // 13. The task runs again.
      auto moved = tx->Exec(
          "UPDATE tasks SET status = 'running', waiting_reason = '', revision = revision + 1, updated_at = ? "
          "WHERE id = ? AND status = 'paused' AND revision = ?",
          {now, task_id, expected_revision});
      if (!moved) return core::Fail(moved.error());
      if (*moved == 0) return core::Fail(ErrRevisionConflict);

      // 14. Commit.
      if (auto st = tx->Commit(); !st) return core::Fail(st.error());
    }
  }

  // 15. Read the run and the task back outside the transaction.
  TaskContinuation out;
  if (going) {
    out.run = std::move(*going);
  } else {
    auto stored = Runs(store_).GetRunSession(run.id);
    if (!stored) return core::Fail(stored.error());
    out.run = std::move(*stored);
    out.started = true;
  }
  auto task = Workflows(store_).GetTask(task_id);
  if (!task) return core::Fail(task.error().WithData(out));
  out.task = std::move(*task);
  return out;
}

core::Result<Interaction> TaskContinuations::GetUnhandledAnsweredInteractionForTask(const std::string& task_id) {
  auto s = store_.db().Acquire();
  Interaction it;
  static const std::string sql = "SELECT " + ColumnList(kInteractionFields) +
                                 " FROM interactions WHERE task_id = ? AND status = 'answered' "
                                 "AND handled_at IS NULL ORDER BY answered_at DESC, id DESC LIMIT 1";
  auto found = s.QueryRow(sql, {task_id}, [&](const Row& r) {
    it = Scan(kInteractionFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return it;
}

}  // namespace talveron::store
