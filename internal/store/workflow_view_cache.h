// The workflow views the store has read, kept so that a view is read again
// by re-reading only the rows changed since, and with the JSON form of each
// task and subtask row made once per version of the row.
//
// The connection's change hook (store.cpp) tells the cache of every row of
// tasks, subtasks and the dependency tables inserted, changed or deleted,
// by whatever area, and of every transaction rolled back. A changed row the
// cache holds is read again by its rowid; so is a row it does not know (a
// new one), which joins every kept view it belongs to. A row that can no
// longer be told apart by its rowid (gone, or moved to another workflow or
// task) or a rollback makes the kept views read their rows again by
// workflow, still reusing the JSON of the rows the hook did not name. The
// workflow row itself is read every time.
//
// Views are kept only when read outside a transaction: rows read inside
// one may still be undone. Reading runs on the thread that holds the
// connection, so the cache's own lock is never contended for long. The
// rows read are shared, never changed (a changed row is a new one): what a
// read gives (WorkflowViewRows) is made into the view or its JSON after
// the connection is let go of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::store {

class Conn;

// The rows of one workflow view as read, shared with the cache. Made into
// the view or its JSON without the connection.
class WorkflowViewRows {
 public:
  const Workflow& workflow() const { return workflow_; }
  // The records, as GetWorkflowViewQuery reads them.
  WorkflowView View() const;
  // ToJson(View()), from the rows' kept JSON.
  WorkflowViewJson Json() const;

 private:
  friend class WorkflowViewCache;
  Workflow workflow_;
  std::vector<std::shared_ptr<const Task>> tasks_;
  std::vector<std::shared_ptr<const core::Json>> task_json_;
  std::vector<std::shared_ptr<const SubTask>> subtasks_;
  std::vector<std::shared_ptr<const core::Json>> subtask_json_;
  std::vector<TaskDependency> dependencies_;
  std::vector<SubTaskDependency> subtask_dependencies_;
};

class WorkflowViewCache {
 public:
  // Workflows kept at most; the one read longest ago goes first.
  static constexpr size_t kMaxViews = 8;
  // Changed rows noted at most between two reads; past it the kept views
  // are dropped.
  static constexpr size_t kMaxNotedChanges = 4096;

  WorkflowViewCache();
  ~WorkflowViewCache();
  WorkflowViewCache(const WorkflowViewCache&) = delete;
  WorkflowViewCache& operator=(const WorkflowViewCache&) = delete;

  // The connection's hooks: a row of table changed, a transaction was
  // rolled back. Called inside SQLite; they only take note.
  void RowChanged(std::string_view table, int64_t rowid) EXCLUDES(mu_);
  void RolledBack() EXCLUDES(mu_);
  // A table was dropped or altered: drops every kept view.
  void Forget() EXCLUDES(mu_);

  // The rows of the whole view through s, as GetWorkflowViewQuery reads
  // them (the same records, the same errors); the view and its JSON are
  // made from them once s is let go of.
  core::Result<WorkflowViewRows> ReadRows(Conn& s, const std::string& workflow_id) EXCLUDES(mu_);
  // The view itself, made while s is held.
  core::Result<WorkflowView> Read(Conn& s, const std::string& workflow_id) EXCLUDES(mu_);

  // The JSON form of one row as the cache keeps it (exposed for tests).
  static core::Json RowJson(const Task& task);
  static core::Json RowJson(const SubTask& subtask);

 private:
  struct Entry;
  // The entry of the workflow, brought up to date through s; nullptr with
  // the error when the workflow cannot be read. Outside a transaction the
  // entry is kept afterwards (Keep).
  core::Result<std::unique_ptr<Entry>> Fresh(Conn& s, const std::string& workflow_id) EXCLUDES(mu_);
  void Keep(std::unique_ptr<Entry> entry) EXCLUDES(mu_);
  // Applies the changes the hooks noted to the kept entries.
  void ApplyNotedChanges() REQUIRES(mu_);

  core::Mutex mu_;
  // Most recently read first.
  std::list<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::vector<int64_t> changed_tasks_ GUARDED_BY(mu_);
  std::vector<int64_t> changed_subtasks_ GUARDED_BY(mu_);
  bool dependencies_changed_ GUARDED_BY(mu_) = false;
  // Every kept view reads its rows again (after a rollback).
  bool reload_all_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::store
