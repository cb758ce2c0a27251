// The scene catalog and the scene assets a project may place. Both only
// read; neither publishes events.
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/scene_listing.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::server::simapi {

void SimulationHandler::HandleSceneCatalog(http::ResponseWriter& w, http::Request& r) {
  simulation::SceneCatalogQuery query;
  // Trimmed before the test for empty, so a project_id of one space counts as none and gives the
  // shared listing. Untrimmed it would be looked up as a project and answered with 404.
  query.project_id = std::string(core::TrimUnicodeSpace(r.query.Get("project_id")));
  query.runtime_profile_id = r.query.Get("runtime_profile_id");
  query.engine = r.query.Get("engine");
  // Another user's project is never looked into.
  if (!query.project_id.empty() && !OwnsProject(r, query.project_id)) {
    http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
    return;
  }
  // The refresher goes along so that the project's published layouts can be brought up to date for
  // this read. A conflict in that refresh does not fail the listing.
  auto listing = simulation::ListSceneCatalog(deps_.scene_catalog, deps_.scene_refresher, query);
  if (!listing) {
    WriteError(w, r, listing.error());
    return;
  }
  http::WriteJSON(w, 200, simulation::ToJson(*listing));
}

void SimulationHandler::HandleListSceneAssets(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  // Has to come before the dereference below, and comes after the ownership check, so a stranger
  // to the project learns nothing about the server's setup.
  if (deps_.asset_catalog == nullptr) {
    WriteError(w, r, core::Error::New("场景资产目录尚未装配"));
    return;
  }
  auto listing = simulation::ProjectSceneAssets(*deps_.asset_catalog, r.Param("id"));
  if (!listing) {
    WriteError(w, r, listing.error());
    return;
  }
  http::WriteJSON(w, 200, simulation::ToJson(*listing));
}

}  // namespace talveron::server::simapi
