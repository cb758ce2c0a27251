// Scenes started from the scene catalog: whether a catalog scene version
// fits a project, editable project layouts derived from it, its start with
// a chosen variant, and the switch to another variant of the same version.
//
// A start maps the catalog identity (scene, version, variant) onto what the
// runtime understands (scene key, layout, runtime bundle), starts the
// instance through the scene service, records the identity in the project's
// runtime state file and remembers the runtime used as the project's
// preference. Once the instance runs, the first map checkpoint of a new map
// generation is taken and the scene's robots are started: at once when the
// runtime answers "running" or "paused", or by a start watcher when it
// answers "starting". Each watcher is a task of the scene service's task
// set, so the service's Shutdown cancels and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/simulation/file_store.h"
#include "internal/simulation/poll_ticker.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_document.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {

class RuntimeRegistry;
class ProjectRuntimeSelection;
class ProjectRuntimePreferenceResolver;
class SceneAuthoringService;
class SceneService;

// The start of a catalog scene version with one of its variants.
struct CatalogSceneStartRequest {
  std::string request_id;
  std::string scene_version;
  std::string variant_id;  // empty: the version's first variant
  std::string runtime_installation_id;
  int64_t seed = 0;
  bool headless = false;
  std::string render_backend;
};

// The variant of version with variant_id (empty: the first variant's id);
// ErrNotFound "场景版本不存在 variant <id>" when there is none.
core::Result<SceneCatalogVariant> SelectCatalogVariant(const SceneCatalogVersion& version,
                                                       const std::string& variant_id);

// A catalog scene version found fit for a project, with the chosen variant.
struct CatalogSceneChoice {
  SceneCatalogEntry entry;
  SceneCatalogVersion version;
  SceneCatalogVariant variant;
};

struct CatalogScenesDeps {
  const SceneCatalogService* catalog = nullptr;             // null: "SceneCatalog 尚未配置"
  const RuntimeRegistry* registry = nullptr;                // required
  ProjectRuntimeSelection* selection = nullptr;             // required: the project's profile
  SceneService* scenes = nullptr;                           // required
  RuntimeStateStore* states = nullptr;                      // required
  core::Mutex* state_mu = nullptr;                          // required: the lock of the state files
  ProjectRuntimePreferenceResolver* preferences = nullptr;  // null: the runtime used is not remembered
  PollTicker* ticker = nullptr;                             // null: SteadyPollTicker()
};

class CatalogScenes {
 public:
  // How often and how long a start watcher asks the runtime whether a
  // starting instance runs.
  static constexpr auto kStartPollInterval = std::chrono::milliseconds(100);
  static constexpr auto kStartWatchLimit = std::chrono::seconds(180);

  // Everything named must outlive this object; the scene service's Shutdown
  // must end its watchers before this object goes.
  CatalogScenes(CatalogScenesDeps deps, const core::Clock& clock);
  CatalogScenes(const CatalogScenes&) = delete;
  CatalogScenes& operator=(const CatalogScenes&) = delete;

  // The catalog scene version and variant if the project can use them: a
  // project profile other than the scene's compatible one is ErrConflict
  // "场景 <id> 需要 <profile>，Project 默认 Profile 是 <project profile>"
  // (a project without a profile takes any scene); the compatible profile
  // must be known; an evaluation needs a profile with a native evaluator
  // (ErrConflict "场景声明了评测，但绑定 Runtime 不提供 evaluator").
  core::Result<CatalogSceneChoice> ValidateProjectCatalogScene(const std::string& project_id,
                                                               const std::string& scene_id, const std::string& version,
                                                               const std::string& variant_id);

  // A new draft project layout of the catalog scene version: from the
  // version's template for "empty_layout", else from the chosen variant's
  // authoring document (ErrNotFound "场景版本没有可编辑源" when the catalog
  // keeps none).
  core::Result<SceneDocument> CreateProjectLayoutDraft(SceneAuthoringService* authoring, const std::string& project_id,
                                                       const std::string& project_scene_id, const std::string& scene_id,
                                                       const std::string& version, const std::string& source_variant_id,
                                                       const std::string& initialization, const std::string& name);

  // Starts the catalog scene version's variant. A start answered with a
  // state other than starting, running or paused is ErrConflict "Runtime
  // 启动返回状态 <state>"; the instance then stays, named in the state file.
  core::Result<SceneInstance> StartCatalogScene(const core::Context& ctx, const std::string& project_id,
                                                const std::string& scene_id, const CatalogSceneStartRequest& request);

  // Replaces the active instance, which must have been started from the
  // catalog, by another variant of its version, headless with the render
  // backend "egl". Everything is checked before the instance is stopped; a
  // blank request_id is ErrInvalidArgument.
  core::Result<SceneInstance> SwitchCatalogVariant(const core::Context& ctx, const std::string& project_id,
                                                   const std::string& instance_id, const std::string& variant_id,
                                                   const std::string& request_id, int64_t seed);

 private:
  // The catalog's entry and version; "SceneCatalog 尚未配置" without one.
  core::Result<std::pair<SceneCatalogEntry, SceneCatalogVersion>> CatalogVersion(const std::string& scene_id,
                                                                                 const std::string& version) const;
  // Records the catalog identity of a started instance in the state file,
  // under the state files' lock.
  core::Status RecordCatalogIdentity(const std::string& project_id, const std::string& scene_id,
                                     const CatalogSceneChoice& choice, const SceneInstance& started);
  void RememberRuntimeUsed(const std::string& project_id, const std::string& profile_id);
  // The first checkpoint of a running instance, then its robots; a failed
  // checkpoint stops the instance.
  core::Status BeginRunningScene(const core::Context& ctx, const std::string& project_id,
                                 const SceneInstance& instance);
  // Polls a starting instance until it runs, ends, is replaced or the watch
  // limit passes.
  void ObserveCatalogSceneStart(const core::Context& ctx, const std::string& project_id, const SceneInstance& started);

  CatalogScenesDeps deps_;
  const core::Clock& clock_;
  PollTicker& ticker_;
};

}  // namespace talveron::simulation
