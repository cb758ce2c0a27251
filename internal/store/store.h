// Store: the single persistence object of the server.
//
// One SQLite database reached through one connection (see db.h). Every
// operation is a method of Store and safe for concurrent use. Record types
// live in the headers of their area, included below.
//
// Layout of this class: each area of records has its own section below,
// with its methods defined in <area>.cpp and its record types in <area>.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

// Area record headers (keep sorted).
// @@AREA_INCLUDES@@

namespace talveron::store {

class Store {
 public:
  // Opens the database at path with the given driver ("sqlite" only).
  // On failure nothing stays open.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& driver, const std::string& path,
                                                   log::Logger logger);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; no operation may be called afterwards.
  core::Status Close();

  // Brings the schema up to date (schema migrations).
  core::Status Migrate();

  const std::string& ArtifactDir() const { return artifact_dir_; }
  const std::string& DatabasePath() const { return database_path_; }
  const log::Logger& Logger() const { return logger_; }

  // ---- users, tokens, settings keys (users.cpp) ----
  // @@SECTION users@@

  // ---- conversations and chat messages (conversations.cpp) ----
  // @@SECTION conversations@@

  // ---- runs (runs.cpp) ----
  // @@SECTION runs@@

  // ---- context summaries, project memory, context messages (contexts.cpp) ----
  // @@SECTION contexts@@

  // ---- project event journal (events.cpp) ----
  // @@SECTION events@@

  // ---- interactions (interactions.cpp) ----
  // @@SECTION interactions@@

  // ---- trace spans (spans.cpp) ----
  // @@SECTION spans@@

  // ---- metering and performance windows (metering.cpp) ----
  // @@SECTION metering@@

  // ---- projects (projects.cpp) ----
  // @@SECTION projects@@

  // ---- project simulation preference and scene references (project_simulation.cpp) ----
  // @@SECTION project_simulation@@

  // ---- artifacts (artifacts.cpp) ----
  // @@SECTION artifacts@@

  // ---- conversation agent models and execution policy (session_settings.cpp) ----
  // @@SECTION session_settings@@

  // ---- studio snapshot and ownership checks (studio.cpp) ----
  // @@SECTION studio@@

  // ---- workflows, tasks, subtasks, plan drafts, transitions (workflows.cpp) ----
  // @@SECTION workflows@@

  // ---- task assignment and robot waits (assignment.cpp) ----
  // @@SECTION assignment@@

  // ---- subtask plans, failed-robot recovery, runnable work (subtask_plans.cpp) ----
  // @@SECTION subtask_plans@@

  // ---- robot records (robots.cpp) ----
  // @@SECTION robots@@

  // ---- robot admission (admission.cpp) ----
  // @@SECTION admission@@

  // ---- runtime instances and port leases (runtime_instances.cpp) ----
  // @@SECTION runtime_instances@@

  // ---- pilot enrollments, credentials, desired skills (enrollments.cpp) ----
  // @@SECTION enrollments@@

  // ---- task continuation (continuation.cpp) ----
  // @@SECTION continuation@@

  // ---- plan proposals (proposals.cpp) ----
  // @@SECTION proposals@@

  // ---- semantic maps, generations, queries, updates (maps.cpp) ----
  // @@SECTION maps@@

 private:
  Store() = default;

  // Private helpers of the areas (each area adds its own block).
  // @@PRIVATE@@

  Database db_;
  log::Logger logger_;
  std::string artifact_dir_;
  std::string database_path_;
  // Orders the writes that decide whether a project or conversation may be
  // written and then write it. Not re-entrant.
  std::mutex project_write_mu_;
};

}  // namespace talveron::store
