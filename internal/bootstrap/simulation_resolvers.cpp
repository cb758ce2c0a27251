/*
 * Answers the simulation services' questions about a project from its store record: where the
 * workspace lies and which runtime is preferred. The record is read again on each call and nothing
 * is kept here, so a change in the store shows at once.
 */
#include "internal/bootstrap/simulation_resolvers.h"

#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"

namespace talveron::bootstrap {

core::Result<std::string> ProjectWorkspaceResolver::ProjectWorkspace(const std::string& project_id) {
  auto project = projects_.GetProject(project_id);
  if (!project) return core::Fail(project.error());
  return project->workspace_root;
}

core::Result<simulation::StoredRuntimePreference> ProjectSimulationResolver::RuntimePreference(
    const std::string& project_id) {
  auto project = projects_.GetProject(project_id);
  if (!project) return core::Fail(project.error());
  // Passed on unchecked: an installation with an empty profile is a valid answer, which the
  // runtime selection completes.
  return simulation::StoredRuntimePreference{project->runtime_profile_id, project->preferred_runtime_installation_id};
}

core::Status ProjectSimulationResolver::RememberRuntimePreference(const std::string& project_id,
                                                                  const std::string& profile_id,
                                                                  const std::string& installation_id) {
  return simulation_.RememberProjectRuntimePreference(project_id, profile_id, installation_id);
}

}  // namespace talveron::bootstrap
