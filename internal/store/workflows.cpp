// Workflow, task and subtask records: status tables, JSON forms, row
// scanners and the read operations of Workflows.
#include "internal/store/workflows.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "internal/store/workflow_view_cache.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {

// ---- statuses and transition tables ----

bool IsOpenWorkStatus(std::string_view status) {
  // A text outside the known set is neither open nor terminal, so a caller cannot treat false here
  // as meaning ended. These four must stay the same as the list in kOpenWorkStatusesSQL, otherwise
  // code and queries disagree on what is open.
  return status == kWorkStatusPending || status == kWorkStatusRunning || status == kWorkStatusPaused ||
         status == kWorkStatusStopping;
}

bool IsTerminalWorkStatus(std::string_view status) {
  return status == kWorkStatusStopped || status == kWorkStatusCompleted || status == kWorkStatusFailed;
}

namespace {

// One status and the statuses it may move to. The views own no text: they point at the kWorkStatus
// constants, which live as long as the program. A row built from a temporary string would dangle.
struct TransitionRow {
  std::string_view from;
  std::vector<std::string_view> to;
};

// Walks the table for the row of `from` and then that row's targets. A move is refused unless it
// is listed, so a misspelt or unknown status on either side gives false.
bool Allowed(const std::vector<TransitionRow>& table, std::string_view from, std::string_view to) {
  for (const auto& row : table) {
    if (row.from != from) continue;
    for (auto t : row.to) {
      if (t == to) return true;
    }
    // The first row matching `from` decides alone, so a status must have a single row; targets in
    // a second one would never be looked at.
    return false;
  }
  // Reached by statuses without a row, which is how the terminal ones are kept from moving.
  return false;
}

// Both tables are built once and only read afterwards.
const std::vector<TransitionRow>& WorkflowTransitions() {
  // A running workflow cannot go straight to stopped: it goes running, stopping, stopped, and from
  // stopping it may still fall back to paused. Pending has no row, so a workflow with that status
  // cannot move by this table.
  static const std::vector<TransitionRow> table = {
      {kWorkStatusRunning, {kWorkStatusPaused, kWorkStatusStopping, kWorkStatusCompleted, kWorkStatusFailed}},
      {kWorkStatusPaused, {kWorkStatusRunning, kWorkStatusStopping}},
      {kWorkStatusStopping, {kWorkStatusStopped, kWorkStatusPaused}},
  };
  return table;
}

const std::vector<TransitionRow>& TaskTransitions() {
  // Differs from the workflow table in two places: pending has a row, from which a task may be
  // stopped directly without passing through stopping, and a paused task may fail. Subtasks follow
  // this table too.
  static const std::vector<TransitionRow> table = {
      {kWorkStatusPending,
       {kWorkStatusRunning, kWorkStatusPaused, kWorkStatusStopping, kWorkStatusFailed, kWorkStatusStopped}},
      {kWorkStatusRunning, {kWorkStatusPaused, kWorkStatusStopping, kWorkStatusCompleted, kWorkStatusFailed}},
      {kWorkStatusPaused, {kWorkStatusRunning, kWorkStatusStopping, kWorkStatusFailed}},
      {kWorkStatusStopping, {kWorkStatusStopped, kWorkStatusPaused}},
  };
  return table;
}

}  // namespace

// For example paused to failed is refused here but accepted by TaskTransitionAllowed.
bool WorkflowTransitionAllowed(std::string_view from, std::string_view to) {
  return Allowed(WorkflowTransitions(), from, to);
}

bool TaskTransitionAllowed(std::string_view from, std::string_view to) { return Allowed(TaskTransitions(), from, to); }

bool IsEmptyRaw(const core::Json& value) {
  // Raw values are held as JSON binary, so their emptiness is a matter of byte count: the raw text
  // "null" has four bytes and is not empty. A parsed "{}" or "[]" is neither raw nor null and is
  // not empty either.
  if (core::IsRawJSON(value)) return value.get_binary().empty();
  return value.is_null();
}

std::string RawOr(const core::Json& value, std::string_view fallback) {
  if (IsEmptyRaw(value)) return std::string(fallback);
  return core::RawText(value);
}

// Only emptiness brings in the fallback. With the fallback "{}", a plain null becomes a raw "{}",
// while a raw "null" comes back unchanged.
core::Json RawOrJson(const core::Json& value, std::string_view fallback) {
  return IsEmptyRaw(value) ? core::RawJSON(fallback) : value;
}

