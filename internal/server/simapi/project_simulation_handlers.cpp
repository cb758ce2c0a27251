// The project's simulation as a whole: its snapshot (with the project's
// scene documents and runtime bundles), the recovery of an interrupted
// instance, and the viewer scene of the active instance with its GLB
// content.
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/project_recovery.h"
#include "internal/simulation/project_snapshot.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/viewer_scene.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::simapi {

namespace {
namespace project_simulation_handlers_detail {

// The viewer content of an instance address never changes: a new scene
// instance or generation is served at another address.
constexpr const char* kViewerContentCaching = "private, max-age=31536000, immutable";

// The body of a recovery: the instance to give up.
struct RecoverRequest {
  // Trimmed and checked for blank by the handler, not by the decoder.
  std::string instance_id;
};

core::Status FromJson(const core::Json& value, RecoverRequest& out) {
  core::JsonFields f(value, "RecoverRequest", http::handlers::BodyKeyRules());
  f.Text("instance_id", out.instance_id);
  return f.Done();
}

}  // namespace project_simulation_handlers_detail
}  // namespace

// The snapshot service gives the base, and two optional services add to it. Nothing is written
// until all parts are collected, so a failure in one of them gives a plain error answer and never
// half a snapshot.
void SimulationHandler::HandleSnapshot(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.snapshots == nullptr) return WriteError(w, r, core::Error::New("仿真快照服务尚未装配"));
  const std::string project_id = r.Param("id");
  auto snapshot = deps_.snapshots->Snapshot(r.ctx, project_id);
  if (!snapshot) return WriteError(w, r, snapshot.error());
  // Without an authoring service the documents stay as the snapshot service left them. The same
  // holds for the bundles and the file store below.
  if (deps_.authoring != nullptr) {
    auto documents = deps_.authoring->List(project_id);
    if (!documents) return WriteError(w, r, documents.error());
    snapshot->scene_documents = std::move(*documents);
  }
  if (deps_.files != nullptr) {
    auto bundles = deps_.files->ListRuntimeBundles(project_id);
    if (!bundles) return WriteError(w, r, bundles.error());
    snapshot->runtime_bundles = std::move(*bundles);
  }
  http::WriteJSON(w, 200, core::Json{{"simulation", simulation::ToJson(*snapshot)}});
}

// The client must name the instance to give up. The identifier goes to the recovery service
// together with the project, and the answer describes the runtime that comes back.
void SimulationHandler::HandleRecoverInterruptedRuntime(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  project_simulation_handlers_detail::RecoverRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  const std::string instance_id(core::TrimUnicodeSpace(request.instance_id));
  // Refused before the service is asked, so recovery does not run without a named instance.
  if (instance_id.empty()) return http::WriteError(w, 400, "BAD_REQUEST", "instance_id 不能为空");
  if (deps_.recovery == nullptr) return WriteError(w, r, core::Error::New("仿真恢复服务尚未装配"));
  const std::string project_id = r.Param("id");
  auto info = deps_.recovery->RecoverInterruptedProject(r.ctx, project_id, instance_id);
  if (!info) return WriteError(w, r, info.error());
  core::Json answer = simulation::RuntimeAnswer(*info);
  // The event takes only the "runtime" part of the answer; instance_cleared is added afterwards
  // and goes to the caller alone.
  Publish(project_id, "runtime", info->runtime_installation_id, 1, "simulation.runtime.recovered", answer["runtime"]);
  answer["instance_cleared"] = true;
  http::WriteJSON(w, 200, answer);
}

// Answers with the JSON description of the scene. The bytes themselves come from the content route
// below, which takes the same project and instance parameters.
void SimulationHandler::HandleViewerScene(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.viewer == nullptr) return WriteError(w, r, core::Error::New("Viewer Scene 服务尚未装配"));
  auto scene = deps_.viewer->GetViewerScene(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!scene) return WriteError(w, r, scene.error());
  http::WriteJSON(w, 200, core::Json{{"viewer_scene", simulation::ToJson(*scene)}});
}

// Sends raw bytes instead of JSON, so it sets headers, status and body by hand.
void SimulationHandler::HandleViewerSceneContent(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.viewer == nullptr) return WriteError(w, r, core::Error::New("Viewer Scene 服务尚未装配"));
  auto content = deps_.viewer->GetViewerSceneContent(r.ctx, r.Param("id"), r.Param("instance_id"));
  // Errors leave before the caching header is set. Otherwise a passing failure could be kept by
  // the browser for 31536000 seconds, which is 365 days.
  if (!content) return WriteError(w, r, content.error());
  // Both headers must be set before WriteHeader, which sends the status, and the body comes last.
  w.Header().Set("Content-Type", content->media_type);
  w.Header().Set("Cache-Control", project_simulation_handlers_detail::kViewerContentCaching);
  w.WriteHeader(200);
  w.Write(content->bytes);
}

}  // namespace talveron::server::simapi
