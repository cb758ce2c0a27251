/*
 * Turns a project's preference into what callers need: the full profile, a view with the
 * installations that could serve it, or a verdict on a proposed choice. The selection supplies the
 * preference, the registry the profiles, and the catalog, which may be null, the installations.
 * Nothing is stored here; ValidateRuntimePreference only judges the ids it is given.
 */
#include "internal/simulation/project_preference.h"

#include "internal/simulation/errors.h"
#include "internal/simulation/runtime_service.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

core::Result<RuntimeProfile> LookupRuntimeProfile(const RuntimeRegistry& registry, const std::string& profile_id) {
  for (auto& profile : registry.Profiles()) {
    // The comparison is exact, so callers must trim the id first, as ValidateRuntimePreference
    // does.
    if (profile.runtime_profile_id == profile_id) return std::move(profile);
  }
  return core::Fail(WrapSentinel(ErrNotFound, "Runtime Profile " + profile_id + " 不存在"));
}

core::Json ToJson(const ProjectRuntimePreferenceView& view) {
  // Starts as null and becomes an array with the first push_back, so a view without candidates is
  // written as null and not as [].
  core::Json candidates = nullptr;
  for (const auto& installation : view.compatible_runtime_installations) candidates.push_back(ToJson(installation));
  core::Json out = core::Json::object();
  out["runtime_profile_id"] = view.runtime_profile_id;
  out["preferred_runtime_installation_id"] = view.preferred_runtime_installation_id;
  out["compatible_runtime_installations"] = std::move(candidates);
  return out;
}

core::Result<RuntimeProfile> ProjectRuntimePreferences::ProjectRuntimeProfile(const std::string& project_id) {
  auto preference = selection_->Preference(project_id);
  if (!preference) return core::Fail(preference.error());
  // ProjectRuntimePreference accepts an empty profile id and returns a view without candidates,
  // but here a profile has to be produced, so it is a conflict.
  if (preference->runtime_profile_id.empty()) {
    return core::Fail(WrapSentinel(ErrConflict, "Project 尚未选择 Runtime Profile"));
  }
  return LookupRuntimeProfile(*registry_, preference->runtime_profile_id);
}

core::Result<ProjectRuntimePreferenceView> ProjectRuntimePreferences::ProjectRuntimePreference(
    const std::string& project_id) {
  auto preference = selection_->Preference(project_id);
  if (!preference) return core::Fail(preference.error());
  ProjectRuntimePreferenceView view;
  view.runtime_profile_id = preference->runtime_profile_id;
  view.preferred_runtime_installation_id = preference->preferred_runtime_installation_id;
  if (view.runtime_profile_id.empty() || catalog_ == nullptr) return view;
  for (const auto& installation : selection_->AvailableInstallations(view.runtime_profile_id)) {
    auto installation_view = catalog_->View(installation.installation_id);
    // An installation whose view cannot be read is left out, and the rest of the list is still
    // returned.
    if (installation_view) view.compatible_runtime_installations.push_back(std::move(*installation_view));
  }
  return view;
}

core::Status ProjectRuntimePreferences::ValidateRuntimePreference(const std::string& profile_id,
                                                                  const std::string& installation_id) const {
  const std::string profile(core::TrimUnicodeSpace(profile_id));
  const std::string installation_id_trimmed(core::TrimUnicodeSpace(installation_id));
  if (profile.empty()) return core::Fail("runtime_profile_id 不能为空");
  if (auto known = LookupRuntimeProfile(*registry_, profile); !known) return core::Fail(known.error());
  // The installation is optional; with none named, the catalog is not needed and may be null.
  if (installation_id_trimmed.empty()) return core::Ok();
  if (catalog_ == nullptr) return core::Fail("RuntimeInstallation 尚未配置");
  auto installation = catalog_->Get(installation_id_trimmed);
  if (!installation) return core::Fail(installation.error());
  // Ownership is tested before availability, so a disabled installation of another profile is
  // reported as a conflict.
  if (installation->profile.runtime_profile_id != profile) {
    return core::Fail(
        WrapSentinel(ErrConflict, "Runtime Installation " + installation_id_trimmed + " 不属于 Profile " + profile));
  }
  return ValidateInstallationAvailable(*installation);
}

}  // namespace talveron::simulation
