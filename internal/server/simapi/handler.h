// The HTTP face of the simulation services: the routes under
// /api/v1/simulation and, as they are added, under
// /api/v1/projects/{id}/simulation.
//
// Every handler is one short sequence on the shared frame: check the
// project (ProjectOwned, ProjectWritable), decode the body
// (handlers::DecodeJSON with the route's limit), make one call, answer a
// failed call with WriteError, publish the change (Publish), answer JSON.
// The handler keeps no state between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/app/project_records.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/scene_package.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::simulation {
class RuntimeInstallationRuntimes;
class SceneCatalogService;
class ProjectSceneCatalogRefresher;
class ProjectRuntimeLifecycle;
class ProjectRuntimePreferences;
class ProjectVisualAssets;
class SceneAuthoringService;
class SceneBuildService;
class SceneService;
class ProjectSnapshots;
class InterruptedProjectRecovery;
class ViewerSceneRelay;
class FileStore;
class ScenePackages;
class CatalogScenes;
struct SceneAssetCatalog;
struct SceneDocument;
}  // namespace talveron::simulation

namespace talveron::server::http {
class StreamHandler;
}  // namespace talveron::server::http

namespace talveron::server::simapi {

class SimulationProjectStore;

// Body limits of the routes.
inline constexpr int64_t kBodyLimit = 1 << 20;              // most routes
inline constexpr int64_t kRobotCommandBodyLimit = 2 << 20;  // robot commands
inline constexpr int64_t kDocumentBodyLimit = 8 << 20;      // scene document writes
inline constexpr int64_t kInstallationSwitchBodyLimit = 1024;

// Whether a user may read or write a project; an error means no.
class SimulationAccess {
 public:
  virtual ~SimulationAccess() = default;
  virtual core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) = 0;
  virtual core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) = 0;
};

// One change event of a simulation resource.
struct SimulationEvent {
  std::string project_id;
  std::string resource_type;
  std::string resource_id;
  int64_t revision = 0;
  std::string type;
};

// Where the handler's change events go (the event path of the server).
class SimulationEventPublisher {
 public:
  virtual ~SimulationEventPublisher() = default;
  // Must not fail the request: problems are the publisher's to report.
  virtual void PublishSimulationEvent(const SimulationEvent& event, const core::Json& payload) = 0;
};

struct SimulationHandlerDeps {
  simulation::RuntimeInstallationService* installations = nullptr;  // required
  SimulationAccess* access = nullptr;                               // may be null: no project is owned
  SimulationEventPublisher* events = nullptr;                       // may be null: nothing is published
  log::Logger logger;
  // Test start, probe and stop of installations and the runtime profiles;
  // null: those routes answer 500.
  simulation::RuntimeInstallationRuntimes* runtimes = nullptr;
  // The scene catalog; null lists no scenes under an empty version.
  const simulation::SceneCatalogService* scene_catalog = nullptr;
  // Refreshes a project's published scenes before the catalog is listed for
  // it; null refreshes nothing.
  simulation::ProjectSceneCatalogRefresher* scene_refresher = nullptr;
  // The scene asset catalog; null: the asset route answers 500.
  const simulation::SceneAssetCatalog* asset_catalog = nullptr;
  // The project runtime (ensure, release); null: those routes answer 500.
  simulation::ProjectRuntimeLifecycle* lifecycle = nullptr;
  // The project runtime preference; null: its routes answer 500.
  simulation::ProjectRuntimePreferences* preferences = nullptr;
  // Stores a project's runtime preference; null: setting it answers 500.
  SimulationProjectStore* projects = nullptr;
  // The project's scene documents and layouts; null: their routes answer 500.
  simulation::SceneAuthoringService* authoring = nullptr;
  // The project's scene instances and their robots; null: their routes
  // answer 500.
  simulation::SceneService* scenes = nullptr;
  // Builds scene documents into runtime bundles; null: the build route
  // answers 500.
  simulation::SceneBuildService* builds = nullptr;
  // Relays the visual files of the project's runtime; null: the visual
  // route answers 500.
  simulation::ProjectVisualAssets* visuals = nullptr;
  // The project's simulation snapshot; null: the snapshot route answers 500.
  simulation::ProjectSnapshots* snapshots = nullptr;
  // Lists the project's runtime bundles for the snapshot; null lists none.
  const simulation::FileStore* files = nullptr;
  // Gives up an interrupted instance; null: the recovery route answers 500.
  simulation::InterruptedProjectRecovery* recovery = nullptr;
  // The viewer scene of the active instance; null: its routes answer 500.
  simulation::ViewerSceneRelay* viewer = nullptr;
  // Scene package export and import; null: their routes answer 500. The
  // import takes the project's profile from preferences.
  simulation::ScenePackages* packages = nullptr;
  // The most bytes of a body the import reads (and hands to packages).
  uint64_t scene_package_max_bytes = simulation::kScenePackageMaxBytes;
  // The most bytes of a scene document write (an update or a batch of
  // operations).
  int64_t scene_document_max_bytes = kDocumentBodyLimit;
  // Catalog scenes of projects (adding, layout drafts, starts, variant
  // switches), with projects for the references; null: their routes answer
  // 500.
  simulation::CatalogScenes* catalog_scenes = nullptr;
};

