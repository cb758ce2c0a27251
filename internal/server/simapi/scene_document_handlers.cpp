// The scene documents of a project and the layouts of their scenes: list,
// create, read, update and fork documents; list, add, rename and delete
// layouts. Each successful change publishes its event (resource
// "scene_document") before the answer is written.
#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_json.h"
#include "internal/simulation/scene_operations.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::simapi {

namespace {

constexpr const char* kDocumentResource = "scene_document";

// The body of create, fork and create layout.
struct NameRequest {
  std::string name;
};

// Does not judge the content of the name: a blank one such as "  " passes the decoding and is
// refused later by the authoring service, with that service's own message.
core::Status FromJson(const core::Json& value, NameRequest& out) {
  core::JsonFields f(value, "NameRequest", http::handlers::BodyKeyRules());
  f.Text("name", out.name);
  return f.Done();
}

// The body of a document update: the revision it was made against and the
// whole new document.
struct UpdateDocumentRequest {
  int64_t revision = 0;
  simulation::SceneDocument document;
};

core::Status FromJson(const core::Json& value, UpdateDocumentRequest& out) {
  core::JsonFields f(value, "UpdateDocumentRequest", http::handlers::BodyKeyRules());
  f.Int("revision", out.revision);
  // The nested document goes through the simulation package's strict decoder instead of a plain
  // field read, and the lambda hands that decoder's status back to the field reader.
  f.Custom("document",
           [&out](const core::Json& document) { return simulation::FromJsonStrict(document, out.document); });
  return f.Done();
}

// The body of a batch of scene operations.
struct OperationsRequest {
  int64_t revision = 0;
  // Kept in the order sent. The order shows in the answers: when an operation is refused, the
  // message names it by its place counted from 1.
  std::vector<simulation::SceneOperation> operations;
};

core::Status FromJson(const core::Json& value, OperationsRequest& out) {
  core::JsonFields f(value, "OperationsRequest", http::handlers::BodyKeyRules());
  f.Int("revision", out.revision);
  // Decoding does not decide whether an operation exists. An unknown type such as Jump gets
  // through here and is refused by the service when the batch is applied.
  f.Records("operations", out.operations,
            [](const core::Json& item, simulation::SceneOperation& op) { return simulation::FromJson(item, op); });
  return f.Done();
}

// Decodes a body that carries scene content: numbers beyond the range of a
// double reach the scene rules (which refuse them) instead of failing the
// body.
template <typename T>
bool DecodeSceneBody(http::ResponseWriter& w, const http::Request& r, T& target, int64_t limit) {
  // The limit counts the bytes of the body: one exactly at the limit is decoded, one byte more is
  // answered as 400 before any field is looked at. The lambda picks the FromJson overload that
  // belongs to T.
  return http::handlers::DecodeJSONWithParser(
      w, r, limit, [&target](const core::Json& value) { return FromJson(value, target); }, simulation::ParseSceneJson);
}

// The body of a layout rename.
struct RenameLayoutRequest {
  int64_t revision = 0;
  std::string name;
};

core::Status FromJson(const core::Json& value, RenameLayoutRequest& out) {
  core::JsonFields f(value, "RenameLayoutRequest", http::handlers::BodyKeyRules());
  f.Int("revision", out.revision);
  f.Text("name", out.name);
  return f.Done();
}

// Keeps the order the service returned. With no documents it gives [] and not null, because the
// list starts as an array.
core::Json DocumentList(const std::vector<simulation::SceneDocument>& documents) {
  core::Json list = core::Json::array();
  for (const auto& document : documents) list.push_back(simulation::ToJson(document));
  return list;
}

}  // namespace

// Guard for the handlers that use the authoring service. It writes the error answer itself, so a
// caller must return at once on false and write nothing more. Handlers call it after the project
// check, and after decoding where they take a body, so a missing service is reported only to a
// request that passed those.
bool SimulationHandler::HaveAuthoring(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.authoring != nullptr) return true;
  WriteError(w, r, core::Error::New("场景编辑服务尚未装配"));
  return false;
}

// Common end of the handlers that answer with the changed document. The document is turned into
// JSON once, published as the event's payload and then moved into the answer, so subscribers and
// the caller see the same content. The event has to come first, because json is empty after the
// move. Handlers get here only after the service succeeded, which is why a refused change sends no
// event.
void SimulationHandler::AnswerDocument(http::ResponseWriter& w, const std::string& project_id, int status,
                                       const simulation::SceneDocument& document, const std::string& event_type) {
  core::Json json = simulation::ToJson(document);
  Publish(project_id, kDocumentResource, document.id, document.revision, event_type, json);
  http::WriteJSON(w, status, core::Json{{"document", std::move(json)}});
}

