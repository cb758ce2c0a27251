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
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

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

// {"id", "owner_id"?, "name", "workspace_root", "is_default", "mode",
// "is_active", "runtime_profile_id"?, "preferred_runtime_installation_id"?,
// "archived_at"?, "revision", "created_at", "updated_at"} (? = left out when
// empty).
core::Json ToJson(const Project& project);

// The agents and skills bound to a project: distinct, non-empty, trimmed
// values in ascending byte order; empty lists when nothing is bound.
struct ProjectBindings {
  std::vector<std::string> agent_ids;
  std::vector<std::string> skill_names;
};

// {"agent_ids": [...], "skill_names": [...]}; empty lists are written as [].
core::Json ToJson(const ProjectBindings& bindings);

// The select list of a project row in the order scanProject reads it.
inline constexpr std::string_view kProjectColumns =
    "id, owner_id, name, workspace_root, is_default, mode, is_active, runtime_profile_id, "
    "preferred_runtime_installation_id, archived_at, revision, created_at, updated_at";

// Reads a project from a row selected with kProjectColumns (first column 0).
Project scanProject(const Row& row);

// "proj-default-" + owner id, or "proj-default-system" for an empty owner.
std::string DefaultProjectID(std::string_view owner_id);

// The values trimmed, without empty ones and duplicates, in ascending order.
std::vector<std::string> normalizedBindings(const std::vector<std::string>& values);

}  // namespace talveron::store
