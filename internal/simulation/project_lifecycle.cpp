/*
 * Brings a project's runtime up, records which one it was, and later uses that record to stop it.
 * EnsureProjectRuntime writes the installation and profile ids; ReleaseProject reads them back and
 * makes no new selection. ResolveProjectProfile and RuntimeIdentity only answer which profile or
 * installation applies and leave the state alone. The state lock covers loads and saves, while
 * runtime and scene calls are made outside it.
 */
#include "internal/simulation/project_lifecycle.h"

#include <utility>
#include <vector>

#include "internal/simulation/errors.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

ProjectRuntimeLifecycle::ProjectRuntimeLifecycle(ProjectRuntimeLifecycleDeps deps, const core::Clock& clock)
    : deps_(deps), clock_(clock) {}

core::Result<RuntimeInfo> ProjectRuntimeLifecycle::EnsureProjectRuntime(const core::Context& ctx,
                                                                        const std::string& project_id) {
  auto installation = deps_.selection->Select(project_id, "", "");
  if (!installation) return core::Fail(installation.error());
  if (auto available = ValidateInstallationAvailable(*installation); !available) {
    return core::Fail(available.error());
  }
  auto info = deps_.runtimes->EnsureRuntimeInstallation(ctx, installation->installation_id);
  if (!info) return core::Fail(info.error());

  // Taken only once the runtime is up, so a slow start does not block other users of the state. It
  // is held from load to save, or two callers could both read revision 4 and both write 5.
  core::MutexLock lock(state_mu_);
  auto loaded = deps_.states->LoadRuntimeState(project_id);
  ProjectRuntimeState state;
  if (loaded) {
    state = std::move(*loaded);
  } else if (!core::Is(loaded.error(), ErrNotFound)) {
    return core::Fail(loaded.error());
  }
  state.project_id = project_id;
  state.runtime_installation_id = installation->installation_id;
  state.runtime_profile_id = installation->profile.runtime_profile_id;
  state.revision += 1;
  state.updated_at = clock_.Now();
  if (auto saved = deps_.states->SaveRuntimeState(state); !saved) return core::Fail(saved.error());
  return std::move(*info);
}

core::Result<std::string> ProjectRuntimeLifecycle::ResolveProjectProfile(const std::string& project_id,
                                                                         const std::string& requested_profile) {
  if (!deps_.selection->Configured()) {
    if (!requested_profile.empty()) return requested_profile;
    return deps_.registry->DefaultProfileID();
  }
  auto stored = deps_.selection->StoredPreference(project_id);
  if (!stored) return core::Fail(stored.error());
  // The stored profile wins and the request only fills a gap: stored "native-mujoco" with
  // requested "other" conflicts below, while nothing stored with "other" gives "other".
  const std::string& profile = stored->runtime_profile_id.empty() ? requested_profile : stored->runtime_profile_id;
  if (profile.empty()) return core::Fail(WrapSentinel(ErrConflict, "Project 尚未选择 Runtime Profile"));
  if (!requested_profile.empty() && requested_profile != profile) {
    return core::Fail(WrapSentinel(ErrConflict, "Project Runtime 为 " + profile + "，不能使用 " + requested_profile));
  }
  return profile;
}

core::Result<std::string> ProjectRuntimeLifecycle::RuntimeIdentity(const std::string& project_id,
                                                                   const std::string& profile_id,
                                                                   const std::string& installation_id) {
  if (!deps_.selection->Configured()) {
    // Without a configured selection the answer is a profile id or the registry's default binding
    // id, not the id of a selected installation.
    if (!profile_id.empty()) return profile_id;
    return deps_.registry->DefaultBindingID();
  }
  auto installation = deps_.selection->Select(project_id, profile_id, installation_id);
  if (!installation) return core::Fail(installation.error());
  if (auto available = ValidateInstallationAvailable(*installation); !available) {
    return core::Fail(available.error());
  }
  if (!profile_id.empty() && profile_id != installation->profile.runtime_profile_id) {
    return core::Fail(WrapSentinel(ErrConflict, "Project Runtime Profile 与场景状态不一致"));
  }
  return installation->installation_id;
}

core::Status ProjectRuntimeLifecycle::ReleaseProject(const core::Context& ctx, const std::string& project_id) {
  core::Result<ProjectRuntimeState> loaded = core::Fail(ErrNotFound);
  {
    // Released before the scene is stopped: the scene service takes this same lock, so holding it
    // across that call could block forever.
    core::MutexLock lock(state_mu_);
    loaded = deps_.states->LoadRuntimeState(project_id);
  }
  if (!loaded) {
    if (core::Is(loaded.error(), ErrNotFound)) return core::Ok();
    return core::Fail(loaded.error());
  }
  std::vector<core::Error> failures;
  if (!loaded->instance_id.empty() && deps_.scenes != nullptr) {
    auto stopped = deps_.scenes->StopActiveScene(ctx, project_id, loaded->instance_id);
    if (!stopped && !core::Is(stopped.error(), ErrNotFound)) failures.push_back(stopped.error());
  }
  // A record without an installation falls back to its profile id, so an empty installation with
  // profile "ghost" asks the supervisor for "ghost". If both are empty there is nothing to stop.
  const std::string key =
      loaded->runtime_installation_id.empty() ? loaded->runtime_profile_id : loaded->runtime_installation_id;
  if (!key.empty()) {
    // Runs even when the scene could not be stopped.
    auto stopped = deps_.supervisor->StopManaged(ctx, key);
    if (!stopped) failures.push_back(stopped.error());
  }
  if (failures.empty()) return core::Ok();
  // A single failure is returned as it is, so its message and sentinel are not wrapped in a join.
  if (failures.size() == 1) return core::Fail(std::move(failures.front()));
  return core::Fail(core::Error::Join(std::move(failures)));
}

}  // namespace talveron::simulation
