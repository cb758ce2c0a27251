// The project scene routes: the catalog scene versions a project has added,
// layout drafts derived from them, their start with a chosen variant, and
// the switch of a running catalog scene to another variant.
#include "internal/app/errors.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/server/simapi/project_store.h"
#include "internal/simulation/catalog_scenes.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/scene_listing.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::simapi {
namespace {

// Returns a string of its own, so the result stays valid after the argument is gone. For example,
// "  v2 " becomes "v2" and a text of spaces becomes empty, which the handlers below then treat as
// not given.
std::string Trimmed(const std::string& text) { return std::string(core::TrimUnicodeSpace(text)); }

struct AddProjectSceneRequest {
  std::string catalog_scene_id;
  std::string scene_version;
  std::string default_variant_id;
};

// The variant may stay empty here. The add handler insists only on the scene and its version, and
// passes the variant on to catalog validation.
core::Status FromJson(const core::Json& value, AddProjectSceneRequest& out) {
  core::JsonFields f(value, "AddProjectSceneRequest", http::handlers::BodyKeyRules());
  f.Text("catalog_scene_id", out.catalog_scene_id);
  f.Text("scene_version", out.scene_version);
  f.Text("default_variant_id", out.default_variant_id);
  return f.Done();
}

// Only name is required by the handler. An empty source_variant_id means the default variant of
// the project's scene reference.
struct LayoutDraftRequest {
  std::string name;
  std::string source_variant_id;
  std::string initialization;
};

core::Status FromJson(const core::Json& value, LayoutDraftRequest& out) {
  core::JsonFields f(value, "LayoutDraftRequest", http::handlers::BodyKeyRules());
  f.Text("name", out.name);
  f.Text("source_variant_id", out.source_variant_id);
  f.Text("initialization", out.initialization);
  return f.Done();
}

// The body names neither scene nor version: those come from the stored reference that the path
// points to. seed and headless hold 0 and false before decoding begins.
struct StartProjectSceneRequest {
  std::string request_id;
  std::string variant_id;
  std::string runtime_installation_id;
  int64_t seed = 0;
  bool headless = false;
  std::string render_backend;
};

core::Status FromJson(const core::Json& value, StartProjectSceneRequest& out) {
  core::JsonFields f(value, "StartProjectSceneRequest", http::handlers::BodyKeyRules());
  f.Text("request_id", out.request_id);
  f.Text("variant_id", out.variant_id);
  f.Text("runtime_installation_id", out.runtime_installation_id);
  f.Int("seed", out.seed);
  f.Bool("headless", out.headless);
  f.Text("render_backend", out.render_backend);
  return f.Done();
}

// The instance comes from the path, so the body holds only the target variant, the request
// identifier and the seed.
struct SwitchVariantRequest {
  std::string request_id;
  std::string variant_id;
  int64_t seed = 0;
};

core::Status FromJson(const core::Json& value, SwitchVariantRequest& out) {
  core::JsonFields f(value, "SwitchVariantRequest", http::handlers::BodyKeyRules());
  f.Text("request_id", out.request_id);
  f.Text("variant_id", out.variant_id);
  f.Int("seed", out.seed);
  return f.Done();
}

}  // namespace

// Writes the error answer itself when it returns false, so callers must return without writing
// again. It checks both pointers because the scene handlers use the catalog service and the
// project store without further null checks.
bool SimulationHandler::HaveCatalogScenes(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.catalog_scenes != nullptr && deps_.projects != nullptr) return true;
  WriteError(w, r, core::Error::New("Project 场景服务尚未装配"));
  return false;
}

// Looks up the reference named by the path. An empty result means the error answer has already
// been written, and the caller just returns. It uses deps_.projects unchecked, so
// HaveCatalogScenes must have succeeded first.
std::optional<app::ProjectSceneReference> SimulationHandler::ProjectSceneReference(http::ResponseWriter& w,
                                                                                   const http::Request& r) {
  auto ref = deps_.projects->GetProjectSceneReference(r.Param("id"), r.Param("project_scene_id"));
  if (ref) return std::move(*ref);
  // An absent reference is an ordinary 404 and is not logged. Other errors are logged with their
  // cause and answered with a fixed 500 message.
  if (core::Is(ref.error(), app::ErrNotFound)) {
    http::WriteError(w, 404, "PROJECT_SCENE_NOT_FOUND", "Project 场景不存在");
  } else {
    deps_.logger.Error("读取 Project 场景失败", {{"error", ref.error()}, {"project_id", r.Param("id")}});
    http::WriteError(w, 500, "INTERNAL_ERROR", "读取 Project 场景失败");
  }
  return std::nullopt;
}

