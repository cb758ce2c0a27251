/*
 * Gives the simulation route handlers their shared steps: check the caller's project, answer a
 * failed call, and publish a change event. The two project checks write the error answer
 * themselves, so a caller that gets false must return without writing again. A missing access
 * checker means refusal, while a missing publisher means the event is dropped.
 */
#include "internal/server/simapi/handler.h"

#include "internal/server/auth/context.h"
#include "internal/server/http/stream.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/scene_package_import.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {

// deps_ is declared before package_import_, so it is filled first. The route must be built from
// deps_, since the parameter has been moved from by then.
SimulationHandler::SimulationHandler(SimulationHandlerDeps deps)
    : deps_(std::move(deps)),
      package_import_(std::make_unique<ScenePackageImportRoute>(*this, deps_.packages, deps_.preferences,
                                                                deps_.scene_package_max_bytes)) {}

// Defined here because the header only forward-declares StreamHandler, and unique_ptr needs the
// complete type to delete it.
SimulationHandler::~SimulationHandler() = default;

bool SimulationHandler::OwnsProject(const http::Request& r, const std::string& project_id) {
  return deps_.access != nullptr && deps_.access->ProjectOwnedByUser(auth::UserIDFromContext(r.ctx), project_id);
}

bool SimulationHandler::ProjectOwned(http::ResponseWriter& w, const http::Request& r) {
  if (OwnsProject(r, r.Param("id"))) return true;
  http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
  return false;
}

bool SimulationHandler::ProjectWritable(http::ResponseWriter& w, const http::Request& r) {
  if (!ProjectOwned(w, r)) return false;
  // ProjectOwned has already returned false for a null access, so the pointer can be used here.
  if (deps_.access->ProjectWritableByUser(auth::UserIDFromContext(r.ctx), r.Param("id"))) return true;
  http::WriteError(w, 409, "PROJECT_NOT_WRITABLE", "Project 当前不可写");
  return false;
}

void SimulationHandler::WriteError(http::ResponseWriter& w, const http::Request& r, const core::Error& err) {
  simulation::HTTPError answer = simulation::HTTPErrorFor(err);
  // Other 5xx answers, such as 503 SIMULATION_OFFLINE, are sent without a log entry.
  if (answer.status >= 500 && answer.code == "INTERNAL_ERROR") {
    deps_.logger.Error("仿真请求处理失败", {{"error", err}, {"method", r.method}, {"path", r.path}});
  }
  http::WriteError(w, answer.status, answer.code, answer.message);
}

void SimulationHandler::Publish(const std::string& project_id, const std::string& resource_type,
                                const std::string& resource_id, int64_t revision, const std::string& event_type,
                                const core::Json& payload) {
  if (deps_.events == nullptr) return;
  SimulationEvent event;
  event.project_id = project_id;
  event.resource_type = resource_type;
  event.resource_id = resource_id;
  event.revision = revision;
  event.type = event_type;
  deps_.events->PublishSimulationEvent(event, payload);
}

}  // namespace talveron::server::simapi
