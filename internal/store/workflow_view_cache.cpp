#include "internal/store/workflow_view_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {

// A row of a kept view: the record, its rowid and its JSON, both shared
// with the reads that gave them out and never changed. Outside the unnamed
// namespace, as the cache's entries (a type of the header) hold it.
template <typename T>
struct CachedViewRow {
  int64_t rowid = 0;
  std::shared_ptr<const T> record;
  std::shared_ptr<const core::Json> json;  // WorkflowViewCache::RowJson(*record)
};

namespace {

// Whether every text of value (keys included) is valid UTF-8; raw values
// hold checked JSON text already.
bool ViewTextValid(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::string:
      return core::IsValidUTF8(value.get_ref<const std::string&>());
    case core::Json::value_t::array:
      return std::ranges::all_of(value, [](const core::Json& item) { return ViewTextValid(item); });
    case core::Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!core::IsValidUTF8(it.key()) || !ViewTextValid(it.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

core::Json AsRowText(core::Json tree) {
  if (!ViewTextValid(tree)) return tree;
  core::Json raw = core::RawJSON(core::Marshal(tree));
  return raw.is_null() ? tree : raw;
}

// The columns of a row followed by its rowid.
template <typename Table>
std::string SelectWithRowid(const Table& fields, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(ColumnList(fields));
  sql.append(", rowid ");
  sql.append(rest);
  return sql;
}

const std::string& TasksOfWorkflowSQL() {
  static const std::string sql = SelectWithRowid(kTaskFields, "FROM tasks WHERE workflow_id = ? ORDER BY position, id");
  return sql;
}
const std::string& TaskByRowidSQL() {
  static const std::string sql = SelectWithRowid(kTaskFields, "FROM tasks WHERE rowid = ?");
  return sql;
}
const std::string& SubTasksOfWorkflowSQL() {
  static const std::string sql =
      SelectWithRowid(kSubTaskFields,
                      "FROM subtasks WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?) "
                      "ORDER BY task_id, position, id");
  return sql;
}
const std::string& SubTaskByRowidSQL() {
  static const std::string sql = SelectWithRowid(kSubTaskFields, "FROM subtasks WHERE rowid = ?");
  return sql;
}
const std::string& DependenciesSQL() {
  static const std::string sql = "SELECT " + ColumnList(kTaskDependencyFields) +
                                 " FROM task_dependencies WHERE workflow_id = ? ORDER BY task_id, depends_on_task_id";
  return sql;
}
const std::string& SubTaskDependenciesSQL() {
  static const std::string sql =
      "SELECT " + ColumnList(kSubTaskDependencyFields) +
      " FROM subtask_dependencies WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?) "
      "ORDER BY task_id, subtask_id, depends_on_subtask_id";
  return sql;
}

template <typename T, typename Table>
CachedViewRow<T> ScanCached(const Table& fields, const Row& r) {
  CachedViewRow<T> row;
  auto record = std::make_shared<T>();
  const int next = ScanInto(fields, r, 0, *record);
  row.record = std::move(record);
  row.rowid = r.Int(next);
  return row;
}

template <typename T>
std::shared_ptr<const core::Json> SharedRowJson(const T& record) {
  return std::make_shared<const core::Json>(WorkflowViewCache::RowJson(record));
}

// The row at rowid, read by sql, without its JSON (made only for a row
// that is kept); nullopt when there is none.
template <typename T, typename Table>
core::Result<std::optional<CachedViewRow<T>>> ReadByRowid(Conn& s, const std::string& sql, const Table& fields,
                                                          int64_t rowid) {
  std::optional<CachedViewRow<T>> read;
  auto found = s.QueryRow(sql, {rowid}, [&](const Row& r) {
    read = ScanCached<T>(fields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  return read;
}

}  // namespace

struct WorkflowViewCache::Entry {
  std::string workflow_id;
  Workflow workflow;
  std::vector<CachedViewRow<Task>> tasks;        // plan order
  std::vector<CachedViewRow<SubTask>> subtasks;  // task by task in plan order, each by (position, id)
  std::vector<TaskDependency> dependencies;
  std::vector<SubTaskDependency> subtask_dependencies;
  // The rows held, by rowid (positions in tasks and subtasks).
  std::unordered_map<int64_t, size_t> task_at;
  std::unordered_map<int64_t, size_t> subtask_at;
  // Changed since read, by rowid.
  std::unordered_set<int64_t> dirty_tasks;
  std::unordered_set<int64_t> dirty_subtasks;
  // Named by the hook since read, held by no kept view: new rows, of this
  // workflow or another.
  std::unordered_set<int64_t> new_tasks;
  std::unordered_set<int64_t> new_subtasks;
  bool reload_rows = true;  // every row read again by workflow
  bool reload_dependencies = true;

  // Puts the rows in the order the view lists them and indexes them.
  void Order() {
    std::ranges::stable_sort(tasks, [](const CachedViewRow<Task>& a, const CachedViewRow<Task>& b) {
      return std::tie(a.record->position, a.record->id) < std::tie(b.record->position, b.record->id);
    });
    std::unordered_map<std::string_view, size_t> task_rank;
    task_at.clear();
    for (size_t i = 0; i < tasks.size(); ++i) {
      task_rank.emplace(tasks[i].record->id, i);
      task_at.emplace(tasks[i].rowid, i);
    }
    // Subtasks of tasks outside the workflow are not part of the view.
    std::erase_if(subtasks, [&](const CachedViewRow<SubTask>& s) { return !task_rank.contains(s.record->task_id); });
    std::ranges::stable_sort(subtasks, [&](const CachedViewRow<SubTask>& a, const CachedViewRow<SubTask>& b) {
      const size_t ra = task_rank.at(a.record->task_id);
      const size_t rb = task_rank.at(b.record->task_id);
      return std::tie(ra, a.record->position, a.record->id) < std::tie(rb, b.record->position, b.record->id);
    });
    subtask_at.clear();
    for (size_t i = 0; i < subtasks.size(); ++i) subtask_at.emplace(subtasks[i].rowid, i);
  }

  // Every task and subtask row of the workflow read again; the JSON of a
  // row the hook did not name since it was made is kept.
  core::Status ReloadRows(Conn& s) {
    std::unordered_map<int64_t, std::shared_ptr<const core::Json>> kept_tasks;
    for (auto& row : tasks) {
      if (!dirty_tasks.contains(row.rowid)) kept_tasks.emplace(row.rowid, std::move(row.json));
    }
    std::unordered_map<int64_t, std::shared_ptr<const core::Json>> kept_subtasks;
    for (auto& row : subtasks) {
      if (!dirty_subtasks.contains(row.rowid)) kept_subtasks.emplace(row.rowid, std::move(row.json));
    }
    std::vector<CachedViewRow<Task>> read_tasks;
    auto st = s.Query(TasksOfWorkflowSQL(), {workflow_id}, [&](const Row& r) {
      read_tasks.push_back(ScanCached<Task>(kTaskFields, r));
      return core::Ok();
    });
    if (!st) return st;
    std::vector<CachedViewRow<SubTask>> read_subtasks;
    st = s.Query(SubTasksOfWorkflowSQL(), {workflow_id}, [&](const Row& r) {
      read_subtasks.push_back(ScanCached<SubTask>(kSubTaskFields, r));
      return core::Ok();
    });
    if (!st) return st;
    for (auto& row : read_tasks) {
      auto it = kept_tasks.find(row.rowid);
      row.json = it != kept_tasks.end() ? std::move(it->second) : SharedRowJson(*row.record);
    }
    for (auto& row : read_subtasks) {
      auto it = kept_subtasks.find(row.rowid);
      row.json = it != kept_subtasks.end() ? std::move(it->second) : SharedRowJson(*row.record);
    }
    tasks = std::move(read_tasks);
    subtasks = std::move(read_subtasks);
    Order();
    return core::Ok();
  }

  // Reads the changed rows by rowid; false when that cannot tell the new
  // state (a row gone or moved to another workflow or task): then every
  // row must be read again.
  core::Result<bool> RefreshChanged(Conn& s) {
    bool reorder = false;
    for (int64_t rowid : dirty_tasks) {
      auto at = task_at.find(rowid);
      if (at == task_at.end()) return false;
      auto found = ReadByRowid<Task>(s, TaskByRowidSQL(), kTaskFields, rowid);
      if (!found) return core::Fail(found.error());
      auto& read = *found;
      if (!read || read->record->workflow_id != workflow_id) return false;
      auto& row = tasks[at->second];
      // The subtasks name their task by its id.
      if (read->record->id != row.record->id) return false;
      if (read->record->position != row.record->position) reorder = true;
      read->json = SharedRowJson(*read->record);
      row = std::move(*read);
    }
    for (int64_t rowid : dirty_subtasks) {
      auto at = subtask_at.find(rowid);
      if (at == subtask_at.end()) return false;
      auto found = ReadByRowid<SubTask>(s, SubTaskByRowidSQL(), kSubTaskFields, rowid);
      if (!found) return core::Fail(found.error());
      auto& read = *found;
      if (!read) return false;
      auto& row = subtasks[at->second];
      if (read->record->task_id != row.record->task_id) return false;
      if (read->record->position != row.record->position || read->record->id != row.record->id) reorder = true;
      read->json = SharedRowJson(*read->record);
      row = std::move(*read);
    }
    // New rows are read by rowid too, and join the view when they belong
    // to it: a task of this workflow, a subtask of one of its tasks.
    for (int64_t rowid : new_tasks) {
      auto found = ReadByRowid<Task>(s, TaskByRowidSQL(), kTaskFields, rowid);
      if (!found) return core::Fail(found.error());
      auto& read = *found;
      if (!read || read->record->workflow_id != workflow_id) continue;
      read->json = SharedRowJson(*read->record);
      tasks.push_back(std::move(*read));
      reorder = true;
    }
    if (!new_subtasks.empty()) {
      std::unordered_set<std::string_view> task_ids;
      for (const auto& row : tasks) task_ids.insert(row.record->id);
      for (int64_t rowid : new_subtasks) {
        auto found = ReadByRowid<SubTask>(s, SubTaskByRowidSQL(), kSubTaskFields, rowid);
        if (!found) return core::Fail(found.error());
        auto& read = *found;
        if (!read || !task_ids.contains(read->record->task_id)) continue;
        read->json = SharedRowJson(*read->record);
        subtasks.push_back(std::move(*read));
        reorder = true;
      }
    }
    if (reorder) Order();
    return true;
  }

  core::Status ReloadDependencies(Conn& s) {
    std::vector<TaskDependency> deps;
    auto st = s.Query(DependenciesSQL(), {workflow_id}, [&](const Row& r) {
      deps.push_back(Scan(kTaskDependencyFields, r));
      return core::Ok();
    });
    if (!st) return st;
    std::vector<SubTaskDependency> sub_deps;
    st = s.Query(SubTaskDependenciesSQL(), {workflow_id}, [&](const Row& r) {
      sub_deps.push_back(Scan(kSubTaskDependencyFields, r));
      return core::Ok();
    });
    if (!st) return st;
    dependencies = std::move(deps);
    subtask_dependencies = std::move(sub_deps);
    return core::Ok();
  }

  // Brings the entry up to what s reads now.
  core::Status Refresh(Conn& s) {
    auto wf = GetWorkflowTx(s, workflow_id);
    if (!wf) return core::Fail(wf.error());
    workflow = std::move(*wf);
    if (!reload_rows) {
      auto refreshed = RefreshChanged(s);
      if (!refreshed) return core::Fail(refreshed.error());
      if (!*refreshed) reload_rows = true;
    }
    if (reload_rows) {
      if (auto st = ReloadRows(s); !st) return st;
    }
    if (reload_rows || reload_dependencies) {
      if (auto st = ReloadDependencies(s); !st) return st;
    }
    dirty_tasks.clear();
    dirty_subtasks.clear();
    new_tasks.clear();
    new_subtasks.clear();
    reload_rows = false;
    reload_dependencies = false;
    return core::Ok();
  }

  // The rows as they are now, shared.
  WorkflowViewRows Rows() const {
    WorkflowViewRows rows;
    rows.workflow_ = workflow;
    rows.tasks_.reserve(tasks.size());
    rows.task_json_.reserve(tasks.size());
    for (const auto& row : tasks) {
      rows.tasks_.push_back(row.record);
      rows.task_json_.push_back(row.json);
    }
    rows.subtasks_.reserve(subtasks.size());
    rows.subtask_json_.reserve(subtasks.size());
    for (const auto& row : subtasks) {
      rows.subtasks_.push_back(row.record);
      rows.subtask_json_.push_back(row.json);
    }
    rows.dependencies_ = dependencies;
    rows.subtask_dependencies_ = subtask_dependencies;
    return rows;
  }
};

WorkflowViewCache::WorkflowViewCache() = default;
WorkflowViewCache::~WorkflowViewCache() = default;

core::Json WorkflowViewCache::RowJson(const Task& task) { return AsRowText(ToJson(task)); }
core::Json WorkflowViewCache::RowJson(const SubTask& subtask) { return AsRowText(ToJson(subtask)); }

void WorkflowViewCache::RowChanged(std::string_view table, int64_t rowid) {
  const bool task = table == "tasks";
  if (task || table == "subtasks") {
    core::MutexLock lock(mu_);
    // Nothing kept, nothing to tell; past a long list of changes the kept
    // views are dropped and read anew.
    if (entries_.empty()) return;
    auto& changed = task ? changed_tasks_ : changed_subtasks_;
    if (changed.size() >= kMaxNotedChanges) {
      entries_.clear();
      changed_tasks_.clear();
      changed_subtasks_.clear();
      return;
    }
    changed.push_back(rowid);
  } else if (table == "task_dependencies" || table == "subtask_dependencies") {
    core::MutexLock lock(mu_);
    dependencies_changed_ = true;
  }
}

void WorkflowViewCache::RolledBack() {
  core::MutexLock lock(mu_);
  reload_all_ = true;
}

void WorkflowViewCache::Forget() {
  core::MutexLock lock(mu_);
  entries_.clear();
  changed_tasks_.clear();
  changed_subtasks_.clear();
}

void WorkflowViewCache::ApplyNotedChanges() {
  const bool reload_all = reload_all_;
  // A row no kept view holds is new (or of a workflow not kept): every
  // view reads it by rowid and takes it when it belongs there.
  for (int64_t rowid : changed_tasks_) {
    bool known = false;
    for (auto& entry : entries_) {
      if (entry->task_at.contains(rowid)) {
        entry->dirty_tasks.insert(rowid);
        known = true;
      }
    }
    if (known) continue;
    for (auto& entry : entries_) entry->new_tasks.insert(rowid);
  }
  for (int64_t rowid : changed_subtasks_) {
    bool known = false;
    for (auto& entry : entries_) {
      if (entry->subtask_at.contains(rowid)) {
        entry->dirty_subtasks.insert(rowid);
        known = true;
      }
    }
    if (known) continue;
    for (auto& entry : entries_) entry->new_subtasks.insert(rowid);
  }
  for (auto& entry : entries_) {
    if (reload_all) entry->reload_rows = true;
    if (reload_all || dependencies_changed_) entry->reload_dependencies = true;
  }
  changed_tasks_.clear();
  changed_subtasks_.clear();
  dependencies_changed_ = false;
  reload_all_ = false;
}

core::Result<std::unique_ptr<WorkflowViewCache::Entry>> WorkflowViewCache::Fresh(Conn& s,
                                                                                 const std::string& workflow_id) {
  // Inside a transaction: read without the kept views, and keep nothing.
  const bool keep = sqlite3_get_autocommit(s.handle()) != 0;
  std::unique_ptr<Entry> entry;
  if (keep) {
    core::MutexLock lock(mu_);
    ApplyNotedChanges();
    auto it = std::ranges::find_if(entries_, [&](const auto& e) { return e->workflow_id == workflow_id; });
    if (it != entries_.end()) {
      entry = std::move(*it);
      entries_.erase(it);
    }
  }
  if (!entry) {
    entry = std::make_unique<Entry>();
    entry->workflow_id = workflow_id;
  }
  // The connection stays held: no hook can note a change until this read
  // is done.
  if (auto st = entry->Refresh(s); !st) return core::Fail(st.error());
  return entry;
}

void WorkflowViewCache::Keep(std::unique_ptr<Entry> entry) {
  core::MutexLock lock(mu_);
  entries_.push_front(std::move(entry));
  while (entries_.size() > kMaxViews) entries_.pop_back();
}

core::Result<WorkflowViewRows> WorkflowViewCache::ReadRows(Conn& s, const std::string& workflow_id) {
  const bool keep = sqlite3_get_autocommit(s.handle()) != 0;
  auto entry = Fresh(s, workflow_id);
  if (!entry) return core::Fail(entry.error());
  WorkflowViewRows rows = (*entry)->Rows();
  if (keep) Keep(std::move(*entry));
  return rows;
}

core::Result<WorkflowView> WorkflowViewCache::Read(Conn& s, const std::string& workflow_id) {
  auto rows = ReadRows(s, workflow_id);
  if (!rows) return core::Fail(rows.error());
  return rows->View();
}

WorkflowView WorkflowViewRows::View() const {
  WorkflowView view;
  view.workflow = workflow_;
  view.tasks.reserve(tasks_.size());
  for (const auto& task : tasks_) view.tasks.push_back(*task);
  view.subtasks.reserve(subtasks_.size());
  for (const auto& subtask : subtasks_) view.subtasks.push_back(*subtask);
  view.dependencies = dependencies_;
  view.subtask_dependencies = subtask_dependencies_;
  return view;
}

WorkflowViewJson WorkflowViewRows::Json() const {
  core::Json out = core::Json::object();
  out["workflow"] = ToJson(workflow_);
  core::Json task_list = core::Json::array();
  for (const auto& json : task_json_) task_list.push_back(*json);
  out["tasks"] = std::move(task_list);
  core::Json subtask_list = core::Json::array();
  for (const auto& json : subtask_json_) subtask_list.push_back(*json);
  out["subtasks"] = std::move(subtask_list);
  core::Json dependency_list = core::Json::array();
  for (const auto& d : dependencies_) dependency_list.push_back(ToJson(d));
  out["dependencies"] = std::move(dependency_list);
  core::Json subtask_dependency_list = core::Json::array();
  for (const auto& d : subtask_dependencies_) subtask_dependency_list.push_back(ToJson(d));
  out["subtask_dependencies"] = std::move(subtask_dependency_list);
  return WorkflowViewJson{workflow_, std::move(out)};
}

}  // namespace talveron::store
