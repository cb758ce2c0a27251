/*
 * Takes a catalog scene from a project's request to a running instance, and derives editable
 * layouts from the same catalog. Drafts, starts and variant switches share one validation step,
 * which returns copies of the entry, version and variant that later steps work from. A start runs
 * in a fixed order: start the instance, remember the runtime, record the catalog identity, then
 * take the checkpoint and start the robots. If the runtime is still starting, a background watcher
 * performs the last step. A switch relies on the recorded identity, since it reads the scene and
 * version from the state file.
 */
#include "internal/simulation/catalog_scenes.h"

#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_service.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::simulation {
namespace {

// A paused instance counts as running, so it gets its first checkpoint and robots as well.
bool Runs(const std::string& state) { return state == "running" || state == "paused"; }

// "stopping" already counts as ended: a watcher must not begin work on an instance that is going
// away. "starting" is in neither group, so polling continues.
bool Ended(const std::string& state) { return state == "failed" || state == "stopped" || state == "stopping"; }

// Stops an instance whose start could not be completed; the caller reports
// its own error, so the stop's result is not.
void StopUnfinishedStart(SceneService& scenes, const core::Context& ctx, const std::string& project_id,
                         const std::string& instance_id) {
  (void)scenes.SceneOperation(ctx, project_id, instance_id, "stop", nullptr);
}

}  // namespace

core::Result<SceneCatalogVariant> SelectCatalogVariant(const SceneCatalogVersion& version,
                                                       const std::string& variant_id) {
  std::string wanted = variant_id;
  // If the version has no variants, wanted stays empty and the search below ends in ErrNotFound.
  if (wanted.empty() && !version.variants.empty()) wanted = version.variants.front().variant_id;
  for (const SceneCatalogVariant& variant : version.variants) {
    if (variant.variant_id == wanted) return variant;
  }
  return core::Fail(WrapSentinel(ErrNotFound, "场景版本不存在 variant " + wanted));
}

// The ticker is held by reference, so one passed in deps must live as long as this object. Tests
// can supply their own to control the pace of polling.
CatalogScenes::CatalogScenes(CatalogScenesDeps deps, const core::Clock& clock)
    : deps_(deps), clock_(clock), ticker_(deps.ticker != nullptr ? *deps.ticker : SteadyPollTicker()) {}

core::Result<std::pair<SceneCatalogEntry, SceneCatalogVersion>> CatalogScenes::CatalogVersion(
    const std::string& scene_id, const std::string& version) const {
  if (deps_.catalog == nullptr) return core::Fail("SceneCatalog 尚未配置");
  return deps_.catalog->Version(scene_id, version);
}

core::Result<CatalogSceneChoice> CatalogScenes::ValidateProjectCatalogScene(const std::string& project_id,
                                                                            const std::string& scene_id,
                                                                            const std::string& version,
                                                                            const std::string& variant_id) {
  auto found = CatalogVersion(scene_id, version);
  if (!found) return core::Fail(found.error());
  // These are references into found, which lets the parts be moved out at the end without another
  // copy.
  auto& [entry, catalog_version] = *found;
  auto preference = deps_.selection->Preference(project_id);
  if (!preference) return core::Fail(preference.error());
  const std::string& compatible = entry.compatible_runtime_profile;
  // An empty project profile skips the check, so such a project is not tied to a runtime by this
  // step.
  if (!preference->runtime_profile_id.empty() && preference->runtime_profile_id != compatible) {
    return core::Fail(WrapSentinel(ErrConflict, "场景 " + scene_id + " 需要 " + compatible +
                                                    "，Project 默认 Profile 是 " + preference->runtime_profile_id));
  }
  auto variant = SelectCatalogVariant(catalog_version, variant_id);
  if (!variant) return core::Fail(variant.error());
  // The profile is looked up even when no evaluation is declared, so a scene whose compatible
  // profile is unknown is refused before any start.
  auto profile = LookupRuntimeProfile(*deps_.registry, compatible);
  if (!profile) return core::Fail(profile.error());
  if (catalog_version.evaluation && !profile->capabilities.native_evaluator) {
    return core::Fail(WrapSentinel(ErrConflict, "场景声明了评测，但绑定 Runtime 不提供 evaluator"));
  }
  // Moving the entry leaves the compatible reference pointing into a moved-from object, so nothing
  // may use it after this line.
  return CatalogSceneChoice{std::move(entry), std::move(catalog_version), std::move(*variant)};
}

