// Subtask plans, failed-robot recovery and runnable work.
#include "internal/store/subtask_plans.h"

#include <deque>
#include <set>
#include <string>
#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

// The plan operations hand a missing row on as the database layer's
// no-row failure; the shared readers report it as ErrNotFound.
core::Error NoRowFailure(const core::Error& err) {
  if (err.SameIdentity(ErrNotFound)) return ErrNoRows;
  return err;
}

// Returns the first column of the row as an integer, or 0 when there is no row. The value need not
// be a count: the recovery also uses it to find the next free position.
core::Result<int64_t> CountTx(Conn& tx, std::string_view sql, const std::vector<Arg>& args) {
  int64_t n = 0;
  auto found = tx.QueryRow(sql, args, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  return n;
}

// Inserts the items of a validated list as pending subtasks of the task at
// positions first, first + 1, ..., each followed by its dependencies.
core::Status InsertSubTaskDraftsTx(Conn& tx, const std::string& task_id, const std::vector<SubTaskDraft>& items,
                                   const std::map<std::string, std::string>& ids, int64_t first, core::Time now) {
  // With first = 3, three items get the positions 3, 4 and 5, in list order.
  int64_t position = first;
  for (const auto& item : items) {
    // at() throws for an unknown id, so the map must come from allocateSubTaskIDsTx for these
    // same, already validated items.
    const std::string& id = ids.at(item.id);
    if (auto ins = InsertNewSubTaskTx(tx, NewSubTask(item, id, task_id, position, now)); !ins) return ins;
    ++position;

    // A prerequisite named twice is one edge (the pair is the row's key).
    std::set<std::string> written;
    for (const auto& dep : item.depends_on) {
      // A draft may depend on one further down the list, whose row is not written yet. The lookup
      // still works because all ids were allocated before the first insert.
      const std::string& dep_id = ids.at(dep);
      if (!written.insert(dep_id).second) continue;
      auto dins =
          tx.Exec("INSERT INTO subtask_dependencies (task_id, subtask_id, depends_on_subtask_id) VALUES (?, ?, ?)",
                  {task_id, id, dep_id});
      if (!dins) return core::Fail(dins.error());
    }
  }
  return core::Ok();
}

}  // namespace

// ---- validation and identifier allocation ----

core::Status validateSubTaskDrafts(std::vector<SubTaskDraft>& items) {
  // Works in three steps: give every draft a unique id, resolve the dependencies, then look for
  // cycles. Each rule broken gives ErrInvalidState. The list is changed in place, and ids filled
  // in before a failure stay there.
  if (items.empty()) return core::Fail(ErrInvalidState);

  std::map<std::string, size_t> index;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (core::TrimSpace(item.goal).empty()) return core::Fail(ErrInvalidState);
    if (item.kind != kSubTaskKindRobotSkill && item.kind != kSubTaskKindAgentStep) {
      return core::Fail(ErrInvalidState);
    }
    // Ids are filled in before indexing, so several drafts without one do not clash on the empty
    // string. A dependency on "" then finds nothing and is refused.
    if (item.id.empty()) item.id = core::NewID(kSubTaskIDPrefix);
    if (!index.emplace(item.id, i).second) return core::Fail(ErrInvalidState);
  }

  // Every listed dependency counts, a repeated one as often as it is listed.
  std::vector<int> waiting(items.size(), 0);
  std::vector<std::vector<size_t>> dependents(items.size());
  // A second pass, so that a draft may depend on one listed after it. Dependencies can name only
  // drafts of the same list, not subtasks already stored.
  for (size_t i = 0; i < items.size(); ++i) {
    for (const auto& dep : items[i].depends_on) {
      if (dep == items[i].id) return core::Fail(ErrInvalidState);
      auto it = index.find(dep);
      if (it == index.end()) return core::Fail(ErrInvalidState);
      ++waiting[i];
      // Holds the edges in reverse. For A, B needing A, and C needing A and B, waiting is 0, 1, 2,
      // while A lists B and C, and B lists C.
      dependents[it->second].push_back(i);
    }
  }

  std::deque<size_t> ready;
  for (size_t i = 0; i < items.size(); ++i) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  size_t visited = 0;
  // Takes drafts whose prerequisites are all done. In that example A frees B and lowers C to 1, B
  // then frees C, and visited ends at 3.
  while (!ready.empty()) {
    size_t i = ready.front();
    ready.pop_front();
    ++visited;
    for (size_t d : dependents[i]) {
      if (--waiting[d] == 0) ready.push_back(d);
    }
  }
  // Drafts in a cycle, or behind one, never reach 0. With A needing B and B needing A the queue
  // starts empty, so visited is 0 of 2.
  if (visited < items.size()) return core::Fail(ErrInvalidState);
  return core::Ok();
}