// ---- JSON forms and rows ----

core::Json ToJson(const Workflow& w) { return kWorkflowFields.ToJson(w); }
// The tables decide the keys, their order and what is left out, so a member added to a record
// shows up in its JSON only once its table lists it.
core::Json ToJson(const Task& t) { return kTaskFields.ToJson(t); }
core::Json ToJson(const SubTask& s) { return kSubTaskFields.ToJson(s); }
core::Json ToJson(const TaskDependency& d) { return kTaskDependencyFields.ToJson(d); }
core::Json ToJson(const SubTaskDependency& d) { return kSubTaskDependencyFields.ToJson(d); }
core::Json ToJson(const WorkflowView& v) { return kWorkflowViewFields.ToJson(v); }
core::Json ToJson(const SubTaskDraft& d) { return kSubTaskDraftFields.ToJson(d); }
core::Json ToJson(const TaskDraft& d) { return kTaskDraftFields.ToJson(d); }
core::Json ToJson(const WorkflowDraft& d) { return kWorkflowDraftFields.ToJson(d); }

// Filled during program start-up, so static initialisers in other source files must not rely on
// it.
const std::string kTaskColumns = ColumnList(kTaskFields);

Task scanTask(const Row& row) { return Scan(kTaskFields, row); }

// ---- queries usable on a plain connection or inside a transaction ----

namespace {

// Joins the table's columns and `rest` into one statement. `rest` goes in verbatim, so values
// belong in "?" placeholders bound by the caller, not in the text.
template <typename Table>
std::string SelectFields(const Table& fields, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(ColumnList(fields));
  sql.append(" ");
  sql.append(rest);
  return sql;
}

}  // namespace

core::Result<Workflow> GetWorkflowTx(Conn& s, const std::string& id) {
  // Built on the first call and shared by later ones; C++ makes that first initialisation safe
  // between threads.
  static const std::string sql = SelectFields(kWorkflowFields, "FROM workflows WHERE id = ?");
  Workflow w;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    w = Scan(kWorkflowFields, r);
    return core::Ok();
  });
  // The result has two layers: the outer one tells whether the query failed, the inner bool
  // whether a row was there. The failure has to be tested first, because `*found` has no value
  // after an error.
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return w;
}

