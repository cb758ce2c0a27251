/*
 * Carries out start, probe and stop requests for one installation and builds the JSON answers.
 * Each operation looks up the installation's record first, then calls the supervisor and passes
 * the outcome to the catalog through ObserveStatus, so the displayed status follows what the
 * supervisor reported. The lookup doubles as the null check for the catalog: code after a
 * successful Installation call may use catalog_ directly. The registry and the supervisor are used
 * without a check, so both must be set.
 */
#include "internal/simulation/runtime_service.h"

#include "internal/simulation/errors.h"
#include "pkg/core/json.h"

namespace talveron::simulation {

core::Status ValidateInstallationAvailable(const RuntimeInstallation& installation) {
  if (installation.enabled && installation.diagnostic.empty()) return core::Ok();
  // A diagnostic wins over the disabled flag: an installation that is disabled and also has a
  // diagnostic is reported with the diagnostic's text.
  std::string why = installation.diagnostic.empty() ? "安装已停用" : installation.diagnostic;
  return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "Runtime " + installation.installation_id + ": " + why));
}

core::Result<RuntimeInstallation> RuntimeInstallationRuntimes::Installation(const std::string& installation_id) const {
  if (!catalog_) return core::Fail("RuntimeInstallation 尚未配置");
  return catalog_->Get(installation_id);
}

core::Result<RuntimeInfo> RuntimeInstallationRuntimes::EnsureRuntimeInstallation(const core::Context& ctx,
                                                                                 const std::string& installation_id) {
  auto record = Installation(installation_id);
  if (!record) return core::Fail(record.error());
  // Checked before the first status write, so a refused installation keeps the status it had.
  if (auto st = ValidateInstallationAvailable(*record); !st) return core::Fail(st.error());
  catalog_->ObserveStatus(installation_id, kStatusStarting, "");
  auto info = supervisor_->Ensure(ctx, installation_id);
  if (!info) {
    catalog_->ObserveStatus(installation_id, kStatusFailed, info.error().Message());
    return info;
  }
  catalog_->ObserveStatus(installation_id, kStatusReady, "");
  return info;
}

core::Result<RuntimeInfo> RuntimeInstallationRuntimes::ProbeRuntimeInstallation(const core::Context& ctx,
                                                                                const std::string& installation_id) {
  auto record = Installation(installation_id);
  if (!record) return core::Fail(record.error());
  // There is no availability check here: a disabled installation, or one with a diagnostic, can
  // still be probed.
  auto info = supervisor_->Probe(ctx, installation_id);
  if (!info) {
    catalog_->ObserveStatus(installation_id, kStatusOffline, info.error().Message());
    return info;
  }
  catalog_->ObserveStatus(installation_id, kStatusReady, "");
  return info;
}

core::Result<bool> RuntimeInstallationRuntimes::StopRuntimeInstallation(const core::Context& ctx,
                                                                        const std::string& installation_id) {
  auto record = Installation(installation_id);
  if (!record) return core::Fail(record.error());
  catalog_->ObserveStatus(installation_id, kStatusStopping, "");
  auto stopped = supervisor_->StopManaged(ctx, installation_id);
  if (!stopped) {
    catalog_->ObserveStatus(installation_id, kStatusFailed, stopped.error().Message());
    return stopped;
  }
  // Also written when the result holds false, that is, when there was no managed process to stop.
  catalog_->ObserveStatus(installation_id, kStatusOffline, "");
  return stopped;
}

std::vector<RuntimeProfile> RuntimeInstallationRuntimes::RuntimeProfiles() const { return registry_->Profiles(); }

core::Json RuntimeAnswer(const RuntimeInfo& info) {
  core::Json out = core::Json::object();
  out["runtime"] = ToJson(info);
  return out;
}

core::Json StopRuntimeAnswer(const std::string& installation_id, bool managed_process_stopped) {
  core::Json out = core::Json::object();
  out["runtime_installation_id"] = installation_id;
  out["managed_process_stopped"] = managed_process_stopped;
  return out;
}

core::Json RuntimeProfilesAnswer(const std::vector<RuntimeProfile>& profiles) {
  core::Json out = core::Json::object();
  // An empty list is answered as null, not as []; the key is present in both cases.
  if (profiles.empty()) {
    out["runtime_profiles"] = nullptr;
    return out;
  }
  core::Json list = core::Json::array();
  for (const auto& p : profiles) list.push_back(ToJson(p));
  out["runtime_profiles"] = std::move(list);
  return out;
}

}  // namespace talveron::simulation