// Maps each draft id to the id its row will get. The lookup covers the subtasks of all tasks: if
// "s1" is already taken, the draft gets a new id, and dependencies on "s1" follow it through the
// map. It runs in the inserting transaction, so the ids are checked against the state the rows are
// added to.
core::Result<std::map<std::string, std::string>> allocateSubTaskIDsTx(Conn& tx,
                                                                      const std::vector<SubTaskDraft>& items) {
  std::map<std::string, std::string> ids;
  for (const auto& item : items) {
    auto n = CountTx(tx, "SELECT COUNT(*) FROM subtasks WHERE id = ?", {item.id});
    if (!n) return core::Fail(n.error());
    ids[item.id] = *n != 0 ? core::NewID(kSubTaskIDPrefix) : item.id;
  }
  return ids;
}

// ---- plan operations ----

core::Result<TaskWithSubTasks> SubTaskPlans::ReadTaskWithSubTasks(const std::string& task_id) {
  // Reads through store operations, so a caller must end its own transaction first; both plan
  // operations do so by closing their block.
  auto task = Workflows(store_).GetTask(task_id);
  if (!task) return core::Fail(task.error());
  auto subtasks = Workflows(store_).ListSubTasks(task_id);
  if (!subtasks) return core::Fail(subtasks.error());
  return TaskWithSubTasks{std::move(*task), std::move(*subtasks)};
}

// Gives a pending task its first plan. The list is taken by value because validation fills in
// missing ids, and it is validated before the transaction so that a bad list never opens one.
core::Result<TaskWithSubTasks> SubTaskPlans::SetTaskSubTasks(const std::string& task_id, int64_t expected_revision,
                                                             std::vector<SubTaskDraft> items, core::Time now) {
  if (auto v = validateSubTaskDrafts(items); !v) return core::Fail(v.error());
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    auto task = GetTaskTx(*tx, task_id);
    if (!task) return core::Fail(NoRowFailure(task.error()));
    // A stale revision and a task that is no longer pending give the same conflict, as in both
    // cases the caller's view of the task is out of date.
    if (task->revision != expected_revision || task->status != kWorkStatusPending) {
      return core::Fail(ErrRevisionConflict);
    }

    auto existing = CountTx(*tx, "SELECT COUNT(*) FROM subtasks WHERE task_id = ?", {task_id});
    if (!existing) return core::Fail(existing.error());
    // A plan can be set only once: a task that already has subtasks is refused even if it is still
    // pending.
    if (*existing != 0) return core::Fail(ErrInvalidState);

    auto ids = allocateSubTaskIDsTx(*tx, items);
    if (!ids) return core::Fail(ids.error());
    if (auto ins = InsertSubTaskDraftsTx(*tx, task_id, items, *ids, 0, now); !ins) return core::Fail(ins.error());

    // Raising the revision makes a repeated call with the old number fail: after a call with 3 the
    // task is at 4. If no row matches, the return leaves the transaction uncommitted and the
    // inserted subtasks with it.
    auto upd = tx->Exec(
        "UPDATE tasks SET revision = revision + 1, updated_at = ? WHERE id = ? AND revision = ? AND status = ?",
        {now, task_id, expected_revision, kWorkStatusPending});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);

    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  return ReadTaskWithSubTasks(task_id);
}

// Replaces the rest of a paused task's plan after a robot execution failed. In one transaction it
// closes the failed subtask, stops the pending ones, appends the replacements and sets the task
// running again, so a failure at any step leaves the old plan as it was.
core::Result<TaskWithSubTasks> SubTaskPlans::ApplyFailedRobotRecovery(const std::string& task_id,
                                                                      int64_t expected_revision,
                                                                      const std::string& failed_subtask_id,
                                                                      std::vector<SubTaskDraft> replacements,
                                                                      core::Time now) {
  if (auto v = validateSubTaskDrafts(replacements); !v) return core::Fail(v.error());
  {
    auto tx = store_.db().Begin();
    if (!tx) return core::Fail(tx.error());

    auto task = GetTaskTx(*tx, task_id);
    if (!task) return core::Fail(NoRowFailure(task.error()));
    if (task->revision != expected_revision || task->status != kWorkStatusPaused) {
      return core::Fail(ErrRevisionConflict);
    }

    auto failed = GetSubTaskTx(*tx, failed_subtask_id);
    if (!failed) return core::Fail(NoRowFailure(failed.error()));
    // The subtask must belong to this task, be paused, be a robot skill and refer to an execution;
    // without a reference there is no failure to recover from.
    if (failed->task_id != task_id || failed->status != kWorkStatusPaused || failed->kind != kSubTaskKindRobotSkill ||
        failed->execution_ref.empty()) {
      return core::Fail(ErrInvalidState);
    }

    std::string exec_status;
    // Matching the subtask as well means that a reference to another subtask's execution counts as
    // missing.
    auto found = tx->QueryRow("SELECT status FROM robot_executions WHERE id = ? AND subtask_id = ?",
                              {failed->execution_ref, failed->id}, [&](const Row& r) {
                                exec_status = r.Text(0);
                                return core::Ok();
                              });
    if (!found) return core::Fail(found.error());
    if (!*found) return core::Fail(ErrNoRows);
    if (exec_status != kWorkStatusFailed) return core::Fail(ErrInvalidState);

    // The failed subtask is still paused, so the update of pending subtasks below would not reach
    // it. Its revision, read above, guards against a change in between.
    auto fail_sub = tx->Exec(
        "UPDATE subtasks SET status = ?, waiting_reason = ?, revision = revision + 1, updated_at = ?, "
        "ended_at = ? WHERE id = ? AND revision = ? AND status = ?",
        {kWorkStatusFailed, kReasonReplacedAfterFailure, now, now, failed->id, failed->revision, kWorkStatusPaused});
    if (!fail_sub) return core::Fail(fail_sub.error());
    if (*fail_sub == 0) return core::Fail(ErrRevisionConflict);

    // Must run before the replacements are inserted, because they start as pending too and would
    // be stopped as well. No check for zero rows is needed: nothing may have been left pending.
    auto stop = tx->Exec(
        "UPDATE subtasks SET status = ?, waiting_reason = ?, revision = revision + 1, updated_at = ?, "
        "ended_at = ? WHERE task_id = ? AND status = ?",
        {kWorkStatusStopped, kReasonRevisedAfterFailure, now, now, task_id, kWorkStatusPending});
    if (!stop) return core::Fail(stop.error());

    // Old subtasks keep their positions, and the replacements follow them: with 0, 1 and 2 in use
    // the next is 3.
    auto next = CountTx(*tx, "SELECT COALESCE(MAX(position) + 1, 0) FROM subtasks WHERE task_id = ?", {task_id});
    if (!next) return core::Fail(next.error());

    // A replacement that reuses the id of an old subtask gets a new one here, so the old row is
    // kept.
    auto ids = allocateSubTaskIDsTx(*tx, replacements);
    if (!ids) return core::Fail(ids.error());
    if (auto ins = InsertSubTaskDraftsTx(*tx, task_id, replacements, *ids, *next, now); !ins) {
      return core::Fail(ins.error());
    }

    auto upd = tx->Exec(
        "UPDATE tasks SET status = ?, waiting_reason = '', revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = ?",
        {kWorkStatusRunning, now, task_id, expected_revision, kWorkStatusPaused});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrRevisionConflict);

    if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  }
  return ReadTaskWithSubTasks(task_id);
}

