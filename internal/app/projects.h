// The project use cases the HTTP routes and the gateways share: a user's
// projects, which one the user works in, their bindings and memory, and
// the access checks of a user's request on a project.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/project_records.h"
#include "internal/store/contexts.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::app {

using ProjectMemory = store::ProjectMemory;

class Projects {
 public:
  // The store areas the use cases read and write; they must outlive the
  // service.
  Projects(store::Projects& rows, store::Contexts& contexts, store::ProjectAccess& access)
      : rows_(rows), contexts_(contexts), access_(access) {}

  // The user's active project; without one the user's default project,
  // made when missing and activated.
  core::Result<Project> ActiveOrDefault(const std::string& user_id);
  // The user's active, non-archived project, or ErrNotFound.
  core::Result<Project> Active(const std::string& user_id) { return rows_.GetActiveProject(user_id); }
  // The user's default project, made when missing.
  core::Result<Project> EnsureDefault(const std::string& user_id) { return rows_.EnsureDefaultProject(user_id); }

  core::Result<Project> Get(const std::string& project_id) { return rows_.GetProject(project_id); }
  // Active first, then most recently updated, then by id.
  core::Result<std::vector<Project>> List(const std::string& user_id, bool include_archived) {
    return rows_.ListProjects(user_id, include_archived);
  }
  core::Result<Project> Create(const std::string& user_id, const std::string& name,
                               const std::string& runtime_profile_id,
                               const std::string& preferred_runtime_installation_id) {
    return rows_.CreateProjectWithRuntimePreference(user_id, name, runtime_profile_id,
                                                    preferred_runtime_installation_id);
  }
  core::Result<Project> Rename(const std::string& user_id, const std::string& project_id, const std::string& name,
                               int64_t expected_revision) {
    return rows_.UpdateProjectName(user_id, project_id, name, expected_revision);
  }
  core::Result<Project> Activate(const std::string& user_id, const std::string& project_id) {
    return rows_.ActivateProject(user_id, project_id);
  }
  core::Result<Project> Archive(const std::string& user_id, const std::string& project_id, int64_t expected_revision) {
    return rows_.ArchiveProject(user_id, project_id, expected_revision);
  }

  core::Result<ProjectBindings> Bindings(const std::string& project_id) { return rows_.GetProjectBindings(project_id); }
  core::Status ReplaceBindings(const core::Context& ctx, const std::string& project_id,
                               const ProjectBindings& bindings) {
    return rows_.ReplaceProjectBindings(ctx, project_id, bindings);
  }
  core::Result<ProjectMemory> Memory(const std::string& project_id) { return contexts_.GetProjectMemory(project_id); }
  core::Result<ProjectMemory> SaveMemory(const std::string& user_id, const std::string& project_id,
                                         const std::string& content, int64_t expected_revision) {
    return contexts_.SaveProjectMemory(user_id, project_id, content, expected_revision);
  }

  // The user's project, not archived (ErrNotFound otherwise).
  core::Status OwnedByUser(const std::string& user_id, const std::string& project_id) {
    return access_.ProjectOwnedByUser(user_id, project_id);
  }
  // As OwnedByUser, and ErrProjectInactive when not active.
  core::Status WritableByUser(const std::string& user_id, const std::string& project_id) {
    return access_.ProjectWritableByUser(user_id, project_id);
  }

 private:
  store::Projects& rows_;
  store::Contexts& contexts_;
  store::ProjectAccess& access_;
};

}  // namespace talveron::app
