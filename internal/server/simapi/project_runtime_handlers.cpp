// The project runtime routes: ensure and release of the project's runtime
// (any owner of the project) and its runtime preference (read by the owner,
// set only on the owner's active project). Each successful change publishes
// its event before the answer is written.
#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/project_store.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_preference.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::simapi {

namespace {

// The body of the preference setting.
struct SetPreferenceRequest {
  std::string runtime_profile_id;
  std::string preferred_runtime_installation_id;
};

// Both fields are read through one JsonFields, and Done gives the single status for the body, so a
// new field needs its read before that call. Blank text is not judged here; the handler does that
// after trimming.
core::Status FromJson(const core::Json& value, SetPreferenceRequest& out) {
  core::JsonFields f(value, "SetPreferenceRequest", http::handlers::BodyKeyRules());
  f.Text("runtime_profile_id", out.runtime_profile_id);
  f.Text("preferred_runtime_installation_id", out.preferred_runtime_installation_id);
  return f.Done();
}

}  // namespace

// The path from request to answer runs through the ownership check, the service check and
// EnsureProjectRuntime. Each step that fails ends the handler at once, so an event goes out only
// for a runtime that was obtained.
void SimulationHandler::HandleEnsureRuntime(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.lifecycle == nullptr) return WriteError(w, r, core::Error::New("Project Runtime 服务尚未装配"));
  const std::string project_id = r.Param("id");
  auto info = deps_.lifecycle->EnsureProjectRuntime(r.ctx, project_id);
  if (!info) return WriteError(w, r, info.error());
  // Built once so that the event carries the same "runtime" part that the caller receives.
  core::Json answer = simulation::RuntimeAnswer(*info);
  Publish(project_id, "runtime", info->runtime_installation_id, 1, "simulation.runtime.ready", answer["runtime"]);
  http::WriteJSON(w, 200, answer);
}

void SimulationHandler::HandleReleaseProjectSimulation(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.lifecycle == nullptr) return WriteError(w, r, core::Error::New("Project Runtime 服务尚未装配"));
  const std::string project_id = r.Param("id");
  // The result holds no value that is needed later, so it lives only inside the condition and is
  // read for its error.
  if (auto released = deps_.lifecycle->ReleaseProject(r.ctx, project_id); !released) {
    return WriteError(w, r, released.error());
  }
  // Release yields no installation to name, so that identifier is left empty and the payload names
  // the project instead.
  Publish(project_id, "runtime", "", 1, "simulation.project.released", core::Json{{"project_id", project_id}});
  http::WriteJSON(w, 200, core::Json{{"released", true}});
}

void SimulationHandler::HandleProjectRuntimePreference(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.preferences == nullptr) return WriteError(w, r, core::Error::New("Project Runtime 偏好服务尚未装配"));
  auto preference = deps_.preferences->ProjectRuntimePreference(r.Param("id"));
  if (!preference) return WriteError(w, r, preference.error());
  http::WriteJSON(w, 200, simulation::ToJson(*preference));
}

// The checks run from cheap to costly: write access, body, blank profile, services, validation,
// and only then the store.
void SimulationHandler::HandleSetProjectRuntimePreference(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  SetPreferenceRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  const std::string profile(core::TrimUnicodeSpace(request.runtime_profile_id));
  // May end up empty: unlike the profile it has no blank check, and validation receives it as it
  // is.
  const std::string installation(core::TrimUnicodeSpace(request.preferred_runtime_installation_id));
  if (profile.empty()) return http::WriteError(w, 400, "BAD_REQUEST", "runtime_profile_id 不能为空");
  // Both are needed, since one service validates the pair and the other stores it.
  if (deps_.preferences == nullptr || deps_.projects == nullptr) {
    return WriteError(w, r, core::Error::New("Project Runtime 偏好服务尚未装配"));
  }
  // Validation comes before the store call, so a refused pair leaves the project's preference as
  // it was.
  if (auto valid = deps_.preferences->ValidateRuntimePreference(profile, installation); !valid) {
    return WriteError(w, r, valid.error());
  }
  auto project =
      deps_.projects->SetProjectRuntimePreference(auth::UserIDFromContext(r.ctx), r.Param("id"), profile, installation);
  if (!project) {
    // The log keeps the underlying error, while the client gets only a fixed message with status
    // 500.
    deps_.logger.Error("保存 Project Runtime 偏好失败", {{"error", project.error()}, {"project_id", r.Param("id")}});
    return http::WriteError(w, 500, "INTERNAL_ERROR", "绑定 Runtime 失败");
  }
  core::Json project_json = ToJson(*project);
  // Here the event carries the project's stored revision instead of a fixed 1. It must be
  // published before the answer is built, because the next statement moves project_json away.
  Publish(project->id, "project", project->id, project->revision, "simulation.runtime.preference_updated",
          project_json);
  http::WriteJSON(w, 200, core::Json{{"project", std::move(project_json)}});
}

}  // namespace talveron::server::simapi
