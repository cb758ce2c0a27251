// Projects: a user's unit of work, with one Default Project per owner, at
// most one active project in the database, archiving, a mode and the agents
// and skills bound to the project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

inline constexpr std::string_view kProjectModeDevelopment = "development";
inline constexpr std::string_view kProjectModeRunning = "running";

// Default projects are "proj-default-" + owner id; the one without an owner
// is "proj-default-system".
inline constexpr std::string_view kDefaultProjectIDPrefix = "proj-default-";
inline constexpr std::string_view kSystemDefaultProjectID = "proj-default-system";
inline constexpr std::string_view kDefaultProjectName = "Default Project";

// One row of projects.
struct Project {
  std::string id;
  std::string owner_id;  // empty only for the system default project
  std::string name;
  std::string workspace_root;
  bool is_default = false;
  std::string mode;  // "development" or "running"
  bool is_active = false;
  std::string runtime_profile_id;
  std::string preferred_runtime_installation_id;
  std::optional<core::Time> archived_at;
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
};

// The JSON form and the row: keys and columns in this order; owner_id,
// runtime_profile_id and preferred_runtime_installation_id are left out of
// JSON when empty, archived_at when unset.
inline constexpr auto kProjectFields = core::Fields<Project>(
    "Project", core::Field("id", &Project::id), core::Field("owner_id", &Project::owner_id).OmitEmpty(),
    core::Field("name", &Project::name), core::Field("workspace_root", &Project::workspace_root),
    core::Field("is_default", &Project::is_default), core::Field("mode", &Project::mode),
    core::Field("is_active", &Project::is_active),
    core::Field("runtime_profile_id", &Project::runtime_profile_id).OmitEmpty(),
    core::Field("preferred_runtime_installation_id", &Project::preferred_runtime_installation_id).OmitEmpty(),
    core::Field("archived_at", &Project::archived_at), core::Field("revision", &Project::revision),
    core::Field("created_at", &Project::created_at), core::Field("updated_at", &Project::updated_at));

core::Json ToJson(const Project& project);

// The agents and skills bound to a project: distinct, non-empty, trimmed
// values in ascending byte order; empty lists when nothing is bound.
struct ProjectBindings {
  std::vector<std::string> agent_ids;
  std::vector<std::string> skill_names;
};

// {"agent_ids": [...], "skill_names": [...]}; empty lists are written as [].
// Stored one row per value, not as columns of one row.
inline constexpr auto kProjectBindingsFields =
    core::Fields<ProjectBindings>("ProjectBindings", core::Field("agent_ids", &ProjectBindings::agent_ids).NoColumn(),
                                  core::Field("skill_names", &ProjectBindings::skill_names).NoColumn());

core::Json ToJson(const ProjectBindings& bindings);

// The select list of a project row (the columns of kProjectFields).
extern const std::string kProjectColumns;

// Reads a project from a row selected with kProjectColumns (first column 0).
Project scanProject(const Row& row);

// "proj-default-" + owner id, or "proj-default-system" for an empty owner.
std::string DefaultProjectID(std::string_view owner_id);

// The values trimmed, without empty ones and duplicates, in ascending order.
std::vector<std::string> normalizedBindings(const std::vector<std::string>& values);

// Projects, their activity, mode and bindings.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Projects {
 public:
  explicit Projects(Store& store) : store_(store) {}

  // Ensures the system default project and every known owner's Default
  // Project, and moves their conversations without project into it. The
  // last step of Migrate, at every start.
  core::Status EnsureMigratedDefaultProjects();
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

 private:
  // Makes the project active when no project of the database is active.
  core::Status activateIfNoneTx(Conn& tx, const std::string& project_id, core::Time now);
  // Why a guarded rename changed no row.
  core::Error projectWriteError(const std::string& owner_id, const std::string& project_id, int64_t expected_revision);
  // The workspace folder of a project beside the database file, created
  // with mode 0700.
  core::Result<std::string> EnsureProjectWorkspace(const std::string& project_id);

  Store& store_;
};

}  // namespace talveron::store