void SimulationHandler::HandleListProjectScenes(http::ResponseWriter& w, http::Request& r) {
  // The short circuit matters: when ownership fails, the second check does not run and cannot
  // write a second answer.
  if (!ProjectOwned(w, r) || !HaveCatalogScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  // The refresh is optional and runs before the catalog is read below, so that scenes it brings in
  // can appear in this answer. A conflict is tolerated and the listing goes on with the catalog as
  // it stands; other refresh errors end the request.
  if (deps_.scene_refresher != nullptr) {
    auto refreshed = deps_.scene_refresher->RefreshProjectPublishedSceneCatalog(project_id);
    if (!refreshed && !core::Is(refreshed.error(), simulation::ErrConflict)) {
      return WriteError(w, r, refreshed.error());
    }
  }
  auto refs = deps_.projects->ListProjectSceneReferences(project_id);
  if (!refs) {
    deps_.logger.Error("读取 Project 场景失败", {{"error", refs.error()}, {"project_id", project_id}});
    return http::WriteError(w, 500, "INTERNAL_ERROR", "读取 Project 场景失败");
  }
  // Starts as an explicit array so that a project without scenes is answered with [] and not null.
  // The catalog list below does the same.
  core::Json project_scenes = core::Json::array();
  for (const auto& ref : *refs) project_scenes.push_back(ToJson(ref));
  core::Json catalog_scenes = core::Json::array();
  for (const auto& entry : simulation::SceneCatalogForProject(deps_.scene_catalog, project_id, "")) {
    catalog_scenes.push_back(simulation::ToJson(entry));
  }
  http::WriteJSON(
      w, 200, core::Json{{"project_scenes", std::move(project_scenes)}, {"catalog_scenes", std::move(catalog_scenes)}});
}

// Validation against the catalog comes first, then the project's profile is filled in if it is
// empty, and last the reference is stored and announced. The validated choice supplies both the
// runtime profile and the default variant.
void SimulationHandler::HandleAddProjectScene(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  AddProjectSceneRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  // The trimmed values are used for validation and for the stored reference alike, so both speak
  // of the same scene version.
  const std::string scene_id = Trimmed(request.catalog_scene_id);
  const std::string version = Trimmed(request.scene_version);
  if (scene_id.empty() || version.empty()) {
    return http::WriteError(w, 400, "BAD_REQUEST", "catalog_scene_id 和 scene_version 不能为空");
  }
  if (!HaveCatalogScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  auto choice = deps_.catalog_scenes->ValidateProjectCatalogScene(project_id, scene_id, version,
                                                                  Trimmed(request.default_variant_id));
  if (!choice) return WriteError(w, r, choice.error());
  // The project is read only to learn whether it already has a runtime profile and which
  // installation it prefers.
  auto project = deps_.projects->GetProject(project_id);
  if (!project) {
    deps_.logger.Error("读取 Project 失败", {{"error", project.error()}, {"project_id", project_id}});
    return http::WriteError(w, 500, "INTERNAL_ERROR", "读取 Project 失败");
  }
  // The first scene added gives a project without a profile its profile.
  if (project->runtime_profile_id.empty()) {
    // The call sets profile and installation together, so the project's current preferred
    // installation is passed back to keep it. Only the profile comes from the scene.
    auto updated = deps_.projects->SetProjectRuntimePreference(auth::UserIDFromContext(r.ctx), project_id,
                                                               choice->entry.compatible_runtime_profile,
                                                               project->preferred_runtime_installation_id);
    if (!updated) {
      deps_.logger.Error("保存 Project Runtime Profile 失败", {{"error", updated.error()}, {"project_id", project_id}});
      return http::WriteError(w, 500, "INTERNAL_ERROR", "保存 Project Runtime Profile 失败");
    }
  }
  app::ProjectSceneReference ref;
  ref.project_id = project_id;
  ref.catalog_scene_id = scene_id;
  ref.scene_version = version;
  // Taken from the validated choice and not from the request, so the reference holds the variant
  // that validation returned.
  ref.default_variant_id = choice->variant.variant_id;
  auto stored = deps_.projects->AddProjectSceneReference(ref);
  if (!stored) return http::WriteError(w, 409, "PROJECT_SCENE_EXISTS", "该场景版本已加入 Project");
  core::Json json = ToJson(*stored);
  // Published before the answer because the next statement moves json away. The project_scene_id
  // comes from the stored record, as the local ref was never given one.
  Publish(project_id, "project_scene", stored->project_scene_id, 1, "simulation.project_scene.added", json);
  http::WriteJSON(w, 201, core::Json{{"project_scene", std::move(json)}});
}

// A draft starts from a scene already added to the project. The stored reference fixes the catalog
// scene and version, while the request chooses the variant, the initialization and the name.
void SimulationHandler::HandleCreateProjectLayoutDraft(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  LayoutDraftRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  const std::string name = Trimmed(request.name);
  if (name.empty()) return http::WriteError(w, 400, "BAD_REQUEST", "name 不能为空");
  if (!HaveCatalogScenes(w, r)) return;
  // Comes after HaveCatalogScenes, which ensures that the project store used by this lookup is
  // there.
  auto ref = ProjectSceneReference(w, r);
  if (!ref) return;
  std::string source_variant = Trimmed(request.source_variant_id);
  // With a default of "v1", a request with "" or only spaces derives the draft from "v1", and one
  // with "v2" derives it from "v2".
  if (source_variant.empty()) source_variant = ref->default_variant_id;
  const std::string project_id = r.Param("id");
  // The catalog service creates the document through the authoring service handed to it here. The
  // project_scene_id goes along with the catalog scene's own identifier.
  auto document = deps_.catalog_scenes->CreateProjectLayoutDraft(deps_.authoring, project_id, ref->project_scene_id,
                                                                 ref->catalog_scene_id, ref->scene_version,
                                                                 source_variant, Trimmed(request.initialization), name);
  if (!document) return WriteError(w, r, document.error());
  core::Json json = simulation::ToJson(*document);
  Publish(project_id, "scene_document", document->id, document->revision, "simulation.layout_draft.created", json);
  http::WriteJSON(w, 201, core::Json{{"scene_document", std::move(json)}});
}

// Combines the stored reference with the options of the request into one start request for the
// catalog service.
void SimulationHandler::HandleStartProjectScene(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  StartProjectSceneRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  if (!HaveCatalogScenes(w, r)) return;
  auto ref = ProjectSceneReference(w, r);
  if (!ref) return;
  simulation::CatalogSceneStartRequest start;
  start.request_id = request.request_id;
  // The version is the one the project added, so a client cannot start another version through
  // this reference.
  start.scene_version = ref->scene_version;
  // An empty variant_id selects the reference's default: with "v1" stored, "" starts "v1" and "v2"
  // starts "v2".
  start.variant_id = request.variant_id.empty() ? ref->default_variant_id : request.variant_id;
  start.runtime_installation_id = request.runtime_installation_id;
  start.seed = request.seed;
  start.headless = request.headless;
  start.render_backend = request.render_backend;
  const std::string project_id = r.Param("id");
  auto instance = deps_.catalog_scenes->StartCatalogScene(r.ctx, project_id, ref->catalog_scene_id, start);
  if (!instance) return WriteError(w, r, instance.error());
  core::Json json = simulation::ToJson(*instance);
  // The instance's generation takes the place that a revision has in document events.
  Publish(project_id, "scene_instance", instance->instance_id, instance->generation, "simulation.scene.started", json);
  http::WriteJSON(w, 201, core::Json{{"instance", std::move(json)}});
}

// Works on a running instance, not on a project scene reference, so the path gives instance_id and
// no reference is looked up. Unlike a start, there is no default to fall back on, and a blank
// variant is refused.
void SimulationHandler::HandleSwitchProjectSceneVariant(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  SwitchVariantRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit)) return;
  const std::string variant_id = Trimmed(request.variant_id);
  if (variant_id.empty()) return http::WriteError(w, 400, "BAD_REQUEST", "variant_id 不能为空");
  if (!HaveCatalogScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  // The answer and the event describe the instance returned here. Its identifier is read from that
  // result and not from the path.
  auto instance = deps_.catalog_scenes->SwitchCatalogVariant(r.ctx, project_id, r.Param("instance_id"), variant_id,
                                                             request.request_id, request.seed);
  if (!instance) return WriteError(w, r, instance.error());
  core::Json json = simulation::ToJson(*instance);
  Publish(project_id, "scene_instance", instance->instance_id, instance->generation,
          "simulation.scene.variant_switched", json);
  http::WriteJSON(w, 201, core::Json{{"instance", std::move(json)}});
}

}  // namespace talveron::server::simapi