void SimulationHandler::HandleListDocuments(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveAuthoring(w, r)) return;
  auto documents = deps_.authoring->List(r.Param("id"));
  if (!documents) return WriteError(w, r, documents.error());
  http::WriteJSON(w, 200, core::Json{{"documents", DocumentList(*documents)}});
}

void SimulationHandler::HandleCreateDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  NameRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  auto document = deps_.authoring->Create(project_id, request.name);
  if (!document) return WriteError(w, r, document.error());
  AnswerDocument(w, project_id, 201, *document, "simulation.scene.document.created");
}

void SimulationHandler::HandleGetDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveAuthoring(w, r)) return;
  auto document = deps_.authoring->Get(r.Param("id"), r.Param("document_id"));
  if (!document) return WriteError(w, r, document.error());
  http::WriteJSON(w, 200, core::Json{{"document", simulation::ToJson(*document)}});
}

void SimulationHandler::HandleUpdateDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  UpdateDocumentRequest request;
  // Takes the configurable document limit and the scene parser instead of kBodyLimit and the plain
  // decoder, since the body holds a whole scene. The operations route does the same.
  if (!DecodeSceneBody(w, r, request, deps_.scene_document_max_bytes) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  // Hands over the client's base revision apart from the document's content, so the service can
  // tell whether the stored document has changed since the client read it.
  auto document = deps_.authoring->Update(project_id, r.Param("document_id"), request.revision, request.document);
  if (!document) return WriteError(w, r, document.error());
  AnswerDocument(w, project_id, 200, *document, "simulation.scene.document.updated");
}

void SimulationHandler::HandleDocumentOperations(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  OperationsRequest request;
  if (!DecodeSceneBody(w, r, request, deps_.scene_document_max_bytes) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  auto document =
      deps_.authoring->ApplyOperations(project_id, r.Param("document_id"), request.revision, request.operations);
  if (!document) return WriteError(w, r, document.error());
  // The same event type as for a whole-document update: a subscriber sees the new document but not
  // which of the two routes changed it.
  AnswerDocument(w, project_id, 200, *document, "simulation.scene.document.updated");
}

void SimulationHandler::HandleForkDocument(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  NameRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  // An empty name is passed on as it is. The service then names the fork itself: forking a
  // document called A gives "A 副本".
  auto document = deps_.authoring->ForkPublished(project_id, r.Param("document_id"), request.name);
  if (!document) return WriteError(w, r, document.error());
  AnswerDocument(w, project_id, 201, *document, "simulation.scene.document.forked");
}

void SimulationHandler::HandleListDocumentLayouts(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  // The route names a document while layouts belong to a scene, so the document is read first to
  // learn its scene_id. The list therefore covers the layouts of that scene, not just the document
  // in the path.
  auto document = deps_.authoring->Get(project_id, r.Param("document_id"));
  if (!document) return WriteError(w, r, document.error());
  auto layouts = deps_.authoring->ListLayouts(project_id, document->scene_id);
  if (!layouts) return WriteError(w, r, layouts.error());
  http::WriteJSON(w, 200, core::Json{{"scene_id", document->scene_id}, {"layouts", DocumentList(*layouts)}});
}

void SimulationHandler::HandleCreateDocumentLayout(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  NameRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  // A layout is a document of its own. The one returned here, and so the one in the answer and the
  // event, has a different id from the document in the path.
  auto document = deps_.authoring->CreateLayout(project_id, r.Param("document_id"), request.name);
  if (!document) return WriteError(w, r, document.error());
  AnswerDocument(w, project_id, 201, *document, "simulation.scene.layout.created");
}

void SimulationHandler::HandleRenameDocumentLayout(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  RenameLayoutRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  auto document = deps_.authoring->RenameLayout(project_id, r.Param("document_id"), request.revision, request.name);
  if (!document) return WriteError(w, r, document.error());
  AnswerDocument(w, project_id, 200, *document, "simulation.scene.layout.renamed");
}

void SimulationHandler::HandleDeleteDocumentLayout(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r) || !HaveAuthoring(w, r)) return;
  const std::string project_id = r.Param("id");
  // Read before the deletion because the event below needs the document's revision, scene id and
  // layout id, which could no longer be looked up afterwards.
  auto document = deps_.authoring->Get(project_id, r.Param("document_id"));
  if (!document) return WriteError(w, r, document.error());
  if (auto deleted = deps_.authoring->DeleteLayout(project_id, document->id); !deleted) {
    return WriteError(w, r, deleted.error());
  }
  // The payload holds three ids instead of a whole document, since the layout is gone by now.
  // That, and the 204 without a body, is why this handler does not end in AnswerDocument.
  Publish(
      project_id, kDocumentResource, document->id, document->revision, "simulation.scene.layout.deleted",
      core::Json{{"document_id", document->id}, {"scene_id", document->scene_id}, {"layout_id", document->layout_id}});
  w.WriteHeader(204);
}

}  // namespace talveron::server::simapi
