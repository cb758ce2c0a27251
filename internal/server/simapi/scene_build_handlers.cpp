// Validation for the build, builds into runtime bundles and publication of
// a project's scene documents.
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_build.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_listing.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::simapi {

namespace {
namespace scene_build_handlers_detail {

// The body of a publication: the revision it was made against.
struct PublishRequest {
  // Has to match the document's stored revision. A document at revision 1 that is published with 2
  // is refused as a conflict, so a draft that changed meanwhile does not go out unseen.
  int64_t revision = 0;
};

core::Status FromJson(const core::Json& value, PublishRequest& out) {
  core::JsonFields f(value, "PublishRequest", http::handlers::BodyKeyRules());
  f.Int("revision", out.revision);
  return f.Done();
}

}  // namespace scene_build_handlers_detail
}  // namespace

void SimulationHandler::HandleValidateDocument(http::ResponseWriter& w, http::Request& r) {
  // Ownership is enough because nothing is written; a project that is not writable can still have
  // its documents validated.
  if (!ProjectOwned(w, r) || !HaveAuthoring(w, r)) return;
  auto document = deps_.authoring->Get(r.Param("id"), r.Param("document_id"));
  if (!document) return WriteError(w, r, document.error());
  // A document that fails validation still gets a 200: the verdict and its issues travel in the
  // body.
  http::WriteJSON(w, 200, core::Json{{"validation", simulation::ToJson(deps_.authoring->ValidateForBuild(*document))}});
}

void SimulationHandler::HandleBuildDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  if (deps_.builds == nullptr) return WriteError(w, r, core::Error::New("场景构建服务尚未装配"));
  const std::string project_id = r.Param("id");
  auto build = deps_.builds->Build(r.ctx, project_id, r.Param("document_id"), "");
  // Returning here also skips the event, so subscribers hear only of builds that succeeded.
  if (!build) return WriteError(w, r, build.error());
  core::Json result = simulation::ToJson(build->runtime_result);
  // Has to run before result is moved into the answer below; swapped, the event would carry an
  // emptied value.
  Publish(project_id, "runtime_bundle", build->runtime_bundle.runtime_bundle_id, build->runtime_bundle.revision,
          "simulation.scene.built", result);
  http::WriteJSON(
      w, 201,
      core::Json{{"runtime_bundle", simulation::ToJson(build->runtime_bundle)}, {"runtime_result", std::move(result)}});
}

void SimulationHandler::HandlePublishDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  scene_build_handlers_detail::PublishRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  auto document = deps_.authoring->Publish(project_id, r.Param("document_id"), request.revision);
  if (!document) return WriteError(w, r, document.error());
  // The document stays published when the refresh fails.
  std::vector<simulation::SceneCatalogEntry> entries;
  if (deps_.scene_refresher != nullptr) {
    auto refreshed = deps_.scene_refresher->RefreshProjectPublishedSceneCatalog(project_id);
    // This return skips the event too: the caller gets the refresh error, the document is
    // published and no event is sent.
    if (!refreshed) return WriteError(w, r, refreshed.error());
    entries = std::move(*refreshed);
  }
  // Made an array explicitly, so without a refresher or without entries the answer holds [] and
  // not null.
  core::Json scenes = core::Json::array();
  for (const auto& entry : entries) scenes.push_back(simulation::ToJson(entry));
  core::Json json = simulation::ToJson(*document);
  // Reads json for the event payload, then the answer takes it over by move.
  Publish(project_id, "scene_document", document->id, document->revision, "simulation.scene.document.published", json);
  http::WriteJSON(w, 200, core::Json{{"document", std::move(json)}, {"catalog_scenes", std::move(scenes)}});
}

}  // namespace talveron::server::simapi
