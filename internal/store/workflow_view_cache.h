// The workflow views the store has read, kept so that a view is read again
// by re-reading only the rows changed since, and with the JSON form of each
// task and subtask row made once per version of the row.
//
// The connection's change hook (store.cpp) tells the cache of every row of
// tasks, subtasks and the dependency tables inserted, changed or deleted,
// by whatever area, and of every transaction rolled back. A changed row the
// cache holds is read again by its rowid; a row it does not know (a new
// one) or a rollback makes every kept view read its rows again by workflow,
// still reusing the JSON of the rows the hook did not name. The workflow
// row itself is read every time.
//
// Views are kept only when read outside a transaction: rows read inside
// one may still be undone. Everything runs on the thread that holds the
// connection, so the cache's own lock is never contended for long.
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

  // The whole view through s, as GetWorkflowViewQuery reads it (the same
  // records, the same errors).
  core::Result<WorkflowView> Read(Conn& s, const std::string& workflow_id) EXCLUDES(mu_);
  // The same with its JSON form.
  core::Result<WorkflowViewJson> ReadJson(Conn& s, const std::string& workflow_id) EXCLUDES(mu_);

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
