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
#include "internal/store/maps.h"
#include "internal/store/projects.h"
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
  // The owner's Default Project ("proj-default-<owner>", or
  // "proj-default-system" for an empty owner), created with its workspace
  // folder and maps when missing; an owner's one is made active when no
  // project of the database is active.
  core::Result<Project> EnsureDefaultProject(const std::string& owner_id);
  core::Result<Project> CreateProject(const std::string& owner_id, const std::string& name);
  // A new project (inactive unless no project is active) with its workspace
  // folder and maps.
  core::Result<Project> CreateProjectWithRuntimePreference(const std::string& owner_id, const std::string& name,
                                                           const std::string& runtime_profile_id,
                                                           const std::string& preferred_runtime_installation_id);
  core::Result<Project> GetProject(const std::string& project_id);
  // The owner's active, non-archived project, or ErrNotFound.
  core::Result<Project> GetActiveProject(const std::string& owner_id);
  // Active first, then most recently updated, then by id.
  core::Result<std::vector<Project>> ListProjects(const std::string& owner_id, bool include_archived);
  core::Result<Project> UpdateProjectName(const std::string& owner_id, const std::string& project_id,
                                          const std::string& name, int64_t expected_revision);
  // Makes the project the one active project of the database; refused while
  // another active project has open work. Takes the project write lock.
  core::Result<Project> ActivateProject(const std::string& owner_id, const std::string& project_id);
  // Archives for good; an active project hands the active role to the
  // owner's Default Project (or latest other project). Takes the project
  // write lock.
  core::Result<Project> ArchiveProject(const std::string& owner_id, const std::string& project_id,
                                       int64_t expected_revision);
  core::Result<Project> SetProjectMode(const std::string& project_id, const std::string& mode,
                                       int64_t expected_revision);
  // Replaces both binding lists (normalised) and raises the project's
  // revision. Checks neither owner, activity nor archiving.
  core::Status ReplaceProjectBindings(const core::Context& ctx, const std::string& project_id,
                                      const ProjectBindings& bindings);
  core::Result<ProjectBindings> GetProjectBindings(const std::string& project_id);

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
  // Creates the project's missing maps; returns them as ListSemanticMaps.
  core::Result<std::vector<SemanticMap>> EnsureSemanticMaps(const std::string& project_id, core::Time now);
  // "real_map" before "simulation_map"; empty when none.
  core::Result<std::vector<SemanticMap>> ListSemanticMaps(const std::string& project_id);
  // ErrInvalidState for a slot other than the two names; ErrNotFound when
  // the project has no map in the slot.
  core::Result<SemanticMap> GetSemanticMap(const std::string& project_id, const std::string& slot);
  core::Result<SemanticMap> GetSemanticMapByID(const std::string& map_id);
  // The generation record of a map (by row identifier), or ErrNotFound.
  core::Result<MapGeneration> getMapGeneration(const std::string& map_id, int64_t generation);
  // Closes the current generation and opens the next one, empty, at
  // revision 0; ErrRevisionConflict when the map's revision moved.
  core::Result<SemanticMap> CreateMapGeneration(const std::string& project_id, const std::string& slot,
                                                int64_t expected_revision, const std::string& reason,
                                                core::Time now);
  // The generation must be the map's current one (ErrStaleMapGeneration) and
  // every entity must exist in it, not removed (ErrNotFound).
  core::Status ValidateMapReference(const std::string& project_id, const std::string& slot, int64_t generation,
                                    const std::vector<std::string>& entity_ids);

 private:
  Store() = default;

  // Private helpers of the areas (each area adds its own block).
  // projects helpers
  // Ensures the system default project and every known owner's Default
  // Project, and moves their conversations without project into it. The
  // last step of Migrate, at every start.
  core::Status ensureMigratedDefaultProjects();
  // Makes the project active when no project of the database is active.
  core::Status activateIfNoneTx(Session& tx, const std::string& project_id, core::Time now);
  // Why a guarded rename changed no row.
  core::Error projectWriteError(const std::string& owner_id, const std::string& project_id,
                                int64_t expected_revision);
  // The workspace folder of a project beside the database file, created
  // with mode 0700.
  core::Result<std::string> ensureProjectWorkspace(const std::string& project_id);

  // maps helpers
  // Creates the project's missing maps inside the caller's transaction.
  core::Status ensureSemanticMapsTx(Session& tx, const std::string& project_id, core::Time now);
  // Reads on a session the caller holds (ErrNotFound when absent).
  core::Result<SemanticMap> getSemanticMapTx(Session& s, const std::string& project_id, const std::string& slot);
  core::Result<SemanticMap> getSemanticMapByIDTx(Session& s, const std::string& map_id);
  core::Result<MapGeneration> getMapGenerationTx(Session& s, const std::string& map_id, int64_t generation);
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
