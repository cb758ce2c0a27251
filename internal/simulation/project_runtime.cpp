/*
 * Finds the runtime installation for a project in two stages: Preference settles the remembered
 * profile, then Select narrows that profile's available installations down to one. Select starts
 * with Preference, so a selection can also store a derived profile in the project record.
 * AvailableInstallations supplies the candidates and does not touch the resolver.
 */
#include "internal/simulation/project_runtime.h"

#include "internal/simulation/errors.h"
#include "internal/simulation/runtime_service.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

core::Result<StoredRuntimePreference> ProjectRuntimeSelection::Preference(const std::string& project_id) {
  if (catalog_ == nullptr || resolver_ == nullptr) return core::Fail("Project Runtime 资源尚未配置");
  auto stored = resolver_->RuntimePreference(project_id);
  if (!stored) return core::Fail(stored.error());
  // Only a pair such as {"", "x"} goes on to the derivation; {"p", "x"}, {"p", ""} and {"", ""}
  // are returned as stored.
  if (!stored->runtime_profile_id.empty() || stored->preferred_runtime_installation_id.empty()) return stored;
  const std::string& installation_id = stored->preferred_runtime_installation_id;
  auto installation = catalog_->Get(installation_id);
  if (!installation) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "Project 偏好的 Runtime " + installation_id + " 不存在"));
  }
  StoredRuntimePreference derived{installation->profile.runtime_profile_id, installation_id};
  // A failed write fails the whole call, so no caller works with a derived profile that the
  // resolver did not accept.
  if (auto remembered = resolver_->RememberRuntimePreference(project_id, derived.runtime_profile_id, installation_id);
      !remembered) {
    return core::Fail(remembered.error());
  }
  return derived;
}

// For a record holding {"", "x"} this returns just that, where Preference would look up x and fill
// in its profile.
core::Result<StoredRuntimePreference> ProjectRuntimeSelection::StoredPreference(const std::string& project_id) {
  if (!Configured()) return core::Fail("Project Runtime 资源尚未配置");
  return resolver_->RuntimePreference(project_id);
}

std::vector<RuntimeInstallation> ProjectRuntimeSelection::AvailableInstallations(const std::string& profile_id) const {
  std::vector<RuntimeInstallation> out;
  if (catalog_ == nullptr) return out;
  for (const auto& view : catalog_->Views()) {
    if (view.profile_id != profile_id || !view.enabled) continue;
    // The view is enough to filter by profile and enabled; the full record is needed for the
    // availability check. An entry failing either step is skipped rather than reported, so one bad
    // installation does not block the others.
    auto record = catalog_->Get(view.installation_id);
    if (!record || !ValidateInstallationAvailable(*record)) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

core::Result<RuntimeInstallation> ProjectRuntimeSelection::Select(const std::string& project_id,
                                                                  const std::string& requested_profile_id,
                                                                  const std::string& requested_installation_id) {
  auto preference = Preference(project_id);
  if (!preference) return core::Fail(preference.error());
  // Trimmed first, so " p " matches "p" and a request of blanks counts as no request.
  const std::string requested_profile(core::TrimUnicodeSpace(requested_profile_id));
  const std::string requested_installation(core::TrimUnicodeSpace(requested_installation_id));
  const std::string profile =
      preference->runtime_profile_id.empty() ? requested_profile : preference->runtime_profile_id;
  if (profile.empty()) return core::Fail(WrapSentinel(ErrConflict, "Project 尚未选择 Runtime Profile"));
  // A request may name the project's profile but not replace it: with "p" stored, a request for
  // "q" is a conflict.
  if (!requested_profile.empty() && requested_profile != profile) {
    return core::Fail(
        WrapSentinel(ErrConflict, "场景需要 " + requested_profile + "，Project 默认 Profile 为 " + profile));
  }
  std::vector<RuntimeInstallation> available = AvailableInstallations(profile);
  // A requested installation hides the preferred one: with b preferred and a requested, wanted is
  // a.
  const std::string wanted =
      requested_installation.empty() ? preference->preferred_runtime_installation_id : requested_installation;
  if (!wanted.empty()) {
    for (auto& installation : available) {
      if (installation.installation_id == wanted) return std::move(installation);
    }
    // An explicit request is never swapped for another installation; only a preference may fall
    // through to the choice below.
    if (!requested_installation.empty()) {
      return core::Fail(
          WrapSentinel(ErrRuntimeUnavailable, "Runtime Installation " + wanted + " 不可用或与 " + profile + " 不兼容"));
    }
    // A preferred installation that is gone or unavailable is passed over.
  }
  // Without a match the choice must be unambiguous: one candidate is taken, two or more need a
  // request, and none is an unavailable runtime.
  if (available.size() == 1) return std::move(available.front());
  if (available.size() > 1) {
    return core::Fail(WrapSentinel(ErrConflict, profile + " 有多个可用 Runtime Installation，请在启动场景时选择"));
  }
  return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "没有可用的 " + profile + " Runtime Installation"));
}

}  // namespace talveron::simulation
