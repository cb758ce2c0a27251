/*
 * Builds a project's simulation snapshot and writes it as JSON. Snapshot loads the recorded state,
 * asks ProjectRuntimeViews which installations to show, and probes those for profiles, runtimes
 * and scenes. If the state names an instance, it then compares that record with what the
 * instance's runtime reports. The first check that fails ends the work through
 * SetInterruptedRecovery; if all pass, the live instance is shown, and the state is saved when its
 * generation or state differs from the record. One lock covers the whole run, because the load,
 * the comparison and the save must see the same state.
 */
#include "internal/simulation/project_snapshot.h"

#include <map>
#include <utility>

#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {

namespace {
namespace project_snapshot_detail {

using core::Field;

constexpr auto kRecoveryInfoFields = core::Fields<RecoveryInfo>(
    "RecoveryInfo", Field("code", &RecoveryInfo::code), Field("derived_state", &RecoveryInfo::derived_state),
    Field("message", &RecoveryInfo::message),
    Field("runtime_profile_id", &RecoveryInfo::runtime_profile_id).OmitEmpty(),
    Field("instance_id", &RecoveryInfo::instance_id).OmitEmpty(),
    Field("last_known_state", &RecoveryInfo::last_known_state).OmitEmpty(),
    Field("last_known_updated_at", &RecoveryInfo::last_known_updated_at),
    Field("observed_at", &RecoveryInfo::observed_at));

constexpr const char* kProfileMissingMessage = "Framework 找不到场景实例对应的 Runtime Profile";
constexpr const char* kRuntimeOfflineMessage = "Runtime 当前不可连接，场景实例状态无法继续确认";
constexpr const char* kInstanceMismatchMessage = "Runtime 当前实例与 Framework 最后记录不一致";
constexpr const char* kInstanceMissingMessage = "Runtime 无法确认 Framework 最后记录的场景实例";
constexpr const char* kGenerationRegressedMessage = "Runtime 返回的 generation 小于 Framework 最后记录";
constexpr const char* kMissingPreferredInstallation = "Project 偏好的 Runtime Installation 不存在，请重新选择兼容安装";

// A list of records as JSON; null when it received no entry.
template <typename T>
core::Json ListOrNull(const std::vector<T>& items) {
  // Returns before the array is made, so an empty list is written as null and not as [].
  if (items.empty()) return nullptr;
  core::Json out = core::Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

// The runtime entry of an installation whose probe failed.
RuntimeInfo OfflineRuntime(const std::string& installation_id, const RuntimeProfile& profile) {
  // Identity, engine and capabilities come from the profile in the registry, since the failed
  // probe gave none. The remaining fields keep their defaults.
  RuntimeInfo info;
  info.state = "offline";
  info.runtime_installation_id = installation_id;
  info.runtime_profile_id = profile.runtime_profile_id;
  info.engine = profile.engine;
  info.capabilities = profile.capabilities;
  return info;
}

}  // namespace project_snapshot_detail
}  // namespace

core::Json ToJson(const RecoveryInfo& rec) { return project_snapshot_detail::kRecoveryInfoFields.ToJson(rec); }

core::Json ToJson(const ProjectSimulationSnapshot& rec) {
  using project_snapshot_detail::ListOrNull;
  core::Json out = core::Json::object();
  out["project_id"] = rec.project_id;
  out["revision"] = rec.revision;
  if (rec.runtime_installation) out["runtime_installation"] = ToJson(*rec.runtime_installation);
  out["profiles"] = ListOrNull(rec.profiles);
  out["runtimes"] = ListOrNull(rec.runtimes);
  out["scenes"] = ListOrNull(rec.scenes);
  out["scene_documents"] = ListOrNull(rec.scene_documents);
  out["runtime_bundles"] = ListOrNull(rec.runtime_bundles);
  if (rec.instance) out["instance"] = ToJson(*rec.instance);
  out["robots"] = ListOrNull(rec.robots);
  if (!rec.catalog_scene_id.empty()) out["catalog_scene_id"] = rec.catalog_scene_id;
  if (!rec.scene_version.empty()) out["scene_version"] = rec.scene_version;
  if (!rec.variant_id.empty()) out["variant_id"] = rec.variant_id;
  if (rec.evaluation_descriptor) out["evaluation_descriptor"] = ToJson(*rec.evaluation_descriptor);
  if (rec.evaluation) out["evaluation"] = ToJson(*rec.evaluation);
  if (!rec.recovery.empty()) out["recovery"] = rec.recovery;
  if (rec.recovery_info) out["recovery_info"] = ToJson(*rec.recovery_info);
  out["updated_at"] = rec.updated_at.FormatRFC3339Nano();
  return out;
}

void SetInterruptedRecovery(ProjectSimulationSnapshot& snapshot, const std::string& code, const std::string& message,
                            const ProjectRuntimeState& state, core::Time now) {
  snapshot.recovery = code;
  // Copies the recorded instance, including its state, without marking it. That it is interrupted
  // shows only in recovery and recovery_info.
  if (state.last_instance) {
    snapshot.instance = *state.last_instance;
  } else {
    SceneInstance unknown;
    unknown.instance_id = state.instance_id;
    unknown.runtime_profile_id = state.runtime_profile_id;
    unknown.state = "unknown";
    snapshot.instance = std::move(unknown);
  }
  RecoveryInfo info;
  info.code = code;
  info.derived_state = kDerivedStateInterrupted;
  info.message = message;
  info.runtime_profile_id = state.runtime_profile_id;
  info.instance_id = state.instance_id;
  // Without a last instance both last_known fields keep their defaults: the empty state is left
  // out of the JSON, while the time is still written.
  if (state.last_instance) {
    info.last_known_state = state.last_instance->state;
    info.last_known_updated_at = state.last_instance->updated_at;
  }
  info.observed_at = now;
  snapshot.recovery_info = std::move(info);
}

ProjectSnapshots::ProjectSnapshots(ProjectSnapshotDeps deps, const core::Clock& clock) : deps_(deps), clock_(clock) {}

// Chooses what Snapshot probes. The result has one of three forms: all registered ids and no view,
// nothing at all, or the preferred installation's view with at most its one id.
core::Result<ProjectSnapshots::ShownRuntimes> ProjectSnapshots::ProjectRuntimeViews(
    const std::string& project_id) const {
  ShownRuntimes shown;
  // Without a usable selection or an installation catalog there is no preference to follow, so
  // every registered binding is offered.
  if (deps_.selection == nullptr || !deps_.selection->Configured() || deps_.installations == nullptr) {
    shown.ids = deps_.registry->BindingIDs();
    return shown;
  }
  auto stored = deps_.selection->StoredPreference(project_id);
  if (!stored) return core::Fail(stored.error());
  const std::string& preferred = stored->preferred_runtime_installation_id;
  // A project without a preferred installation shows no runtime and no view. This is a valid
  // result, not an error.
  if (preferred.empty()) return shown;
  // The preference names an installation the catalog cannot return. The view reports it as failed,
  // and ids stays empty so that Snapshot does not probe it.
  if (!deps_.installations->Get(preferred)) {
    RuntimeInstallationView placeholder;
    placeholder.installation_id = preferred;
    placeholder.status = "failed";
    placeholder.diagnostic = project_snapshot_detail::kMissingPreferredInstallation;
    shown.view = std::move(placeholder);
    return shown;
  }
  auto view = deps_.installations->View(preferred);
  if (!view) return core::Fail(view.error());
  shown.view = std::move(*view);
  shown.ids.push_back(preferred);
  return shown;
}

core::Result<ProjectSimulationSnapshot> ProjectSnapshots::Snapshot(const core::Context& ctx,
                                                                   const std::string& project_id) {
  using namespace project_snapshot_detail;
  // Held across every probe and runtime call below, so the state the
  // snapshot compares and refreshes cannot move under it.
  core::MutexLock lock(deps_.lifecycle->StateMutex());

  ProjectRuntimeState state;
  // A project without a state file goes on with a default state. Its instance_id is empty, so
  // Snapshot returns after the runtime listing and saves nothing. Any other load error ends the
  // call, as going on could replace a state that was merely unreadable.
  if (auto loaded = deps_.states->LoadRuntimeState(project_id); loaded) {
    state = std::move(*loaded);
  } else if (!core::Is(loaded.error(), ErrNotFound)) {
    return core::Fail(loaded.error());
  }

  ProjectSimulationSnapshot snapshot;
  snapshot.project_id = project_id;
  snapshot.revision = state.revision;
  snapshot.updated_at = clock_.Now();

  auto shown = ProjectRuntimeViews(project_id);
  if (!shown) return core::Fail(shown.error());
  snapshot.runtime_installation = shown->view;

  // One probe per installation and snapshot: the instance's runtime is
  // usually one of those shown, and a runtime that hangs costs its limit
  // once.
  std::map<std::string, core::Result<RuntimeInfo>> probes;
  // Failed probes are kept too, so a dead runtime is not asked again. The returned reference stays
  // valid while further ids are added, because std::map does not move its elements on insertion.
  auto probe = [&](const std::string& id) -> const core::Result<RuntimeInfo>& {
    auto it = probes.find(id);
    if (it == probes.end()) it = probes.emplace(id, deps_.supervisor->Probe(ctx, id)).first;
    return it->second;
  };

  for (const std::string& id : shown->ids) {
    auto binding = deps_.registry->Binding(id);
    // An id without a binding is skipped before anything is added. Each remaining id adds one
    // profile and one runtime, so both lists keep the same length and order.
    if (!binding) continue;
    snapshot.profiles.push_back(binding->profile);
    const core::Result<RuntimeInfo>& probed = probe(id);
    if (!probed) {
      // A failed probe is not an error of the snapshot: it is recorded with its message, and the
      // runtime is listed as offline.
      if (deps_.installations != nullptr) deps_.installations->ObserveStatus(id, "offline", probed.error().Message());
      snapshot.runtimes.push_back(OfflineRuntime(id, binding->profile));
      continue;
    }
    if (deps_.installations != nullptr) deps_.installations->ObserveStatus(id, "ready", "");
    snapshot.runtimes.push_back(*probed);
    // A listing that fails adds nothing.
    if (auto scenes = binding->client->ListScenes(ctx); scenes) {
      for (SceneDescriptor& scene : *scenes) snapshot.scenes.push_back(std::move(scene));
    }
  }
  // The view was read before the probes, so it is read again after ObserveStatus has run. If the
  // second read fails, the first view stays.
  if (snapshot.runtime_installation && deps_.installations != nullptr) {
    if (auto view = deps_.installations->View(snapshot.runtime_installation->installation_id); view) {
      snapshot.runtime_installation = std::move(*view);
    }
  }

  // Without a recorded instance there is nothing to compare or save. Everything below may rely on
  // a non-empty instance_id.
  if (state.instance_id.empty()) return snapshot;
  snapshot.catalog_scene_id = state.catalog_scene_id;
  snapshot.scene_version = state.scene_version;
  snapshot.variant_id = state.variant_id;
  snapshot.evaluation_descriptor = state.evaluation;

  // Each early exit below returns through here, before the save at the end, so the recorded state
  // survives an interruption unchanged.
  auto interrupted = [&](const std::string& code, const std::string& message) {
    SetInterruptedRecovery(snapshot, code, message, state, clock_.Now());
    return snapshot;
  };
  std::string installation = state.runtime_installation_id;
  // A state may lack its installation id, in which case the lifecycle resolves one from the
  // recorded profile. If that fails, its message becomes the recovery message and the call still
  // succeeds.
  if (installation.empty()) {
    auto chosen = deps_.lifecycle->RuntimeIdentity(project_id, state.runtime_profile_id, "");
    if (!chosen) return interrupted(kRecoveryInstallationMissing, chosen.error().Message());
    installation = *chosen;
  }
  auto binding = deps_.registry->Binding(installation);
  if (!binding) return interrupted(kRecoveryProfileMissing, kProfileMissingMessage);
  // The recorded installation need not be among those shown. If it is, this reuses the probe made
  // in the loop, otherwise it makes the first one.
  const core::Result<RuntimeInfo>& runtime = probe(installation);
  if (!runtime) return interrupted(kRecoveryRuntimeOffline, kRuntimeOfflineMessage);
  if (runtime->state == "offline" || runtime->state == "unknown") {
    // The code follows the reported state: "offline" gives "runtime_offline", the same code as a
    // failed probe, and "unknown" gives "runtime_unknown".
    return interrupted("runtime_" + runtime->state, "Runtime 返回 " + runtime->state + "，场景实例状态无法继续确认");
  }
  // Tested before the scene is fetched: a runtime that is active on another instance, or on none,
  // is not asked about the recorded one.
  if (runtime->active_instance_id != state.instance_id) {
    return interrupted(kRecoveryInstanceMismatch, kInstanceMismatchMessage);
  }
  const RuntimeClient& client = *binding->client;
  auto instance = client.Scene(ctx, state.instance_id);
  if (!instance) return interrupted(kRecoveryInstanceMissing, kInstanceMissingMessage);
  // The recorded profile id replaces whatever the runtime sent, both in the snapshot and in the
  // last_instance saved below.
  instance->runtime_profile_id = state.runtime_profile_id;
  // Generations must not go back. With 7 recorded, a reported 6 interrupts the instance, while 7
  // or 8 passes. Without a last instance there is nothing to compare with.
  if (state.last_instance && state.last_instance->generation > instance->generation) {
    return interrupted(kRecoveryGenerationRegressed, kGenerationRegressedMessage);
  }

  // A copy, because instance is still read below and finally moved into the state.
  snapshot.instance = *instance;
  // A listing that fails leaves the robots empty.
  if (auto robots = client.Robots(ctx, state.instance_id); robots) snapshot.robots = std::move(*robots);
  // With scene_catalog set, an evaluation is fetched only if the state holds an evaluation
  // descriptor. Without it, the profile's native_evaluator capability is enough.
  if (binding->profile.capabilities.native_evaluator && (!deps_.scene_catalog || state.evaluation)) {
    auto evaluation = client.GetSceneEvaluation(ctx, state.instance_id);
    // An evaluation of another generation belongs to a different run of the scene and is dropped,
    // as is a failed fetch. Neither fails the snapshot.
    if (evaluation && evaluation->generation == instance->generation) snapshot.evaluation = std::move(*evaluation);
  }

  // The state file follows the runtime only when the instance moved on.
  if (state.last_instance && state.last_instance->generation == instance->generation &&
      state.last_instance->state == instance->state) {
    return snapshot;
  }
  state.project_id = project_id;  // a file edited by hand may name none
  state.last_instance = std::move(*instance);
  state.revision += 1;
  state.updated_at = clock_.Now();
  if (auto saved = deps_.states->SaveRuntimeState(state); !saved) return core::Fail(saved.error());
  // The snapshot took its revision from the loaded state. After a save it must show the new one,
  // for example 5 where 4 was loaded.
  snapshot.revision = state.revision;
  return snapshot;
}

}  // namespace talveron::simulation