core::Result<SceneDocument> CatalogScenes::CreateProjectLayoutDraft(
    SceneAuthoringService* authoring, const std::string& project_id, const std::string& project_scene_id,
    const std::string& scene_id, const std::string& version, const std::string& source_variant_id,
    const std::string& initialization, const std::string& name) {
  if (authoring == nullptr || deps_.catalog == nullptr) return core::Fail("场景编辑服务尚未配置");
  auto choice = ValidateProjectCatalogScene(project_id, scene_id, version, source_variant_id);
  if (!choice) return core::Fail(choice.error());
  // The version's template for an empty layout, else the variant's own.
  const std::string source_variant = initialization == "empty_layout" ? "" : choice->variant.variant_id;
  auto source = deps_.catalog->AuthoringDocument(scene_id, version, source_variant);
  if (!source) {
    // Only a missing document gets the clearer message; other catalog errors pass through
    // unchanged.
    if (core::Is(source.error(), ErrNotFound)) return core::Fail(WrapSentinel(ErrNotFound, "场景版本没有可编辑源"));
    return core::Fail(source.error());
  }
  ProjectLayoutRequest request;
  request.project_id = project_id;
  request.project_scene_id = project_scene_id;
  request.name = name;
  request.initialization = initialization;
  // The resolved id, not the argument: if the caller passed an empty id, the request names the
  // first variant. It is set for an empty layout too, although the source then comes from the
  // template.
  request.source_variant_id = choice->variant.variant_id;
  request.entry = std::move(choice->entry);
  request.version = std::move(choice->version);
  request.source = std::move(*source);
  return authoring->CreateProjectLayout(request);
}

core::Result<SceneInstance> CatalogScenes::StartCatalogScene(const core::Context& ctx, const std::string& project_id,
                                                             const std::string& scene_id,
                                                             const CatalogSceneStartRequest& request) {
  auto choice = ValidateProjectCatalogScene(project_id, scene_id, request.scene_version, request.variant_id);
  if (!choice) return core::Fail(choice.error());
  const SceneCatalogVariant& variant = choice->variant;
  SceneStartRequest start;
  start.request_id = request.request_id;
  start.runtime_profile_id = choice->entry.compatible_runtime_profile;
  start.runtime_installation_id = request.runtime_installation_id;
  start.runtime_bundle_id = variant.runtime_bundle_id;
  // A variant without its own runtime layout uses its id. A variant "v2" with no layout starts
  // layout "v2"; with layout "table" it starts "table".
  start.layout = variant.runtime_layout.empty() ? variant.variant_id : variant.runtime_layout;
  start.seed = request.seed;
  start.headless = request.headless;
  start.render_backend = request.render_backend;
  // The variant's scene key overrides the version's, so variants of one version may run different
  // runtime scenes.
  const std::string scene_key =
      variant.runtime_scene_key.empty() ? choice->version.runtime_scene_key : variant.runtime_scene_key;
  auto started = deps_.scenes->StartScene(ctx, project_id, scene_key, std::move(start));
  if (!started) return core::Fail(started.error());

  // Has to follow StartScene, because the installation id it remembers is read from the project's
  // runtime state. The request may leave that id empty.
  RememberRuntimeUsed(project_id, choice->entry.compatible_runtime_profile);
  // Without the recorded identity a later variant switch would refuse this instance, so a failed
  // save stops it instead of leaving it half known.
  if (auto recorded = RecordCatalogIdentity(project_id, scene_id, *choice, *started); !recorded) {
    StopUnfinishedStart(*deps_.scenes, ctx, project_id, started->instance_id);
    return core::Fail(recorded.error());
  }

  if (Runs(started->state)) {
    // The caller is still waiting here, so a checkpoint failure becomes the result of the start;
    // BeginRunningScene has by then asked for the instance to be stopped.
    if (auto begun = BeginRunningScene(ctx, project_id, *started); !begun) return core::Fail(begun.error());
    return started;
  }
  if (started->state == "starting") {
    // The watcher's own limit, independent of the request that started it.
    (void)deps_.scenes->StartBackgroundTask(kStartWatchLimit,
                                            [this, project_id, instance = *started](const core::Context& watch_ctx) {
                                              ObserveCatalogSceneStart(watch_ctx, project_id, instance);
                                            });
    // Returned while still "starting"; the caller does not learn from this result whether the
    // checkpoint and robots succeeded.
    return started;
  }
  return core::Fail(WrapSentinel(ErrConflict, "Runtime 启动返回状态 " + started->state));
}

void CatalogScenes::RememberRuntimeUsed(const std::string& project_id, const std::string& profile_id) {
  if (deps_.preferences == nullptr) return;
  auto state = deps_.states->LoadRuntimeState(project_id);
  // Nothing is remembered if the state cannot be read or names no installation, as there would be
  // no runtime to prefer.
  if (!state || state->runtime_installation_id.empty()) return;
  // Best effort: the start stands whether or not the preference is kept.
  (void)deps_.preferences->RememberRuntimePreference(project_id, profile_id, state->runtime_installation_id);
}

