/*
 * Binds the HTTP methods and paths of the simulation API to member functions of one handler. A
 * small adapter turns a member function into a callable that the router can keep, and two groups
 * supply the path prefixes: one for the whole server and one for a single project. The braces in a
 * path name the parameters that handlers read by the same name, so the two must change together.
 * Access checks are not made here; they belong to the handlers. The module at the end wraps the
 * registration for the API router.
 */
#include "internal/server/simapi/routes.h"

#include "internal/server/http/router.h"

namespace talveron::server::simapi {

void RegisterSimulationRoutes(const http::Group& api, SimulationHandler& handler) {
  // The closures copy this pointer, not the handler, so all routes share one handler and its
  // dependencies.
  SimulationHandler* h = &handler;
  // Takes a pointer to a member function and returns a closure that calls it on the handler. Both
  // values are captured by copy, because the closures are used long after this function and its
  // locals are gone.
  auto route = [h](void (SimulationHandler::*method)(http::ResponseWriter&, http::Request&)) {
    return [h, method](http::ResponseWriter& w, http::Request& r) { (h->*method)(w, r); };
  };

  // With api at "/api/v1", the first route below becomes GET
  // /api/v1/simulation/runtime-installations. These paths carry no project.
  http::Group simulation = api.Sub("/simulation");
  simulation.Get("/runtime-installations", route(&SimulationHandler::HandleRuntimeInstallations));
  simulation.Put("/runtime-installations/{installation_id}/enabled",
                 route(&SimulationHandler::HandleSetRuntimeInstallationEnabled));
  simulation.Post("/runtime-installations/{installation_id}/probe",
                  route(&SimulationHandler::HandleProbeRuntimeInstallation));
  // The path says start-test, while the handler ensures that the installation runs.
  simulation.Post("/runtime-installations/{installation_id}/start-test",
                  route(&SimulationHandler::HandleTestRuntimeInstallation));
  simulation.Post("/runtime-installations/{installation_id}/stop",
                  route(&SimulationHandler::HandleStopRuntimeInstallation));
  simulation.Get("/scene-catalog", route(&SimulationHandler::HandleSceneCatalog));

  // The {id} in this prefix is what the handlers read as r.Param("id") for their project checks,
  // so each route of the group has it.
  http::Group project = api.Sub("/projects/{id}/simulation");
  project.Get("/runtime-profiles", route(&SimulationHandler::HandleRuntimeProfiles));
  project.Get("/scene-assets", route(&SimulationHandler::HandleListSceneAssets));
  // Only the part before ".glb" is the version: "3.glb" gives "3".
  project.Get("/visual-assets/{visual_id}/{version}.glb", route(&SimulationHandler::HandleVisualAsset));
  project.Post("/runtime/ensure", route(&SimulationHandler::HandleEnsureRuntime));
  project.Post("/runtime/release", route(&SimulationHandler::HandleReleaseProjectSimulation));
  project.Get("/runtime-preference", route(&SimulationHandler::HandleProjectRuntimePreference));
  project.Put("/runtime-preference", route(&SimulationHandler::HandleSetProjectRuntimePreference));
  project.Get("/snapshot", route(&SimulationHandler::HandleSnapshot));
  project.Post("/runtime/recover-interrupted", route(&SimulationHandler::HandleRecoverInterruptedRuntime));
  project.Get("/scene-documents", route(&SimulationHandler::HandleListDocuments));
  project.Post("/scene-documents", route(&SimulationHandler::HandleCreateDocument));
  project.Get("/scene-documents/{document_id}", route(&SimulationHandler::HandleGetDocument));
  project.Put("/scene-documents/{document_id}", route(&SimulationHandler::HandleUpdateDocument));
  project.Post("/scene-documents/{document_id}/operations", route(&SimulationHandler::HandleDocumentOperations));
  project.Post("/scene-documents/{document_id}/validate", route(&SimulationHandler::HandleValidateDocument));
  project.Post("/scene-documents/{document_id}/build", route(&SimulationHandler::HandleBuildDocument));
  project.Post("/scene-documents/{document_id}/publish", route(&SimulationHandler::HandlePublishDocument));
  project.Post("/scene-documents/{document_id}/fork", route(&SimulationHandler::HandleForkDocument));
  project.Get("/scene-documents/{document_id}/layouts", route(&SimulationHandler::HandleListDocumentLayouts));
  project.Post("/scene-documents/{document_id}/layouts", route(&SimulationHandler::HandleCreateDocumentLayout));
  // The singular "layout" is the one held by the addressed document, so the path needs no layout
  // identifier. The plural form above lists layouts and creates them.
  project.Patch("/scene-documents/{document_id}/layout", route(&SimulationHandler::HandleRenameDocumentLayout));
  project.Delete("/scene-documents/{document_id}/layout", route(&SimulationHandler::HandleDeleteDocumentLayout));
  project.Get("/project-scenes", route(&SimulationHandler::HandleListProjectScenes));
  project.Post("/project-scenes", route(&SimulationHandler::HandleAddProjectScene));
  // The {project_scene_id} here and in the next route names a reference stored in the project, not
  // a catalog scene. Both handlers resolve it through the same lookup.
  project.Post("/project-scenes/{project_scene_id}/layout-drafts",
               route(&SimulationHandler::HandleCreateProjectLayoutDraft));
  project.Post("/project-scenes/{project_scene_id}/instances", route(&SimulationHandler::HandleStartProjectScene));
  project.Post("/instances/{instance_id}/switch-variant", route(&SimulationHandler::HandleSwitchProjectSceneVariant));
  project.Get("/scenes", route(&SimulationHandler::HandleListScenes));
  project.Get("/scenes/{scene_id}/package", route(&SimulationHandler::HandleExportScenePackage));
  // Registered without the adapter: ScenePackageImport is called once, now, and what it returns is
  // handed to Stream as the route's handler.
  project.Stream("/scene-packages/import", handler.ScenePackageImport());
  project.Post("/scenes/{scene_key}/instances", route(&SimulationHandler::HandleStartScene));
  project.Get("/instances/{instance_id}", route(&SimulationHandler::HandleScene));
  // One handler serves five operations. The pattern lists the accepted words, so "pause" matches
  // while "switch-variant" and "sync-map" stay with their own routes. A new operation must be
  // added to this list to be reachable.
  project.Post("/instances/{instance_id}/{operation:pause|resume|step|reset|stop}",
               route(&SimulationHandler::HandleSceneOperation));
  project.Get("/instances/{instance_id}/snapshot", route(&SimulationHandler::HandleSceneSnapshot));
  project.Get("/instances/{instance_id}/viewer-scene", route(&SimulationHandler::HandleViewerScene));
  // Serves the bytes for the scene described by the route above, with long caching, which is why
  // it has an address of its own.
  project.Get("/instances/{instance_id}/viewer-scene/content", route(&SimulationHandler::HandleViewerSceneContent));
  project.Post("/instances/{instance_id}/sync-map", route(&SimulationHandler::HandleSyncSceneMap));
  project.Get("/instances/{instance_id}/source-links", route(&SimulationHandler::HandleSourceLink));
  project.Get("/instances/{instance_id}/evaluation", route(&SimulationHandler::HandleSceneEvaluation));
  project.Get("/instances/{instance_id}/robots", route(&SimulationHandler::HandleRobots));
  project.Get("/instances/{instance_id}/robots/{robot_id}/state", route(&SimulationHandler::HandleRobotState));
  project.Get("/instances/{instance_id}/robots/{robot_id}/sensors", route(&SimulationHandler::HandleRobotSensors));
  project.Post("/instances/{instance_id}/robots/{robot_id}/commands", route(&SimulationHandler::HandleRobotCommand));
  project.Get("/instances/{instance_id}/robots/{robot_id}/commands/{command_id}",
              route(&SimulationHandler::HandleRobotCommandState));
  // Stops one command named by its identifier, whereas hold below addresses the robot as a whole.
  project.Post("/instances/{instance_id}/robots/{robot_id}/commands/{command_id}/stop",
               route(&SimulationHandler::HandleRobotCommandStop));
  project.Post("/instances/{instance_id}/robots/{robot_id}/hold", route(&SimulationHandler::HandleRobotHold));
}

// Captures a pointer, so the module may be copied and run later as long as the handler still
// exists.
api::RouteModule SimulationRoutes(SimulationHandler& handler) {
  SimulationHandler* h = &handler;
  // The router passes two groups; the first is ignored and the routes go under the second.
  return [h](const http::Group&, const http::Group& api) { RegisterSimulationRoutes(api, *h); };
}

}  // namespace talveron::server::simapi