class SimulationHandler {
 public:
  explicit SimulationHandler(SimulationHandlerDeps deps);
  ~SimulationHandler();
  SimulationHandler(const SimulationHandler&) = delete;
  SimulationHandler& operator=(const SimulationHandler&) = delete;

  // GET /simulation/runtime-installations
  void HandleRuntimeInstallations(http::ResponseWriter& w, http::Request& r);
  // PUT /simulation/runtime-installations/{installation_id}/enabled
  void HandleSetRuntimeInstallationEnabled(http::ResponseWriter& w, http::Request& r);
  // POST /simulation/runtime-installations/{installation_id}/probe
  void HandleProbeRuntimeInstallation(http::ResponseWriter& w, http::Request& r);
  // POST /simulation/runtime-installations/{installation_id}/start-test
  void HandleTestRuntimeInstallation(http::ResponseWriter& w, http::Request& r);
  // POST /simulation/runtime-installations/{installation_id}/stop
  void HandleStopRuntimeInstallation(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/runtime-profiles
  void HandleRuntimeProfiles(http::ResponseWriter& w, http::Request& r);
  // GET /simulation/scene-catalog[?project_id=&runtime_profile_id=&engine=]
  void HandleSceneCatalog(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/scene-assets
  void HandleListSceneAssets(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/visual-assets/{visual_id}/{version}.glb
  void HandleVisualAsset(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/runtime/ensure
  void HandleEnsureRuntime(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/runtime/release
  void HandleReleaseProjectSimulation(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/runtime-preference
  void HandleProjectRuntimePreference(http::ResponseWriter& w, http::Request& r);
  // PUT /projects/{id}/simulation/runtime-preference
  void HandleSetProjectRuntimePreference(http::ResponseWriter& w, http::Request& r);

  // GET /projects/{id}/simulation/snapshot
  void HandleSnapshot(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/runtime/recover-interrupted
  void HandleRecoverInterruptedRuntime(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/viewer-scene
  void HandleViewerScene(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/viewer-scene/content
  void HandleViewerSceneContent(http::ResponseWriter& w, http::Request& r);

  // GET /projects/{id}/simulation/scene-documents
  void HandleListDocuments(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents
  void HandleCreateDocument(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/scene-documents/{document_id}
  void HandleGetDocument(http::ResponseWriter& w, http::Request& r);
  // PUT /projects/{id}/simulation/scene-documents/{document_id}
  void HandleUpdateDocument(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/operations
  void HandleDocumentOperations(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/validate
  void HandleValidateDocument(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/build
  void HandleBuildDocument(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/publish
  void HandlePublishDocument(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/fork
  void HandleForkDocument(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/scene-documents/{document_id}/layouts
  void HandleListDocumentLayouts(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-documents/{document_id}/layouts
  void HandleCreateDocumentLayout(http::ResponseWriter& w, http::Request& r);
  // PATCH /projects/{id}/simulation/scene-documents/{document_id}/layout
  void HandleRenameDocumentLayout(http::ResponseWriter& w, http::Request& r);
  // DELETE /projects/{id}/simulation/scene-documents/{document_id}/layout
  void HandleDeleteDocumentLayout(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/scenes/{scene_id}/package
  void HandleExportScenePackage(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scene-packages/import: a streaming route,
  // so that a project that cannot take a package is answered before its
  // body is read.
  http::StreamHandler& ScenePackageImport() { return *package_import_; }

  // GET /projects/{id}/simulation/project-scenes
  void HandleListProjectScenes(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/project-scenes
  void HandleAddProjectScene(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/project-scenes/{project_scene_id}/layout-drafts
  void HandleCreateProjectLayoutDraft(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/project-scenes/{project_scene_id}/instances
  void HandleStartProjectScene(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/instances/{instance_id}/switch-variant
  void HandleSwitchProjectSceneVariant(http::ResponseWriter& w, http::Request& r);

  // GET /projects/{id}/simulation/scenes
  void HandleListScenes(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/scenes/{scene_key}/instances
  void HandleStartScene(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}
  void HandleScene(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/instances/{instance_id}/{operation:pause|resume|step|reset|stop}
  void HandleSceneOperation(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/snapshot
  void HandleSceneSnapshot(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/simulation/instances/{instance_id}/sync-map
  void HandleSyncSceneMap(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/source-links?generation=&source_id=&entity_id=
  void HandleSourceLink(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/evaluation
  void HandleSceneEvaluation(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/simulation/instances/{instance_id}/robots
  void HandleRobots(http::ResponseWriter& w, http::Request& r);
  // GET …/instances/{instance_id}/robots/{robot_id}/state
  void HandleRobotState(http::ResponseWriter& w, http::Request& r);
  // GET …/instances/{instance_id}/robots/{robot_id}/sensors
  void HandleRobotSensors(http::ResponseWriter& w, http::Request& r);
  // POST …/instances/{instance_id}/robots/{robot_id}/commands
  void HandleRobotCommand(http::ResponseWriter& w, http::Request& r);
  // GET …/instances/{instance_id}/robots/{robot_id}/commands/{command_id}
  void HandleRobotCommandState(http::ResponseWriter& w, http::Request& r);
  // POST …/instances/{instance_id}/robots/{robot_id}/commands/{command_id}/stop
  void HandleRobotCommandStop(http::ResponseWriter& w, http::Request& r);
  // POST …/instances/{instance_id}/robots/{robot_id}/hold
  void HandleRobotHold(http::ResponseWriter& w, http::Request& r);

  // The frame.

  // The project of the path parameter "id" belongs to the caller; otherwise
  // answers 404 PROJECT_NOT_FOUND "Project 不存在" (no access checker, an
  // unknown, foreign or archived project alike) and returns false.
  bool ProjectOwned(http::ResponseWriter& w, const http::Request& r);
  // ProjectOwned, then the project is writable; otherwise answers 409
  // PROJECT_NOT_WRITABLE "Project 当前不可写" and returns false.
  bool ProjectWritable(http::ResponseWriter& w, const http::Request& r);
  // Answers a failed call: the simulation sentinels as 404
  // SIMULATION_NOT_FOUND, 409 SIMULATION_CONFLICT and 503 SIMULATION_OFFLINE
  // with their texts, anything else 500 INTERNAL_ERROR "服务内部错误" (logged
  // with its full text).
  void WriteError(http::ResponseWriter& w, const http::Request& r, const core::Error& err);
  // Publishes one change event when a publisher is attached; never fails.
  void Publish(const std::string& project_id, const std::string& resource_type, const std::string& resource_id,
               int64_t revision, const std::string& event_type, const core::Json& payload);

 private:
  // Whether the caller owns project_id (no access checker: never).
  bool OwnsProject(const http::Request& r, const std::string& project_id);
  // The runtime operations, or false after answering 500 when there are none.
  bool HaveRuntimes(http::ResponseWriter& w, const http::Request& r);
  // The authoring service, or false after answering 500 when there is none.
  bool HaveAuthoring(http::ResponseWriter& w, const http::Request& r);
  // The scene service, or false after answering 500 when there is none.
  bool HaveScenes(http::ResponseWriter& w, const http::Request& r);
  // The catalog scenes and the project store, or false after answering 500.
  bool HaveCatalogScenes(http::ResponseWriter& w, const http::Request& r);
  // The reference of the path's project_scene_id, or none after answering
  // 404 PROJECT_SCENE_NOT_FOUND or 500.
  std::optional<app::ProjectSceneReference> ProjectSceneReference(http::ResponseWriter& w, const http::Request& r);
  // Publishes the document's change event and answers {"document": …}.
  void AnswerDocument(http::ResponseWriter& w, const std::string& project_id, int status,
                      const simulation::SceneDocument& document, const std::string& event_type);

  SimulationHandlerDeps deps_;
  std::unique_ptr<http::StreamHandler> package_import_;
};

}  // namespace talveron::server::simapi
