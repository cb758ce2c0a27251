// Store: the owner of the server's one database connection.
//
// Store opens, migrates and closes the SQLite database (see db.h) and holds
// what every area of records shares: the connection, the project write
// lock, the logger and the paths beside the database. The operations live
// in one class per area (Users, Projects, Runs, ...; <area>.h), each a view
// made from a Store when needed:
//
//   store::Runs(*store).CreateRunSession(run);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/store/db.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/log/log.h"

namespace talveron::store {

class WorkflowViewCache;

class Store {
 public:
  // Opens the database at path with the given driver ("sqlite" only).
  // On failure nothing stays open. The times the store stamps by itself
  // come from clock, which must outlive the store.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& driver, const std::string& path,
                                                   log::Logger logger, const core::Clock& clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; no operation may be called afterwards.
  core::Status Close();

  // Brings the schema up to date (schema migrations), then ensures the
  // default projects.
  core::Status Migrate();

  // The one connection; every area's operation leases it.
  Database& db() { return db_; }
  // Orders the writes that decide whether a project or conversation may be
  // written and then write it. Not re-entrant.
  core::Mutex& project_write_mu() { return project_write_mu_; }
  const log::Logger& logger() const { return logger_; }
  // The source of the times the store stamps by itself.
  const core::Clock& clock() const { return *clock_; }
  // <database folder>/artifacts.
  const std::string& ArtifactDir() const { return artifact_dir_; }
  const std::string& DatabasePath() const { return database_path_; }

  // Grows with every row of the projects table inserted, changed or
  // deleted, by whatever area, and with every transaction rolled back: a
  // copy of project rows read while it stayed the same is still what the
  // database holds. Read without waiting for the connection.
  uint64_t ProjectsVersion() const { return projects_version_.load(std::memory_order_acquire); }

  // The workflow views read so far, told of every change by the
  // connection's hooks (workflow_view_cache.h). Used with the connection
  // held.
  WorkflowViewCache& workflow_views() { return *workflow_views_; }

 private:
  Store() = default;

  Database db_;
  log::Logger logger_;
  const core::Clock* clock_ = nullptr;
  std::string artifact_dir_;
  std::string database_path_;
  core::Mutex project_write_mu_;
  // Raised by the connection's change and rollback hooks (store.cpp).
  std::atomic<uint64_t> projects_version_{0};
  std::unique_ptr<WorkflowViewCache> workflow_views_;

  void WatchProjects();
};

}  // namespace talveron::store