core::Result<Task> GetTaskTx(Conn& s, const std::string& id) {
  static const std::string sql = SelectFields(kTaskFields, "FROM tasks WHERE id = ?");
  Task t;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    t = Scan(kTaskFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return t;
}

core::Result<SubTask> GetSubTaskTx(Conn& s, const std::string& id) {
  static const std::string sql = SelectFields(kSubTaskFields, "FROM subtasks WHERE id = ?");
  SubTask st;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    st = Scan(kSubTaskFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return st;
}

core::Result<std::vector<Task>> ListTasksQuery(Conn& s, const std::string& workflow_id) {
  // The id breaks ties between equal positions, so repeated reads give the same order.
  static const std::string sql = SelectFields(kTaskFields, "FROM tasks WHERE workflow_id = ? ORDER BY position, id");
  std::vector<Task> out;
  auto st = s.Query(sql, {workflow_id}, [&](const Row& r) {
    out.push_back(Scan(kTaskFields, r));
    return core::Ok();
  });
  // After a failure the rows gathered so far are dropped, so the caller never mistakes a part of
  // the list for the whole.
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<SubTask>> ListSubTasksQuery(Conn& s, const std::string& task_id) {
  static const std::string sql = SelectFields(kSubTaskFields, "FROM subtasks WHERE task_id = ? ORDER BY position, id");
  std::vector<SubTask> out;
  auto st = s.Query(sql, {task_id}, [&](const Row& r) {
    out.push_back(Scan(kSubTaskFields, r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// Runs five queries in turn on the same connection, and the first failure ends the read, which is
// why no partial view gets out.
core::Result<WorkflowView> GetWorkflowViewQuery(Conn& s, const std::string& workflow_id) {
  WorkflowView view;
  // Read first because an unknown workflow must give ErrNotFound; the list queries would just
  // return nothing for it.
  auto wf = GetWorkflowTx(s, workflow_id);
  if (!wf) return core::Fail(wf.error());
  view.workflow = std::move(*wf);

  auto tasks = ListTasksQuery(s, workflow_id);
  if (!tasks) return core::Fail(tasks.error());
  view.tasks = std::move(*tasks);

  // The subtasks of every task in one query, listed task by task in the
  // tasks' order, each task's in their own (position, id) order.
  static const std::string subtasks_sql =
      SelectFields(kSubTaskFields,
                   "FROM subtasks WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?) "
                   "ORDER BY task_id, position, id");
  // The query sorts by task id, but the view wants the tasks' plan order. With task-b at position
  // 0 and task-a at position 1, the rows of task-a arrive first; grouping them here lets the loop
  // below put those of task-b ahead.
  std::unordered_map<std::string, std::vector<SubTask>> by_task;
  auto subs = s.Query(subtasks_sql, {workflow_id}, [&](const Row& r) {
    SubTask sub = Scan(kSubTaskFields, r);
    // The key is looked up before push_back moves the record away, so `sub.task_id` is still
    // intact when it is read.
    by_task[sub.task_id].push_back(std::move(sub));
    return core::Ok();
  });
  if (!subs) return core::Fail(subs.error());
  for (const auto& task : view.tasks) {
    auto it = by_task.find(task.id);
    // A task without subtasks has no entry in the map.
    if (it == by_task.end()) continue;
    for (auto& sub : it->second) view.subtasks.push_back(std::move(sub));
  }

  auto deps = s.Query(SelectFields(kTaskDependencyFields,
                                   "FROM task_dependencies WHERE workflow_id = ? ORDER BY task_id, depends_on_task_id"),
                      {workflow_id}, [&](const Row& r) {
                        view.dependencies.push_back(Scan(kTaskDependencyFields, r));
                        return core::Ok();
                      });
  if (!deps) return core::Fail(deps.error());

  // These edges are selected through the workflow's tasks, as the subtasks are, while task edges
  // are selected by their own workflow_id.
  auto sub_deps =
      s.Query(SelectFields(kSubTaskDependencyFields,
                           "FROM subtask_dependencies WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?) "
                           "ORDER BY task_id, subtask_id, depends_on_subtask_id"),
              {workflow_id}, [&](const Row& r) {
                view.subtask_dependencies.push_back(Scan(kSubTaskDependencyFields, r));
                return core::Ok();
              });
  if (!sub_deps) return core::Fail(sub_deps.error());
  return view;
}

// Reads the view back through the same connection, so the changes belonging to this revision must
// be written before the call. `revision` is stored as passed and is not compared with the one in
// the workflow row.
core::Status SaveWorkflowRevisionTx(Conn& s, const std::string& workflow_id, int64_t revision, core::Time now) {
  auto view = GetWorkflowViewQuery(s, workflow_id);
  if (!view) return core::Fail(view.error());
  std::string snapshot = core::Marshal(ToJson(*view));
  auto ins =
      s.Exec("INSERT INTO workflow_revisions (workflow_id, revision, snapshot_json, created_at) VALUES (?, ?, ?, ?)",
             {workflow_id, revision, snapshot, now});
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

// ---- new rows ----

SubTask NewSubTask(const SubTaskDraft& draft, const std::string& id, const std::string& task_id, int64_t position,
                   core::Time now) {
  // The identifier comes from the argument, not from `draft.id`, and `draft.depends_on` is not
  // carried over: the caller has to store those edges itself.
  SubTask sub;
  sub.id = id;
  sub.task_id = task_id;
  sub.position = position;
  sub.kind = draft.kind;
  sub.goal = std::string(core::TrimSpace(draft.goal));
  sub.spec_json = RawOrJson(draft.spec_json, "{}");
  sub.completion_criteria = RawOrJson(draft.completion_criteria, "[]");
  sub.status = std::string(kWorkStatusPending);
  sub.created_at = now;
  sub.updated_at = now;
  return sub;
}

core::Status InsertNewTaskTx(Conn& tx, const Task& task) {
  // Skip takes column names, hence "evidence_json" and not the JSON key "evidence". Values set in
  // these members are silently not stored: a task passed with revision 5 still gets the column's
  // default.
  static const auto insert = Insert(kTaskFields, "tasks")
                                 .Skip("assigned_agent_id")
                                 .Skip("assigned_robot_id")
                                 .Skip("assignment_revision")
                                 .Skip("waiting_reason")
                                 .Skip("result_summary")
                                 .Skip("evidence_json")
                                 .Skip("revision")
                                 .Skip("ended_at");
  static const std::string sql = insert.Sql();
  auto ins = tx.Exec(sql, insert.Args(task));
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

core::Status InsertNewSubTaskTx(Conn& tx, const SubTask& subtask) {
  // The same rule as for tasks, with the subtask's own execution and result columns left to their
  // defaults.
  static const auto insert = Insert(kSubTaskFields, "subtasks")
                                 .Skip("evidence_json")
                                 .Skip("execution_ref")
                                 .Skip("waiting_reason")
                                 .Skip("result_json")
                                 .Skip("revision")
                                 .Skip("ended_at");
  static const std::string sql = insert.Sql();
  auto ins = tx.Exec(sql, insert.Args(subtask));
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

// ---- read operations ----

core::Result<Workflow> Workflows::GetWorkflow(const std::string& id) {
  auto s = store_.db().Acquire();
  auto wf = GetWorkflowTx(s, id);
  if (!wf) {
    // Not found is passed on bare, without the wrapping text that other failures get.
    if (wf.error().SameIdentity(ErrNotFound)) return core::Fail(ErrNotFound);
    return core::Fail(core::Error::Wrap("读取 Workflow 失败", wf.error()));
  }
  return wf;
}

core::Result<std::vector<Workflow>> Workflows::ListWorkflows(const std::string& project_id, bool include_ended) {
  // Not static, unlike most statements here, because the text depends on include_ended.
  std::string sql = SelectFields(kWorkflowFields, "FROM workflows WHERE project_id = ?");
  if (!include_ended) {
    // The list is a fixed constant, so project_id stays the only bound value. It includes pending
    // workflows, which ListUnfinishedWorkflows leaves out.
    sql += " AND status IN ";
    sql += kOpenWorkStatusesSQL;
  }
  sql += " ORDER BY updated_at DESC, id DESC";
  std::vector<Workflow> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {project_id}, [&](const Row& r) {
    out.push_back(Scan(kWorkflowFields, r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<Workflow>> Workflows::ListUnfinishedWorkflows() {
  // The statuses are written out as literals, so a change to the kWorkStatus constants has to be
  // repeated here.
  static const std::string sql =
      SelectFields(kWorkflowFields,
                   "FROM workflows WHERE status IN ('running', 'paused', 'stopping') ORDER BY created_at ASC, id ASC");
  std::vector<Workflow> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {}, [&](const Row& r) {
    out.push_back(Scan(kWorkflowFields, r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<WorkflowViewRows> Workflows::ReadWorkflowViewRows(const std::string& workflow_id) {
  auto s = store_.db().Acquire();
  return store_.workflow_views().ReadRows(s, workflow_id);
}

// The view and its JSON are made after the connection is let go of: a
// large workflow's rows are many, and the other callers need not wait.
core::Result<WorkflowView> Workflows::GetWorkflowView(const std::string& workflow_id) {
  auto rows = ReadWorkflowViewRows(workflow_id);
  if (!rows) return core::Fail(rows.error());
  return rows->View();
}

core::Result<WorkflowViewJson> Workflows::GetWorkflowViewJson(const std::string& workflow_id) {
  auto rows = ReadWorkflowViewRows(workflow_id);
  if (!rows) return core::Fail(rows.error());
  return rows->Json();
}

core::Result<Task> Workflows::GetTask(const std::string& id) {
  // Failures go back as GetTaskTx gives them, without the wrapping GetWorkflow adds.
  auto s = store_.db().Acquire();
  return GetTaskTx(s, id);
}

core::Result<std::vector<Task>> Workflows::ListTasks(const std::string& workflow_id) {
  // An unknown workflow gives an empty list, not ErrNotFound.
  auto s = store_.db().Acquire();
  return ListTasksQuery(s, workflow_id);
}

core::Result<SubTask> Workflows::GetSubTask(const std::string& id) {
  auto s = store_.db().Acquire();
  return GetSubTaskTx(s, id);
}

core::Result<std::vector<SubTask>> Workflows::ListSubTasks(const std::string& task_id) {
  // As with ListTasks, an unknown task cannot be told apart from one without subtasks.
  auto s = store_.db().Acquire();
  return ListSubTasksQuery(s, task_id);
}

}  // namespace talveron::store