core::Status CatalogScenes::RecordCatalogIdentity(const std::string& project_id, const std::string& scene_id,
                                                  const CatalogSceneChoice& choice, const SceneInstance& started) {
  // Held from load to save, so another writer that takes the same lock cannot slip in between and
  // have its change overwritten.
  core::MutexLock lock(*deps_.state_mu);
  auto state = deps_.states->LoadRuntimeState(project_id);
  if (!state) return core::Fail(state.error());
  state->catalog_scene_id = scene_id;
  // Both values come from the validated choice, so an empty variant in the request is stored as
  // the id actually started.
  state->scene_version = choice.version.version;
  state->variant_id = choice.variant.variant_id;
  state->evaluation = choice.version.evaluation;
  state->revision += 1;
  // Uses the instance's own timestamp, not the clock, so the state file agrees with the instance
  // that was returned.
  state->updated_at = started.updated_at;
  return deps_.states->SaveRuntimeState(*state);
}

core::Status CatalogScenes::BeginRunningScene(const core::Context& ctx, const std::string& project_id,
                                              const SceneInstance& instance) {
  // Robots are started only after this succeeds; reversing the two could let them act before the
  // new map has its first checkpoint.
  if (auto synced = deps_.scenes->SyncSceneCheckpoint(ctx, project_id, instance.instance_id, "scene_start", true);
      !synced) {
    // Stopped without the caller's deadline, so that a late checkpoint
    // failure still leaves no half-started instance.
    StopUnfinishedStart(*deps_.scenes, core::Context::WithoutCancel(ctx), project_id, instance.instance_id);
    return core::Fail(synced.error());
  }
  deps_.scenes->StartSceneRobotsAsync(project_id, instance);
  return core::Ok();
}

void CatalogScenes::ObserveCatalogSceneStart(const core::Context& ctx, const std::string& project_id,
                                             const SceneInstance& started) {
  // A second limit beside the context's: the loop also ends by this object's clock, whatever
  // deadline the context carries.
  const core::Time deadline = clock_.Now().Add(kStartWatchLimit);
  while (!ctx.Done()) {
    // A read that fails is asked again at the next tick.
    if (auto current = deps_.scenes->Scene(ctx, project_id, started.instance_id); current) {
      // A different generation means the instance was started anew under the same id. This watcher
      // then leaves, so that it does not checkpoint or start robots for a run it was not created
      // for.
      if (current->generation != started.generation || Ended(current->state)) return;
      if (Runs(current->state)) {
        // A failed checkpoint has stopped the instance; nobody waits for it.
        (void)BeginRunningScene(ctx, project_id, *current);
        return;
      }
    }
    // The state is read before the first wait, so an instance that is already up is handled
    // without delay. At 100 ms a tick, 180 seconds allow at most about 1800 waits. A false result
    // ends the watch.
    if (!ticker_.Wait(ctx, kStartPollInterval)) return;
    if (!clock_.Now().Before(deadline)) return;
  }
}

core::Result<SceneInstance> CatalogScenes::SwitchCatalogVariant(const core::Context& ctx, const std::string& project_id,
                                                                const std::string& instance_id,
                                                                const std::string& variant_id,
                                                                const std::string& request_id, int64_t seed) {
  // This copy is used to the end: the scene and version for the new start are taken from it,
  // whatever stopping the old instance does to the state file.
  auto state = deps_.states->LoadRuntimeState(project_id);
  if (!state) return core::Fail(state.error());
  // Only the project's active instance can be switched. The empty check keeps an empty instance_id
  // from matching a project that has none.
  if (state->instance_id.empty() || state->instance_id != instance_id) return core::Fail(ErrNotFound);
  if (state->catalog_scene_id.empty() || state->scene_version.empty()) {
    return core::Fail(WrapSentinel(ErrConflict, "当前实例不是从 Project 场景引用启动"));
  }
  // Checked before anything is stopped, so a bad request leaves the
  // instance running.
  if (core::TrimUnicodeSpace(request_id).empty()) return core::Fail(InvalidArgument("request_id 不能为空"));
  // Validates the new variant against the recorded version, so an unknown variant or a changed
  // project profile is reported while the old instance still runs.
  auto choice = ValidateProjectCatalogScene(project_id, state->catalog_scene_id, state->scene_version, variant_id);
  if (!choice) return core::Fail(choice.error());
  // The checkpoint must be taken while the old instance exists. If it fails, the switch ends here
  // and the instance is not stopped.
  if (auto synced = deps_.scenes->SyncSceneCheckpoint(ctx, project_id, instance_id, "layout_switch_checkpoint", false);
      !synced) {
    return core::Fail(synced.error());
  }
  if (auto stopped = deps_.scenes->StopActiveScene(ctx, project_id, instance_id); !stopped) {
    return core::Fail(stopped.error());
  }
  // No installation id is set, so the new start does not ask for the one the old instance used.
  CatalogSceneStartRequest request;
  request.request_id = request_id;
  request.seed = seed;
  request.scene_version = state->scene_version;
  request.variant_id = variant_id;
  request.headless = true;
  request.render_backend = "egl";
  // The start validates the choice again and records the identity anew, so a switched instance can
  // itself be switched later.
  return StartCatalogScene(ctx, project_id, state->catalog_scene_id, request);
}

}  // namespace talveron::simulation
