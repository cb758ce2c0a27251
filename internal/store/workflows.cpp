// Workflow, task and subtask records: status tables, JSON forms, row
// scanners and the read operations of Workflows.
#include "internal/store/workflows.h"

#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace talveron::store {

// ---- statuses and transition tables ----

bool IsOpenWorkStatus(std::string_view status) {
  return status == kWorkStatusPending || status == kWorkStatusRunning || status == kWorkStatusPaused ||
         status == kWorkStatusStopping;
}

bool IsTerminalWorkStatus(std::string_view status) {
  return status == kWorkStatusStopped || status == kWorkStatusCompleted || status == kWorkStatusFailed;
}

namespace {

struct TransitionRow {
  std::string_view from;
  std::vector<std::string_view> to;
};

bool Allowed(const std::vector<TransitionRow>& table, std::string_view from, std::string_view to) {
  for (const auto& row : table) {
    if (row.from != from) continue;
    for (auto t : row.to) {
      if (t == to) return true;
    }
    return false;
  }
  return false;
}

// Both tables are built once and only read afterwards.
const std::vector<TransitionRow>& WorkflowTransitions() {
  static const std::vector<TransitionRow> table = {
      {kWorkStatusRunning, {kWorkStatusPaused, kWorkStatusStopping, kWorkStatusCompleted, kWorkStatusFailed}},
      {kWorkStatusPaused, {kWorkStatusRunning, kWorkStatusStopping}},
      {kWorkStatusStopping, {kWorkStatusStopped, kWorkStatusPaused}},
  };
  return table;
}

const std::vector<TransitionRow>& TaskTransitions() {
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

bool WorkflowTransitionAllowed(std::string_view from, std::string_view to) {
  return Allowed(WorkflowTransitions(), from, to);
}

bool TaskTransitionAllowed(std::string_view from, std::string_view to) {
  return Allowed(TaskTransitions(), from, to);
}

bool IsEmptyRaw(const core::Json& value) {
  if (core::IsRawJSON(value)) return value.get_binary().empty();
  return value.is_null();
}

// ---- JSON forms ----

namespace {

void SetIfNotEmpty(core::Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void SetTimeIfPresent(core::Json& obj, const char* key, const std::optional<core::Time>& t) {
  if (t) obj[key] = t->FormatRFC3339Nano();
}

template <typename T>
core::Json ListJson(const std::vector<T>& items) {
  core::Json arr = core::Json::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

void SetRawIfNotEmpty(core::Json& obj, const char* key, const core::Json& value) {
  if (!IsEmptyRaw(value)) obj[key] = value;
}

}  // namespace

core::Json ToJson(const Workflow& w) {
  core::Json j = core::Json::object();
  j["id"] = w.id;
  j["project_id"] = w.project_id;
  j["conversation_id"] = w.conversation_id;
  j["goal"] = w.goal;
  j["approved_scope"] = w.approved_scope;
  j["constraints"] = w.constraints;
  j["completion_criteria"] = w.completion_criteria;
  j["map_scope"] = w.map_scope;
  j["status"] = w.status;
  SetIfNotEmpty(j, "reason", w.reason);
  j["revision"] = w.revision;
  j["confirmed_revision"] = w.confirmed_revision;
  j["created_at"] = w.created_at.FormatRFC3339Nano();
  SetTimeIfPresent(j, "started_at", w.started_at);
  j["updated_at"] = w.updated_at.FormatRFC3339Nano();
  SetTimeIfPresent(j, "ended_at", w.ended_at);
  return j;
}

core::Json ToJson(const Task& t) {
  core::Json j = core::Json::object();
  j["id"] = t.id;
  j["workflow_id"] = t.workflow_id;
  j["position"] = t.position;
  j["required_role"] = t.required_role;
  j["required_capabilities"] = t.required_capabilities;
  j["resource_requirements"] = t.resource_requirements;
  SetIfNotEmpty(j, "assigned_agent_id", t.assigned_agent_id);
  SetIfNotEmpty(j, "assigned_robot_id", t.assigned_robot_id);
  j["assignment_revision"] = t.assignment_revision;
  j["goal"] = t.goal;
  j["input"] = t.input;
  j["completion_criteria"] = t.completion_criteria;
  j["status"] = t.status;
  SetIfNotEmpty(j, "reason", t.waiting_reason);
  SetIfNotEmpty(j, "result_summary", t.result_summary);
  j["evidence"] = t.evidence;
  j["context_id"] = t.context_id;
  j["revision"] = t.revision;
  j["created_at"] = t.created_at.FormatRFC3339Nano();
  j["updated_at"] = t.updated_at.FormatRFC3339Nano();
  SetTimeIfPresent(j, "ended_at", t.ended_at);
  return j;
}

core::Json ToJson(const SubTask& s) {
  core::Json j = core::Json::object();
  j["id"] = s.id;
  j["task_id"] = s.task_id;
  j["position"] = s.position;
  j["kind"] = s.kind;
  j["goal"] = s.goal;
  j["spec"] = s.spec_json;
  j["completion_criteria"] = s.completion_criteria;
  j["evidence"] = s.evidence;
  SetIfNotEmpty(j, "execution_ref", s.execution_ref);
  j["status"] = s.status;
  SetIfNotEmpty(j, "reason", s.waiting_reason);
  j["result"] = s.result;
  j["revision"] = s.revision;
  j["created_at"] = s.created_at.FormatRFC3339Nano();
  j["updated_at"] = s.updated_at.FormatRFC3339Nano();
  SetTimeIfPresent(j, "ended_at", s.ended_at);
  return j;
}

core::Json ToJson(const TaskDependency& d) {
  core::Json j = core::Json::object();
  j["task_id"] = d.task_id;
  j["depends_on_task_id"] = d.depends_on_task_id;
  return j;
}

core::Json ToJson(const SubTaskDependency& d) {
  core::Json j = core::Json::object();
  j["task_id"] = d.task_id;
  j["subtask_id"] = d.subtask_id;
  j["depends_on_subtask_id"] = d.depends_on_subtask_id;
  return j;
}

core::Json ToJson(const WorkflowView& v) {
  core::Json j = core::Json::object();
  j["workflow"] = ToJson(v.workflow);
  j["tasks"] = ListJson(v.tasks);
  j["subtasks"] = ListJson(v.subtasks);
  j["dependencies"] = ListJson(v.dependencies);
  j["subtask_dependencies"] = ListJson(v.subtask_dependencies);
  return j;
}

core::Json ToJson(const SubTaskDraft& d) {
  core::Json j = core::Json::object();
  SetIfNotEmpty(j, "id", d.id);
  SetIfNotEmpty(j, "kind", d.kind);
  j["goal"] = d.goal;
  SetRawIfNotEmpty(j, "spec", d.spec_json);
  SetRawIfNotEmpty(j, "completion_criteria", d.completion_criteria);
  if (!d.depends_on.empty()) j["depends_on"] = d.depends_on;
  return j;
}

core::Json ToJson(const TaskDraft& d) {
  core::Json j = core::Json::object();
  SetIfNotEmpty(j, "id", d.id);
  SetIfNotEmpty(j, "required_role", d.required_role);
  SetRawIfNotEmpty(j, "required_capabilities", d.required_capabilities);
  SetRawIfNotEmpty(j, "resource_requirements", d.resource_requirements);
  j["goal"] = d.goal;
  SetRawIfNotEmpty(j, "input", d.input);
  SetRawIfNotEmpty(j, "completion_criteria", d.completion_criteria);
  if (!d.subtasks.empty()) j["subtasks"] = ListJson(d.subtasks);
  return j;
}

core::Json ToJson(const WorkflowDraft& d) {
  core::Json j = core::Json::object();
  j["goal"] = d.goal;
  SetRawIfNotEmpty(j, "constraints", d.constraints);
  SetRawIfNotEmpty(j, "completion_criteria", d.completion_criteria);
  SetRawIfNotEmpty(j, "map_scope", d.map_scope);
  if (!d.tasks.empty()) j["tasks"] = ListJson(d.tasks);
  if (!d.dependencies.empty()) j["dependencies"] = ListJson(d.dependencies);
  return j;
}

// ---- row scanners ----

Workflow scanWorkflow(const Row& r) {
  Workflow w;
  w.id = r.Text(0);
  w.project_id = r.Text(1);
  w.conversation_id = r.Text(2);
  w.goal = r.Text(3);
  w.approved_scope = r.RawJson(4);
  w.constraints = r.RawJson(5);
  w.completion_criteria = r.RawJson(6);
  w.map_scope = r.RawJson(7);
  w.status = r.Text(8);
  w.reason = r.Text(9);
  w.revision = r.Int(10);
  w.confirmed_revision = r.Int(11);
  w.source_interaction_id = r.Text(12);
  w.created_at = r.Time(13);
  w.started_at = r.OptTime(14);
  w.updated_at = r.Time(15);
  w.ended_at = r.OptTime(16);
  return w;
}

Task scanTask(const Row& r) {
  Task t;
  t.id = r.Text(0);
  t.workflow_id = r.Text(1);
  t.position = r.Int(2);
  t.required_role = r.Text(3);
  t.required_capabilities = r.RawJson(4);
  t.resource_requirements = r.RawJson(5);
  t.assigned_agent_id = r.Text(6);
  t.assigned_robot_id = r.Text(7);
  t.assignment_revision = r.Int(8);
  t.goal = r.Text(9);
  t.input = r.RawJson(10);
  t.completion_criteria = r.RawJson(11);
  t.status = r.Text(12);
  t.waiting_reason = r.Text(13);
  t.result_summary = r.Text(14);
  t.evidence = r.RawJson(15);
  t.context_id = r.Text(16);
  t.revision = r.Int(17);
  t.created_at = r.Time(18);
  t.updated_at = r.Time(19);
  t.ended_at = r.OptTime(20);
  return t;
}

SubTask scanSubTask(const Row& r) {
  SubTask s;
  s.id = r.Text(0);
  s.task_id = r.Text(1);
  s.position = r.Int(2);
  s.kind = r.Text(3);
  s.goal = r.Text(4);
  s.spec_json = r.RawJson(5);
  s.completion_criteria = r.RawJson(6);
  s.evidence = r.RawJson(7);
  s.execution_ref = r.Text(8);
  s.status = r.Text(9);
  s.waiting_reason = r.Text(10);
  s.result = r.RawJson(11);
  s.revision = r.Int(12);
  s.created_at = r.Time(13);
  s.updated_at = r.Time(14);
  s.ended_at = r.OptTime(15);
  return s;
}

// ---- queries usable on a plain connection or inside a transaction ----

namespace {

std::string Select(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(columns);
  sql.append(" ");
  sql.append(rest);
  return sql;
}

}  // namespace

core::Result<Workflow> GetWorkflowTx(Conn& s, const std::string& id) {
  static const std::string sql = Select(kWorkflowColumns, "FROM workflows WHERE id = ?");
  Workflow w;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    w = scanWorkflow(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return w;
}

core::Result<Task> GetTaskTx(Conn& s, const std::string& id) {
  static const std::string sql = Select(kTaskColumns, "FROM tasks WHERE id = ?");
  Task t;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    t = scanTask(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return t;
}

core::Result<SubTask> GetSubTaskTx(Conn& s, const std::string& id) {
  static const std::string sql = Select(kSubTaskColumns, "FROM subtasks WHERE id = ?");
  SubTask st;
  auto found = s.QueryRow(sql, {id}, [&](const Row& r) {
    st = scanSubTask(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return st;
}

core::Result<std::vector<Task>> ListTasksQuery(Conn& s, const std::string& workflow_id) {
  static const std::string sql = Select(kTaskColumns, "FROM tasks WHERE workflow_id = ? ORDER BY position, id");
  std::vector<Task> out;
  auto st = s.Query(sql, {workflow_id}, [&](const Row& r) {
    out.push_back(scanTask(r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<SubTask>> ListSubTasksQuery(Conn& s, const std::string& task_id) {
  static const std::string sql = Select(kSubTaskColumns, "FROM subtasks WHERE task_id = ? ORDER BY position, id");
  std::vector<SubTask> out;
  auto st = s.Query(sql, {task_id}, [&](const Row& r) {
    out.push_back(scanSubTask(r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<WorkflowView> GetWorkflowViewQuery(Conn& s, const std::string& workflow_id) {
  WorkflowView view;
  auto wf = GetWorkflowTx(s, workflow_id);
  if (!wf) return core::Fail(wf.error());
  view.workflow = std::move(*wf);

  auto tasks = ListTasksQuery(s, workflow_id);
  if (!tasks) return core::Fail(tasks.error());
  view.tasks = std::move(*tasks);

  for (const auto& task : view.tasks) {
    auto subs = ListSubTasksQuery(s, task.id);
    if (!subs) return core::Fail(subs.error());
    for (auto& sub : *subs) view.subtasks.push_back(std::move(sub));
  }

  auto deps = s.Query(
      "SELECT task_id, depends_on_task_id FROM task_dependencies WHERE workflow_id = ? "
      "ORDER BY task_id, depends_on_task_id",
      {workflow_id}, [&](const Row& r) {
        view.dependencies.push_back(TaskDependency{r.Text(0), r.Text(1)});
        return core::Ok();
      });
  if (!deps) return core::Fail(deps.error());

  auto sub_deps = s.Query(
      "SELECT task_id, subtask_id, depends_on_subtask_id FROM subtask_dependencies "
      "WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?) "
      "ORDER BY task_id, subtask_id, depends_on_subtask_id",
      {workflow_id}, [&](const Row& r) {
        view.subtask_dependencies.push_back(SubTaskDependency{r.Text(0), r.Text(1), r.Text(2)});
        return core::Ok();
      });
  if (!sub_deps) return core::Fail(sub_deps.error());
  return view;
}

core::Status SaveWorkflowRevisionTx(Conn& s, const std::string& workflow_id, int64_t revision,
                                           core::Time now) {
  auto view = GetWorkflowViewQuery(s, workflow_id);
  if (!view) return core::Fail(view.error());
  std::string snapshot = core::Marshal(ToJson(*view));
  auto ins = s.Exec(
      "INSERT INTO workflow_revisions (workflow_id, revision, snapshot_json, created_at) VALUES (?, ?, ?, ?)",
      {workflow_id, revision, snapshot, now});
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

// ---- read operations ----

core::Result<Workflow> Workflows::GetWorkflow(const std::string& id) {
  auto s = store_.db().Acquire();
  auto wf = GetWorkflowTx(s, id);
  if (!wf) {
    if (wf.error().SameIdentity(ErrNotFound)) return core::Fail(ErrNotFound);
    return core::Fail(core::Error::Wrap("读取 Workflow 失败", wf.error()));
  }
  return wf;
}

core::Result<std::vector<Workflow>> Workflows::ListWorkflows(const std::string& project_id, bool include_ended) {
  std::string sql = Select(kWorkflowColumns, "FROM workflows WHERE project_id = ?");
  if (!include_ended) {
    sql += " AND status IN ";
    sql += kOpenWorkStatusesSQL;
  }
  sql += " ORDER BY updated_at DESC, id DESC";
  std::vector<Workflow> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {project_id}, [&](const Row& r) {
    out.push_back(scanWorkflow(r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<Workflow>> Workflows::ListUnfinishedWorkflows() {
  static const std::string sql =
      Select(kWorkflowColumns,
             "FROM workflows WHERE status IN ('running', 'paused', 'stopping') ORDER BY created_at ASC, id ASC");
  std::vector<Workflow> out;
  auto s = store_.db().Acquire();
  auto st = s.Query(sql, {}, [&](const Row& r) {
    out.push_back(scanWorkflow(r));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<WorkflowView> Workflows::GetWorkflowView(const std::string& workflow_id) {
  auto s = store_.db().Acquire();
  return GetWorkflowViewQuery(s, workflow_id);
}

core::Result<Task> Workflows::GetTask(const std::string& id) {
  auto s = store_.db().Acquire();
  return GetTaskTx(s, id);
}

core::Result<std::vector<Task>> Workflows::ListTasks(const std::string& workflow_id) {
  auto s = store_.db().Acquire();
  return ListTasksQuery(s, workflow_id);
}

core::Result<SubTask> Workflows::GetSubTask(const std::string& id) {
  auto s = store_.db().Acquire();
  return GetSubTaskTx(s, id);
}

core::Result<std::vector<SubTask>> Workflows::ListSubTasks(const std::string& task_id) {
  auto s = store_.db().Acquire();
  return ListSubTasksQuery(s, task_id);
}

}  // namespace talveron::store