// Despite the name it also resumes robot skills, but only those paused by a server restart or
// while waiting for input. In both kinds no execution may be attached yet.
core::Result<SubTask> SubTaskPlans::ResumePausedAgentStep(const std::string& subtask_id, int64_t expected_revision,
                                                          core::Time now) {
  {
    auto s = store_.db().Acquire();
    // All conditions sit in the one UPDATE, so there is no gap between check and change. The price
    // is a single answer: a missing subtask, a stale revision and a wrong state all update no row
    // and give ErrInvalidState.
    auto upd = s.Exec(
        "UPDATE subtasks SET status = ?, waiting_reason = '', revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = ? AND execution_ref = '' "
        "AND (kind = ? OR (kind = ? AND waiting_reason IN (?, ?)))",
        {kWorkStatusPending, now, subtask_id, expected_revision, kWorkStatusPaused, kSubTaskKindAgentStep,
         kSubTaskKindRobotSkill, kReasonServerRestarted, kReasonWaitingInput});
    if (!upd) return core::Fail(upd.error());
    if (*upd == 0) return core::Fail(ErrInvalidState);
  }
  return Workflows(store_).GetSubTask(subtask_id);
}

// ---- runnable work ----

core::Result<std::vector<Task>> SubTaskPlans::ListRunnableTasks(const std::string& workflow_id) {
  // Built once, on the first call. A task without dependencies qualifies at once; otherwise each
  // prerequisite must be completed, so a failed or stopped one blocks it just as a pending one
  // does. The status of the workflow itself is not looked at.
  static const std::string sql = [] {
    std::string q = "SELECT ";
    q += ColumnList(kTaskFields);
    q += " FROM tasks t WHERE t.workflow_id = ? AND t.status = 'pending' AND NOT EXISTS ("
         "SELECT 1 FROM task_dependencies d JOIN tasks p ON p.id = d.depends_on_task_id "
         "WHERE d.task_id = t.id AND p.status <> 'completed') ORDER BY t.position, t.id";
    return q;
  }();
  std::vector<Task> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {workflow_id}, [&](const Row& r) {
    out.push_back(Scan(kTaskFields, r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// Applies the same rule to the subtasks of one task, without looking at the task's own status.
// After a recovery, a replacement without dependencies is runnable at once: its edges can lead
// only to other replacements, so the failed and stopped subtasks do not hold it back.
core::Result<std::vector<SubTask>> SubTaskPlans::ListRunnableSubTasks(const std::string& task_id) {
  static const std::string sql = [] {
    std::string q = "SELECT ";
    q += ColumnList(kSubTaskFields);
    q += " FROM subtasks s WHERE s.task_id = ? AND s.status = 'pending' AND NOT EXISTS ("
         "SELECT 1 FROM subtask_dependencies d JOIN subtasks p ON p.id = d.depends_on_subtask_id "
         "WHERE d.subtask_id = s.id AND p.status <> 'completed') ORDER BY s.position, s.id";
    return q;
  }();
  std::vector<SubTask> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {task_id}, [&](const Row& r) {
    out.push_back(Scan(kSubTaskFields, r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace talveron::store
